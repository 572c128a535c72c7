// The transcription network's session and windowed inference over a whole recording.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "engines/common/ort.h"
#include "engines/common/progress.h"
#include "engines/transcription/types.h"

namespace transcription {

// Windowing of the network input: 43844-sample windows that start every 36164 samples, the first
// one preceded by 3840 zeros; rows 15..156 of each window's 172 output rows are kept.
inline constexpr std::size_t WINDOW_LEN = 43844;
inline constexpr std::size_t HOP = 36164;
inline constexpr std::size_t LEAD_ZEROS = 3840;
inline constexpr std::size_t FRAMES_PER_WINDOW = 172;
inline constexpr std::size_t FIRST_KEPT_ROW = 15;
inline constexpr std::size_t KEPT_ROWS = 142;

// The network's input and its outputs in run order: frames, onsets, contours.
inline constexpr const char* INPUT_NAME = "serving_default_input_2:0";
inline constexpr std::array<const char*, 3> OUTPUT_NAMES = {
    "StatefulPartitionedCall:1", "StatefulPartitionedCall:2", "StatefulPartitionedCall:0"};

// The one inference session of the embedded network. Owned and used by one thread at a time.
class Engine {
 public:
  // Builds the session from the embedded network bytes; fails with "ort: {message}".
  static base::Result<Engine> create();
  // The same from other model bytes with the embedded network's interface (tests use tiny stand-ins).
  static base::Result<Engine> from_model(std::span<const std::byte> model);

  OrtSession* session() const { return session_.get(); }

 private:
  explicit Engine(common::ort::SessionPtr session) : session_(std::move(session)) {}
  common::ort::SessionPtr session_;
};

// The number of network windows for n samples: ceil((n + LEAD_ZEROS) / HOP), at least 1.
constexpr std::uint64_t window_count(std::uint64_t samples) { return (samples + LEAD_ZEROS + HOP - 1) / HOP; }

// Fills `window` (WINDOW_LEN values) with the input of window k: the samples from k * HOP - LEAD_ZEROS
// on, zeros where the recording does not reach.
void fill_window(std::span<const float> samples, std::uint64_t k, std::span<float> window);

// Runs the network over mono 22050 Hz samples window by window and stitches the kept rows into
// R = floor(n * 86 / 22050) rows. progress sees (k, P) before each of the P windows and (P, P) at the
// end, whose answer is ignored. Fails with "empty input" for no samples and "ort: ..." for runtime
// failures; a false answer before a window gives Cancelled.
base::Outcome<ModelOutput> run_network(Engine& engine, std::span<const float> samples,
                                       const common::ProgressCallback& progress);

}  // namespace transcription
