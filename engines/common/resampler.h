// Band-limited sample-rate conversion of one channel with a windowed-sinc filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace common {

// A windowed-sinc resampler for one channel with a fixed ratio: 128 taps, the sinc tabulated at 128
// sub-sample positions and interpolated cubically between them, a squared four-term Blackman-Harris
// window, and the cutoff at 0.95 of the lower of the two Nyquist frequencies. It consumes input in
// chunks of exactly CHUNK_FRAMES frames and delays its output by half the sinc length (64 input
// frames): output frame n is the signal at input time n * source / target - 64, a position kept exactly
// in integers.
class Resampler {
 public:
  static constexpr std::size_t CHUNK_FRAMES = 4096;
  static constexpr std::size_t SINC_LENGTH = 128;
  static constexpr std::size_t OVERSAMPLING = 128;

  // Refused (with the resampler's own text) for a zero rate or a ratio target / source outside 1/64 .. 64.
  static base::Result<Resampler> create(std::uint32_t source_rate, std::uint32_t target_rate);

  // Feeds exactly CHUNK_FRAMES frames and appends every output frame that is now complete.
  base::Status process(std::span<const float> chunk, std::vector<float>& out);
  // Feeds up to CHUNK_FRAMES frames, the rest of the chunk taken as silence, and appends every output
  // frame that is now complete. An empty chunk flushes what the filter still holds.
  base::Status process_partial(std::span<const float> chunk, std::vector<float>& out);

  // How many output frames `calls` chunk calls yield in total, for reserving room up front.
  std::size_t output_frames_after(std::size_t calls) const;

  // target rate / source rate.
  double ratio() const { return static_cast<double>(target_) / static_cast<double>(source_); }

 private:
  Resampler(std::uint32_t source, std::uint32_t target, std::vector<float> table);
  void run_chunk(std::vector<float>& out);
  // The filter for an output that lies `phase` / target_ of an input frame past a whole frame.
  void make_kernel(std::uint64_t phase, float* kernel) const;

  std::uint64_t source_, target_;
  // Sub-position rows -1 .. OVERSAMPLING + 1 of SINC_LENGTH taps each, stored contiguously.
  std::vector<float> table_;
  // The filter of every phase, when the ratio has few enough of them; empty otherwise.
  std::vector<float> kernels_;
  std::vector<float> kernel_;  // the current output's filter when kernels_ is empty
  // The last SINC_LENGTH - 1 frames of the previous chunks followed by the current chunk.
  std::vector<float> history_;
  std::uint64_t frames_in_ = 0;  // input frames consumed so far, partial chunks counted whole
  // Positions advance by source / target frames per output, all in units of gcd(source, target) / target
  // of a frame: `phases_` of them make a whole frame.
  std::uint64_t unit_, phases_, whole_step_, phase_step_;
  // Position of the next output: input frame `whole_` plus `phase_` units.
  std::uint64_t whole_ = 0, phase_ = 0;
};

// Converts one channel from `source_rate` to `target_rate` in fixed chunks: every full chunk, then the
// remainder as one partial chunk, then one empty partial call that flushes the filter. Nothing is trimmed:
// the result starts with the filter's delay and ends with the flushed tail. Errors: "resampler init: {e}",
// "resample: {e}", "resample flush: {e}", {e} being the resampler's text.
base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate);

}  // namespace common
