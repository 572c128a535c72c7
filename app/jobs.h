// The worker's insides, which the shell never includes: the thread's body and its engine factory, the
// job bodies (transcription, separate-only), the separation-engine cache, progress reporters with
// cancellation, and the result records the interface receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/amt.h"
#include "app/app_handle.h"
#include "base/error.h"
#include "engines/common/progress.h"
#include "engines/separation/engine.h"
#include "engines/transcription/engine.h"

namespace app {

// Every job refused because the transcription engine could not be built fails with this text.
inline constexpr std::string_view ENGINE_NOT_LOADED = "engine not loaded";

// What the worker thread holds for its whole life.
struct WorkerHandles {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<base::Channel<Cmd>> receiver;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<CancelTarget> cancel_target;
  std::shared_ptr<const telemetry::Telemetry> telemetry;  // records the usage event of each successful job
  bool use_gpu = true;
};

// Builds the transcription engine at the start of the worker thread; replaceable so that tests can
// drive the worker whose engine cannot be built.
using EngineFactory = std::function<base::Result<transcription::Engine>()>;

// The worker thread's body; returns once every sending end is gone and the queue is drained.
// Closes the channel on its way out, so that later sends fail. Every failure it answers (a job's, or
// the engine's that refuses every job) is written to standard error with its whole chain of causes;
// the interface shows only the outermost message.
void run(WorkerHandles handles, const EngineFactory& make_engine = transcription::Engine::create);

// The worker thread's own state, handed by reference to the job bodies.
struct WorkerState {
  std::shared_ptr<AppHandle> app_handle;
  transcription::Engine engine;
  std::optional<separation::Engine> demucs;  // the cache: empty until a job needs separation
  bool use_gpu = true;
};

// One note as the interface receives it.
struct UiNote {
  double start = 0;
  double end = 0;
  std::uint8_t pitch = 0;
  double amplitude = 0;
};

struct UiTrack {
  std::string name;
  std::vector<UiNote> notes;
  std::string audio_path;
  std::optional<std::string> midi_path;  // none when the track has no notes
};

struct JobResult {
  std::string midi_path;
  std::optional<std::string> xml_path;  // none when the score could not be written
  std::vector<UiTrack> tracks;
  std::optional<double> tempo;
  std::optional<std::string> key;
  double duration = 0;
  bool stems = false;
};

struct StemFile {
  std::string name;
  std::string path;
};

// The JSON the interface reads: keys in a fixed order, null for absent values and for numbers that
// are not finite, texts made valid UTF-8.
nlohmann::ordered_json to_json(const UiNote& note);
nlohmann::ordered_json to_json(const UiTrack& track);
nlohmann::ordered_json to_json(const JobResult& result);
nlohmann::ordered_json to_json(const StemFile& stem);
// Payloads of "amt:result" and "stems:result" for one job's outcome.
nlohmann::ordered_json result_event(std::uint64_t id, const base::Outcome<JobResult>& outcome);
nlohmann::ordered_json stems_result_event(std::uint64_t id,
                                          const base::Outcome<std::vector<StemFile>>& outcome);

// How a reporter turns the engine's (step, steps) into the (done, total) it sends.
struct ProgressPlan {
  enum class Kind {
    // (step, steps) as they come: a separate-only job's separation.
    kSeparation,
    // (min(step, chunks), total): the separation at the start of a stems-mode transcription.
    kClampedSeparation,
    // (min(total, offset + step), total), or (step, steps) when total is 0: one network run.
    kInference,
  };
  Kind kind = Kind::kSeparation;
  std::uint64_t chunks = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

// Where a reporter reads the time. The product's is the steady clock; tests move one by hand.
using ReporterClock = std::function<std::chrono::steady_clock::time_point()>;

// A progress callback for one engine operation of job `id`. It answers false as soon as the cancel
// target holds `id`; otherwise it emits "amt:progress" at most once per 100 ms of `now`, the first time
// no sooner than 100 ms after it was made, and always on the final call (step == steps).
common::ProgressCallback make_reporter(std::shared_ptr<AppHandle> app,
                                       std::shared_ptr<const CancelTarget> target, std::uint64_t id,
                                       ProgressPlan plan, ReporterClock now = std::chrono::steady_clock::now);

// Clears the cancel target if it still names job `id`: a newer request for another job survives.
void acknowledge_cancel(CancelTarget& target, std::uint64_t id);

// Makes sure the cache holds a separation engine: the model at stems_model_path, with the GPU first
// when `use_gpu` is set and the CPU after a failed GPU build (one console line). Emits "amt:gpu" when
// it builds one, active only when the runtime took the WebGPU provider for the whole network. Fails
// with the shell's text, "NO_STEMS_MODEL", or the engine's error.
base::Status load_demucs(WorkerState& state);

// A transcription job: notes, tempo and key of the file at `path`, written to its job folder.
base::Outcome<JobResult> transcribe(WorkerState& state, const std::string& path, std::uint64_t id, bool stems,
                                    const std::shared_ptr<CancelTarget>& target);

// A separate-only job: one WAV per stem and "instrumental.wav" when there is a vocals stem.
base::Outcome<std::vector<StemFile>> separate_only(WorkerState& state, const std::string& path,
                                                   std::uint64_t id,
                                                   const std::shared_ptr<CancelTarget>& target);

}  // namespace app
