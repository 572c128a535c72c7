// `decode INPUT [REPEATS]`: decodes one file to mono and resamples it to the transcription rate, printing
// one JSON line with medians over the repeats: samples out, seconds of audio, decode and resample times,
// the resampler's speed as a multiple of real time, and the growth of peak memory during the first run
// against the size of the signals held (decoded plus resampled).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/transcription/audio.h"

namespace {

int run_decode(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: brellin-bench decode INPUT [REPEATS]\n");
    return 2;
  }
  const int repeats = args.size() == 2 ? std::max(1, std::atoi(args[1].c_str())) : 1;
  const long long rss_before = bench::peak_rss_bytes();

  std::vector<double> decode_times, resample_times;
  std::size_t decoded = 0, samples = 0;
  std::uint32_t rate = 0;
  // Taken after the first run: later runs reuse heap that glibc keeps once its mmap threshold has grown.
  long long peak_bytes = 0;
  for (int i = 0; i < repeats; ++i) {
    const double t0 = bench::now_seconds();
    auto audio = transcription::decode_mono(args[0]);
    const double t1 = bench::now_seconds();
    if (!audio) {
      std::fprintf(stderr, "%s\n", audio.error().message().c_str());
      return 1;
    }
    decoded = audio->samples.size();
    rate = audio->rate;
    std::vector<float> out;
    if (audio->rate == transcription::SAMPLE_RATE) {
      out = std::move(audio->samples);
    } else {
      auto resampled = transcription::resample(audio->samples, audio->rate);
      if (!resampled) {
        std::fprintf(stderr, "%s\n", resampled.error().message().c_str());
        return 1;
      }
      out = std::move(*resampled);
    }
    const double t2 = bench::now_seconds();
    decode_times.push_back(t1 - t0);
    resample_times.push_back(t2 - t1);
    samples = out.size();
    if (i == 0) peak_bytes = bench::peak_rss_bytes() - rss_before;
  }

  const double seconds = static_cast<double>(decoded) / rate;
  const double resample_s = bench::median(resample_times);
  const double held_mb = static_cast<double>((decoded + samples) * sizeof(float)) / 1e6;
  const double peak_mb = static_cast<double>(peak_bytes) / 1e6;
  std::printf(
      "{\"samples\":%zu,\"seconds\":%.3f,\"source_rate\":%u,\"decode_ms\":%.3f,\"resample_ms\":%.3f,"
      "\"resample_x_realtime\":%.1f,\"peak_mb\":%.1f,\"held_mb\":%.1f,\"repeats\":%d}\n",
      samples, seconds, rate, bench::median(decode_times) * 1e3, resample_s * 1e3,
      resample_s > 0 ? seconds / resample_s : 0.0, peak_mb, held_mb, repeats);
  return 0;
}

const bench::Register registered("decode", run_decode);

}  // namespace
