// `network INPUT [REPEATS]`: decodes one file, runs the transcription network over it, and times the
// same windows through bare session runs, so the cost of windowing and copying shows as a ratio.
// One JSON line with medians over the repeats.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/engine.h"

namespace {

using namespace transcription;
namespace ort = common::ort;

// Runs the session once per window with no stitching: the floor for run_network.
base::Result<double> bare_runs(Engine& engine, const std::vector<float>& samples) {
  const std::uint64_t windows = window_count(samples.size());
  std::vector<float> window(WINDOW_LEN);
  auto tensor = ort::float_tensor(window.data(), window.size(), {1, static_cast<int64_t>(WINDOW_LEN), 1});
  if (!tensor) return std::unexpected(tensor.error());
  const OrtValue* in[] = {tensor->get()};
  const char* in_names[] = {INPUT_NAME};
  double total = 0;
  for (std::size_t k = 0; k < windows; ++k) {
    fill_window(samples, k, window);
    OrtValue* out[3] = {};
    const double t0 = bench::now_seconds();
    auto status =
        ort::e(ort::api().Run(engine.session(), nullptr, in_names, in, 1, OUTPUT_NAMES.data(), 3, out));
    total += bench::now_seconds() - t0;
    for (OrtValue* v : out) ort::ValuePtr owned(v);
    if (!status) return std::unexpected(status.error());
  }
  return total;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: brellin-bench network INPUT [REPEATS]\n");
    return 2;
  }
  const int repeats = args.size() == 2 ? std::max(1, std::atoi(args[1].c_str())) : 1;

  auto engine = Engine::create();
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  // Warm the session up so that the baseline holds the runtime's own memory, not ours.
  std::vector<float> one(1);
  (void)run_network(*engine, one, [](std::uint64_t, std::uint64_t) { return true; });
  const long long baseline = bench::current_rss_bytes();

  // Decoding and resampling as decode_to_mono does them, in two steps so that the signals held at
  // the decoding peak (the decoded and the resampled signal) are known.
  const double t0 = bench::now_seconds();
  std::size_t decoded_len = 0;
  base::Result<std::vector<float>> samples = [&]() -> base::Result<std::vector<float>> {
    auto mono = decode_mono(args[0]);
    if (!mono) return std::unexpected(mono.error());
    decoded_len = mono->samples.size();
    if (mono->rate == SAMPLE_RATE) return std::move(mono->samples);
    return resample(mono->samples, mono->rate);
  }();
  const double decode_s = bench::now_seconds() - t0;
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().message().c_str());
    return 1;
  }

  std::vector<double> network, bare;
  std::uint64_t windows = 0, rows = 0;
  for (int r = 0; r < repeats; ++r) {
    windows = 0;
    const double t1 = bench::now_seconds();
    auto out = run_network(*engine, *samples, [&](std::uint64_t, std::uint64_t total) {
      windows = total;
      return true;
    });
    network.push_back(bench::now_seconds() - t1);
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.failed() ? out.error().message().c_str() : "cancelled");
      return 1;
    }
    rows = out.value().frames.rows;
    auto b = bare_runs(*engine, *samples);
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().message().c_str());
      return 1;
    }
    bare.push_back(*b);
  }

  const double seconds = static_cast<double>(samples->size()) / SAMPLE_RATE;
  // The signals and matrices held at the peak: while decoding, the decoded and the resampled signal;
  // while the network runs, the samples and three matrices of 142 rows per window.
  const double held =
      static_cast<double>(std::max(decoded_len + samples->size(),
                                   samples->size() + KEPT_ROWS * windows * (2 * PITCH_COLS + CONTOUR_COLS))) *
      sizeof(float);
  nlohmann::ordered_json line = {
      {"input", args[0]},
      {"samples", samples->size()},
      {"audio_seconds", seconds},
      {"decode_resample_s", decode_s},
      {"windows", windows},
      {"rows", rows},
      {"network_s", bench::median(network)},
      {"bare_run_s", bench::median(bare)},
      {"network_over_bare", bench::median(network) / bench::median(bare)},
      {"decode_share_of_network", decode_s / bench::median(network)},
      {"baseline_rss_mb", baseline / 1e6},
      {"peak_rss_mb", bench::peak_rss_bytes() / 1e6},
      {"held_mb", held / 1e6},
      {"peak_growth_over_held", (bench::peak_rss_bytes() - baseline) / held},
  };
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

const bench::Register registered("network", run);

}  // namespace
