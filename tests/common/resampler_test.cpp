#include "engines/common/resampler.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using common::Resampler;

constexpr std::size_t CHUNK = Resampler::CHUNK_FRAMES;

// A few tones well inside the passband of both rates, so that the two filters should agree.
std::vector<float> tones(std::size_t frames, double rate, double top_hz) {
  std::vector<float> x(frames);
  const double f[] = {top_hz * 0.05, top_hz * 0.31, top_hz * 0.77, top_hz};
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0.0;
    for (int k = 0; k < 4; ++k)
      v += 0.2 * std::sin(2.0 * std::numbers::pi * f[k] * static_cast<double>(i) / rate + k);
    x[i] = static_cast<float>(v);
  }
  return x;
}

std::vector<float> soxr_reference(const std::vector<float>& x, double source, double target) {
  std::vector<float> out(
      static_cast<std::size_t>(std::ceil(static_cast<double>(x.size()) * target / source)) + 16);
  std::size_t done = 0;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t error = soxr_oneshot(source, target, 1, x.data(), x.size(), nullptr, out.data(),
                                          out.size(), &done, nullptr, &quality, nullptr);
  EXPECT_EQ(error, nullptr) << error;
  out.resize(done);
  return out;
}

double snr_db(const std::vector<float>& ours, const std::vector<float>& reference, std::size_t from,
              std::size_t to, long lag) {
  double signal = 0.0, noise = 0.0;
  for (std::size_t n = from; n < to; ++n) {
    const double r = reference[n];
    const double d = static_cast<double>(ours[static_cast<std::size_t>(static_cast<long>(n) + lag)]) - r;
    signal += r * r;
    noise += d * d;
  }
  return 10.0 * std::log10(signal / noise);
}

struct RatePair {
  std::uint32_t source, target;
};

// Our output is the signal 64 input frames late; libsoxr's is not delayed. Feeding libsoxr 64 leading zeros
// must therefore give the same samples at the same indices, at any ratio (the ratio with thousands of
// phases takes the path that builds each output's filter on the fly).
TEST(Resampler, AgreesWithLibsoxrSampleForSampleAfterItsDelay) {
  const RatePair pairs[] = {{44100, 22050}, {48000, 22050}, {22050, 44100}, {48000, 44100}, {16000, 22050},
                            {96000, 44100}, {8000, 22050},  {44056, 22050}, {22050, 22050}};
  for (const auto& [source, target] : pairs) {
    SCOPED_TRACE(std::to_string(source) + " Hz to " + std::to_string(target) + " Hz");
    // The passband of this filter ends well below Nyquist; stay under 0.6 of the lower Nyquist frequency.
    const double top_hz = 0.6 * std::min(source, target) / 2.0;
    const std::vector<float> x = tones(source * 3 / 2, source, top_hz);
    auto ours = common::resample(x, source, target);
    ASSERT_TRUE(ours.has_value()) << ours.error().full();

    std::vector<float> delayed(64, 0.0f);
    delayed.insert(delayed.end(), x.begin(), x.end());
    const std::vector<float> reference = soxr_reference(delayed, source, target);
    ASSERT_GE(ours->size(), reference.size());

    // Skip the ends, where the two filters see the signal switch on and off differently.
    const std::size_t margin = 200 * target / std::min(source, target);
    const std::size_t from = margin, to = reference.size() - margin;
    const double aligned = snr_db(*ours, reference, from, to, 0);
    // About 120 to 145 dB here; without the interpolation between table rows it falls to about 50 dB.
    EXPECT_GT(aligned, 100.0);
    for (long lag : {-2L, -1L, 1L, 2L})
      EXPECT_LT(snr_db(*ours, reference, from, to, lag), aligned - 10.0) << lag;
  }
}

TEST(Resampler, DelaysByHalfTheSincLengthAndTrimsNothing) {
  // An impulse at input frame 1000 comes out at output frame (1000 + 64) / 2 at half the rate.
  std::vector<float> x(10000, 0.0f);
  x[1000] = 1.0f;
  auto y = common::resample(x, 44100, 22050);
  ASSERT_TRUE(y.has_value());
  const auto peak = std::max_element(y->begin(), y->end()) - y->begin();
  EXPECT_EQ(peak, 532);
  // Two full chunks, one partial and the flush, each worth 2048 outputs.
  EXPECT_EQ(y->size(), 4u * 2048u);
}

// The driver makes one call per full chunk, one partial call for a remainder, and always the flush call.
// At half the rate every call yields exactly 2048 outputs, so the output length counts the calls; the
// same calls made by hand must give the same samples bit for bit.
TEST(Resampler, ChunkedCallsFullPartialAndFlush) {
  struct Case {
    std::size_t frames, full, partial;
  };
  const Case cases[] = {{0, 0, 0},     {1, 0, 1},         {CHUNK - 1, 0, 1},
                        {CHUNK, 1, 0}, {CHUNK + 1, 1, 1}, {3 * CHUNK, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const std::vector<float> x = tones(c.frames, 44100, 5000);
    auto y = common::resample(x, 44100, 22050);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->size(), 2048 * (c.full + c.partial + 1));

    auto resampler = Resampler::create(44100, 22050);
    ASSERT_TRUE(resampler.has_value());
    std::vector<float> manual;
    for (std::size_t k = 0; k < c.full; ++k)
      ASSERT_TRUE(resampler->process(std::span(x).subspan(k * CHUNK, CHUNK), manual).has_value());
    if (c.partial) {
      ASSERT_TRUE(resampler->process_partial(std::span(x).subspan(c.full * CHUNK), manual).has_value());
    }
    ASSERT_TRUE(resampler->process_partial({}, manual).has_value());
    EXPECT_EQ(manual, *y);
    EXPECT_EQ(resampler->output_frames_after(c.full + c.partial + 1), y->size());
  }
}

TEST(Resampler, OutputCountIsExactForAnyRatio) {
  for (auto [source, target] : {RatePair{48000, 22050}, {44056, 22050}, {22050, 44100}, {8000, 44100}}) {
    SCOPED_TRACE(source);
    const std::vector<float> x(CHUNK * 2 + 77, 0.1f);
    auto y = common::resample(x, source, target);
    ASSERT_TRUE(y.has_value());
    auto resampler = Resampler::create(source, target);
    EXPECT_EQ(y->size(), resampler->output_frames_after(4));
    // Never cut back to the nominal length: the delay and the flushed tail stay.
    EXPECT_GT(y->size(), x.size() * target / source + 64 * target / source);
  }
}

TEST(Resampler, RefusesRatesItCannotServeAndMisshapenChunks) {
  for (auto [source, target] : {RatePair{0, 22050}, {22050, 0}, {1, 22050}, {4000000, 44100}}) {
    auto y = common::resample(std::vector<float>(10, 0.0f), source, target);
    ASSERT_FALSE(y.has_value());
    EXPECT_TRUE(y.error().message().starts_with("resampler init: ")) << y.error().message();
    EXPECT_EQ(y.error().cause(), nullptr);
  }
  auto resampler = Resampler::create(44100, 22050);
  ASSERT_TRUE(resampler.has_value());
  std::vector<float> out, chunk(CHUNK + 1, 0.0f);
  EXPECT_FALSE(resampler->process(std::span(chunk).first(CHUNK - 1), out).has_value());
  EXPECT_FALSE(resampler->process_partial(chunk, out).has_value());
  EXPECT_TRUE(out.empty());
}

}  // namespace
