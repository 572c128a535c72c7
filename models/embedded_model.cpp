/*
 * Wraps the externally defined model array and its recorded size as a read-only byte span, without
 * copying the bytes.
 */
#include "models/embedded_model.h"

extern const unsigned char brellin_transcription_model[];
extern const std::size_t brellin_transcription_model_size;

namespace transcription {

std::span<const std::byte> embedded_model() {
  return {reinterpret_cast<const std::byte*>(brellin_transcription_model), brellin_transcription_model_size};
}

}  // namespace transcription
