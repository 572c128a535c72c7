// The stem separation network's sessions and segment-wise separation with overlap-add.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engines/common/ort.h"
#include "engines/common/progress.h"
#include "engines/separation/types.h"

namespace separation {

// Every network run sees one segment of SEGMENT_LEN stereo samples (7.8 s); segments start every
// SEGMENT_HOP samples, so neighbours overlap by FADE_LEN samples and are blended by linear ramps.
inline constexpr std::size_t SEGMENT_LEN = 343980;
inline constexpr std::size_t SEGMENT_HOP = 257985;
inline constexpr std::size_t FADE_LEN = SEGMENT_LEN - SEGMENT_HOP;
// The least summed window weight a sample is divided by.
inline constexpr float WEIGHT_FLOOR = 1e-8f;

// The number of segments for n frames: ceil(n / SEGMENT_HOP).
constexpr std::uint64_t chunk_count(std::uint64_t frames) { return (frames + SEGMENT_HOP - 1) / SEGMENT_HOP; }

// The network's input and output.
inline constexpr const char* INPUT_NAME = "mix";
inline constexpr const char* OUTPUT_NAME = "stems";

// Stem names in the network's output order.
inline constexpr std::string_view STEM_DRUMS = "drums";
inline constexpr std::string_view STEM_VOCALS = "vocals";
inline constexpr std::array<std::string_view, 4> STEMS_4 = {STEM_DRUMS, "bass", "other", STEM_VOCALS};
inline constexpr std::array<std::string_view, 6> STEMS_6 = {STEM_DRUMS,  "bass",   "other",
                                                            STEM_VOCALS, "guitar", "piano"};

// The open network: one session, or four for a bag of single-stem networks. Owned and used by one
// thread at a time.
class Engine {
 public:
  struct Session {
    common::ort::SessionPtr session;
    std::vector<std::string> output_names;  // every output, in the session's order
    bool gpu = false;                       // the runtime took the WebGPU provider for this session
  };

  const std::vector<Session>& sessions() const { return sessions_; }
  // STEMS_4 or STEMS_6: the stems `separate` returns, in this order.
  std::span<const std::string_view> stem_names() const { return stem_names_; }
  // Whether the WebGPU provider was requested; it stays true when the runtime could not add it.
  bool on_gpu() const { return on_gpu_; }
  // Whether the network really runs with the WebGPU provider: the runtime took it for every session
  // (never when it was not requested). A bag with one session left on the CPU counts as the CPU,
  // since that session sets the pace.
  bool gpu_active() const { return !sessions_.empty() && std::ranges::all_of(sessions_, &Session::gpu); }

 private:
  friend base::Result<Engine> load(const std::vector<std::filesystem::path>& paths, bool gpu);
  Engine(std::vector<Session> sessions, std::span<const std::string_view> stem_names, bool gpu)
      : sessions_(std::move(sessions)), stem_names_(stem_names), on_gpu_(gpu) {}

  std::vector<Session> sessions_;
  std::span<const std::string_view> stem_names_;
  bool on_gpu_;
};

// Opens one model file, or a bag of four single-stem files, as sessions (graph optimisation level
// ORT_ENABLE_LAYOUT). With gpu the WebGPU execution provider is requested; when the runtime cannot add
// it the session quietly runs on the CPU, which gpu_active() then tells. One file picks STEMS_4 or
// STEMS_6 from the second dimension of its "stems" output ("unsupported model: {S} stems" otherwise; a
// dynamic dimension reads -1; no such output, or one of rank < 2, means STEMS_4); a bag is STEMS_4.
// Fails with "ort: {message}" for a file the runtime cannot open or parse, and "expected 1 model file
// or a bag of 4, got {n}".
base::Result<Engine> load(const std::vector<std::filesystem::path>& paths, bool gpu);

// The segment window: a rise over the first FADE_LEN samples (i / 85994 in 32-bit floats), 1 up to
// SEGMENT_HOP, a fall over the last FADE_LEN samples; overlapping rise and fall sum to 1.
std::vector<float> segment_window();

// Splits the audio into one Stem per stem name, each as long as the input. The recording is cut into
// C = chunk_count(n) zero-padded segments; each session runs once per segment, and the windowed
// outputs are summed and divided by the summed window (floored at WEIGHT_FLOOR). A single session
// fills every stem; bag session b fills stem b (position b of its output, or its only stem).
// progress sees (j * B + b, C * B) before each run and (C * B, C * B) at the end, whose answer is
// ignored; a false answer gives Cancelled. Fails with "empty input", "left and right channels differ
// in length", or "ort: {message}" when a run fails or its "stems" output is missing, not 32-bit
// floats, or smaller than the stems it must fill.
base::Outcome<std::vector<Stem>> separate(Engine& engine, const StereoAudio& audio,
                                          const common::ProgressCallback& progress);

}  // namespace separation
