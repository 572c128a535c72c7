// brellin-bench separate INPUT --model FILE [--model FILE ...] --out DIR [--gpu]
//
// Loads the recording, opens the network, separates and writes one "{name}.wav" per stem into DIR,
// then prints one JSON line with the seconds of each stage. Two more figures separate the engine's own
// cost from the network's: "ort_run_s" times the same number of bare network runs on one segment, and
// "separate_peak_bytes" is the peak resident memory added while separating, next to what the
// accumulators and weights alone take ("accumulator_bytes"). "on_gpu" is what --gpu asked for,
// "gpu_active" whether the runtime took the WebGPU provider. A network of negligible cost for this:
// tests/fixtures/make_separation_nets.py writes "gain4.onnx".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/common/ort.h"
#include "engines/separation/audio.h"
#include "engines/separation/engine.h"

namespace {

namespace fs = std::filesystem;
namespace ort = common::ort;

constexpr const char* USAGE =
    "usage: brellin-bench separate INPUT --model FILE [--model FILE ...] --out DIR [--gpu]";

// Resident memory now, and the peak since the last reset (Linux's VmRSS and VmHWM).
long long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(line.find(':') + 1));
  }
  return 0;
}

// Forgets the peak so far, so that the next VmHWM is the peak of what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int fail(const base::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

// Seconds that `runs` bare runs of the first session take on one zero segment: the network's share.
base::Result<double> time_runs(separation::Engine& engine, std::uint64_t runs) {
  std::vector<float> input(2 * separation::SEGMENT_LEN);
  auto tensor =
      ort::float_tensor(input.data(), input.size(), {1, 2, static_cast<int64_t>(separation::SEGMENT_LEN)});
  if (!tensor) return std::unexpected(tensor.error());
  const auto& session = engine.sessions().front();
  std::vector<const char*> names;
  for (const auto& name : session.output_names) names.push_back(name.c_str());
  const OrtValue* inputs[] = {tensor->get()};
  const char* input_names[] = {separation::INPUT_NAME};
  const double start = bench::now_seconds();
  for (std::uint64_t i = 0; i < runs; ++i) {
    std::vector<OrtValue*> raw(names.size(), nullptr);
    auto ran = ort::e(ort::api().Run(session.session.get(), nullptr, input_names, inputs, 1, names.data(),
                                     names.size(), raw.data()));
    for (OrtValue* v : raw) ort::ValuePtr owned(v);
    if (!ran) return std::unexpected(ran.error());
  }
  return bench::now_seconds() - start;
}

int run(const std::vector<std::string>& args) {
  std::string input, out;
  std::vector<fs::path> models;
  bool gpu = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model" && i + 1 < args.size())
      models.emplace_back(args[++i]);
    else if (args[i] == "--out" && i + 1 < args.size())
      out = args[++i];
    else if (args[i] == "--gpu")
      gpu = true;
    else if (input.empty() && !args[i].starts_with("--"))
      input = args[i];
    else
      return std::fprintf(stderr, "%s\n", USAGE), 2;
  }
  if (input.empty() || models.empty() || out.empty()) return std::fprintf(stderr, "%s\n", USAGE), 2;

  double t = bench::now_seconds();
  auto audio = separation::load(input);
  if (!audio) return fail(audio.error());
  const double load_audio_s = bench::now_seconds() - t;

  t = bench::now_seconds();
  auto engine = separation::load(models, gpu);
  if (!engine) return fail(engine.error());
  const double load_model_s = bench::now_seconds() - t;

  std::uint64_t steps = 0;
  const long long rss_before_kib = status_kib("VmRSS:");
  reset_peak_rss();
  t = bench::now_seconds();
  auto stems = separation::separate(*engine, *audio, [&](std::uint64_t, std::uint64_t total) {
    steps = total;
    return true;
  });
  const double separate_s = bench::now_seconds() - t;
  const long long peak_kib = status_kib("VmHWM:");
  if (stems.failed()) return fail(stems.error());
  if (stems.cancelled()) return fail(base::Error("cancelled"));

  t = bench::now_seconds();
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fail(base::Error(ec.message()));
  for (const auto& stem : stems.value()) {
    if (auto s = separation::write_wav((fs::path(out) / (stem.name + ".wav")).string(), stem.audio); !s)
      return fail(s.error());
  }
  const double write_s = bench::now_seconds() - t;

  auto ort_run_s = time_runs(*engine, steps);
  if (!ort_run_s) return fail(ort_run_s.error());

  const std::size_t frames = audio->left.size();
  const double seconds = static_cast<double>(frames) / separation::SAMPLE_RATE;
  const long long accumulator_bytes =
      static_cast<long long>((stems.value().size() * 2 + 1) * frames * sizeof(float));
  const long long separate_peak_bytes = (peak_kib - rss_before_kib) * 1024;
  std::printf(
      "{\"frames\":%zu,\"audio_s\":%.3f,\"stems\":%zu,\"runs\":%llu,\"load_audio_s\":%.4f,\"load_model_s\":%."
      "4f,"
      "\"separate_s\":%.4f,\"ort_run_s\":%.4f,\"write_s\":%.4f,\"realtime_x\":%.1f,\"accumulator_bytes\":%"
      "lld,"
      "\"separate_peak_bytes\":%lld,\"memory_ratio\":%.3f,\"on_gpu\":%s,\"gpu_active\":%s}\n",
      frames, seconds, stems.value().size(), static_cast<unsigned long long>(steps), load_audio_s,
      load_model_s, separate_s, *ort_run_s, write_s, seconds / separate_s, accumulator_bytes,
      separate_peak_bytes, static_cast<double>(separate_peak_bytes) / static_cast<double>(accumulator_bytes),
      engine->on_gpu() ? "true" : "false", engine->gpu_active() ? "true" : "false");
  return 0;
}

const bench::Register registered("separate", run);

}  // namespace
