#include "engines/transcription/engine.h"

#include "models/embedded_model.h"

namespace transcription {

common::Result<Engine> Engine::create() { return common::fail("ort: not built yet"); }

common::Outcome<ModelOutput> run_network(Engine&, std::span<const float>, const common::ProgressCallback&) {
  return common::Error("ort: not built yet");
}

}  // namespace transcription
