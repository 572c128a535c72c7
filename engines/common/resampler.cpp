#include "engines/common/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include "engines/common/memory.h"

namespace common {
namespace {

constexpr std::size_t TAPS = Resampler::SINC_LENGTH;
constexpr std::size_t HISTORY = TAPS - 1;
// One row per tabulated sub-position plus one before and two after, so that the cubic interpolation
// always finds its four neighbours.
constexpr std::size_t TABLE_ROWS = Resampler::OVERSAMPLING + 3;
// Extreme ratios would make one chunk's output enormous (a header claiming a 1 Hz rate) or leave the
// 128-tap filter far too short for its cutoff.
constexpr double MIN_RATIO = 1.0 / 64.0;
constexpr double MAX_RATIO = 64.0;
constexpr double CUTOFF = 0.95;
// Up to this many distinct output phases (512 KiB of filters) are precomputed.
constexpr std::uint64_t MAX_CACHED_PHASES = 1024;

double blackman_harris_squared(double d) {
  constexpr double half = TAPS / 2.0;
  if (d < -half || d > half) return 0.0;
  const double x = 2.0 * std::numbers::pi * (d + half) / static_cast<double>(TAPS);
  const double w =
      0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Row r (sub-position r / OVERSAMPLING, r from -1) holds the kernel at distances r / OVERSAMPLING + 63 - j
// for taps j = 0 .. 127, each row scaled to unit sum so that every fractional position passes DC unchanged.
std::vector<float> make_table(double cutoff) {
  std::vector<float> table(TABLE_ROWS * TAPS);
  std::vector<double> row(TAPS);
  for (std::size_t r = 0; r < TABLE_ROWS; ++r) {
    const double shift = (static_cast<double>(r) - 1.0) / static_cast<double>(Resampler::OVERSAMPLING);
    double sum = 0.0;
    for (std::size_t j = 0; j < TAPS; ++j) {
      const double d = shift + static_cast<double>(TAPS / 2 - 1) - static_cast<double>(j);
      row[j] = cutoff * sinc(cutoff * d) * blackman_harris_squared(d);
      sum += row[j];
    }
    for (std::size_t j = 0; j < TAPS; ++j) table[r * TAPS + j] = static_cast<float>(row[j] / sum);
  }
  return table;
}

// Each lane accumulates its own taps and the lanes are summed in a fixed order, so the loop vectorises
// without reassociating anything and gives the same bits at any vector width (hence the wider clone
// for machines that have it; no FMA is used, so products are rounded before they are added).
__attribute__((target_clones("avx512f", "avx2", "default"))) float dot(const float* x, const float* kernel) {
  constexpr std::size_t LANES = 16;
  float acc[LANES] = {};
  for (std::size_t j = 0; j < TAPS; j += LANES)
    for (std::size_t l = 0; l < LANES; ++l) acc[l] += x[j + l] * kernel[j + l];
  for (std::size_t w = LANES / 2; w > 0; w /= 2)
    for (std::size_t l = 0; l < w; ++l) acc[l] += acc[l + w];
  return acc[0];
}

}  // namespace

base::Result<Resampler> Resampler::create(std::uint32_t source_rate, std::uint32_t target_rate) {
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  if (source_rate == 0 || target_rate == 0 || ratio < MIN_RATIO || ratio > MAX_RATIO) {
    return base::fail("cannot convert " + std::to_string(source_rate) + " Hz to " +
                      std::to_string(target_rate) + " Hz: the ratio must lie between 1/64 and 64");
  }
  const double cutoff = ratio >= 1.0 ? CUTOFF : CUTOFF * ratio;
  return Resampler(source_rate, target_rate, make_table(cutoff));
}

Resampler::Resampler(std::uint32_t source, std::uint32_t target, std::vector<float> table)
    : source_(source),
      target_(target),
      table_(std::move(table)),
      history_(HISTORY + CHUNK_FRAMES, 0.0f),
      unit_(std::gcd(source_, target_)),
      phases_(target_ / unit_),
      whole_step_(source_ / target_),
      phase_step_(source_ % target_ / unit_) {
  // Common rate pairs have few phases (one for 44100 to 22050, 147 for 48000 to 22050): build their
  // filters once.
  if (phases_ <= MAX_CACHED_PHASES) {
    kernels_.resize(phases_ * TAPS);
    for (std::uint64_t i = 0; i < phases_; ++i) make_kernel(i * unit_, kernels_.data() + i * TAPS);
  } else {
    kernel_.resize(TAPS);
  }
}

void Resampler::make_kernel(std::uint64_t phase, float* kernel) const {
  const std::uint64_t scaled = phase * OVERSAMPLING;
  const std::uint64_t q = scaled / target_;
  const auto t = static_cast<float>(static_cast<double>(scaled - q * target_) / static_cast<double>(target_));
  // Cubic Lagrange weights for sub-positions q - 1, q, q + 1, q + 2 at t between q and q + 1.
  const float wm1 = -t * (t - 1.0f) * (t - 2.0f) / 6.0f;
  const float w0 = (t + 1.0f) * (t - 1.0f) * (t - 2.0f) / 2.0f;
  const float w1 = -(t + 1.0f) * t * (t - 2.0f) / 2.0f;
  const float w2 = (t + 1.0f) * t * (t - 1.0f) / 6.0f;
  const float* r = table_.data() + q * TAPS;  // stored row q is sub-position q - 1
  for (std::size_t j = 0; j < TAPS; ++j) {
    kernel[j] = wm1 * r[j] + w0 * r[TAPS + j] + w1 * r[2 * TAPS + j] + w2 * r[3 * TAPS + j];
  }
}

base::Status Resampler::process(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != CHUNK_FRAMES) {
    return base::fail("expected a chunk of " + std::to_string(CHUNK_FRAMES) + " frames, got " +
                      std::to_string(chunk.size()));
  }
  std::copy(chunk.begin(), chunk.end(), history_.begin() + HISTORY);
  run_chunk(out);
  return {};
}

base::Status Resampler::process_partial(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() > CHUNK_FRAMES) {
    return base::fail("a partial chunk holds at most " + std::to_string(CHUNK_FRAMES) + " frames, got " +
                      std::to_string(chunk.size()));
  }
  auto tail = std::copy(chunk.begin(), chunk.end(), history_.begin() + HISTORY);
  std::fill(tail, history_.end(), 0.0f);
  run_chunk(out);
  return {};
}

std::size_t Resampler::output_frames_after(std::size_t calls) const {
  // Outputs n with floor(n * source / target) below the frames fed, i.e. n * source < frames * target.
  const unsigned __int128 limit = static_cast<unsigned __int128>(calls) * CHUNK_FRAMES * target_;
  return static_cast<std::size_t>((limit + source_ - 1) / source_);
}

void Resampler::run_chunk(std::vector<float>& out) {
  // history_[0] is input frame frames_in_ - HISTORY; an output at whole_ reads the 128 frames ending there.
  const std::uint64_t end = frames_in_ + CHUNK_FRAMES;
  while (whole_ < end) {
    const float* kernel = kernel_.data();
    if (kernels_.empty()) {
      make_kernel(phase_ * unit_, kernel_.data());
    } else {
      kernel = kernels_.data() + phase_ * TAPS;
    }
    out.push_back(dot(history_.data() + (whole_ - frames_in_), kernel));
    whole_ += whole_step_;
    phase_ += phase_step_;
    if (phase_ >= phases_) {
      phase_ -= phases_;
      ++whole_;
    }
  }
  frames_in_ = end;
  std::copy(history_.end() - HISTORY, history_.end(), history_.begin());
}

base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate) {
  auto resampler = Resampler::create(source_rate, target_rate);
  if (!resampler) return base::fail("resampler init: " + resampler.error().message());

  const std::size_t full = samples.size() / Resampler::CHUNK_FRAMES;
  const std::size_t rest = samples.size() % Resampler::CHUNK_FRAMES;
  std::vector<float> out;
  reserve_huge(out, resampler->output_frames_after(full + (rest > 0 ? 1 : 0) + 1));

  for (std::size_t c = 0; c < full; ++c) {
    auto done =
        resampler->process(samples.subspan(c * Resampler::CHUNK_FRAMES, Resampler::CHUNK_FRAMES), out);
    if (!done) return base::fail("resample: " + done.error().message());
  }
  if (rest > 0) {
    auto done = resampler->process_partial(samples.subspan(full * Resampler::CHUNK_FRAMES), out);
    if (!done) return base::fail("resample: " + done.error().message());
  }
  auto flushed = resampler->process_partial({}, out);
  if (!flushed) return base::fail("resample flush: " + flushed.error().message());
  return out;
}

}  // namespace common
