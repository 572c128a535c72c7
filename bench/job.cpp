// brellin-bench job INPUT [--stems] [--data DIR] [--network]
//
// Runs one job through the real worker, printing every event it emits as a JSON line, then its time
// from the message to the result event as the last line. The data folder is DIR (the separation model
// is looked for in its folder "models"), or a fresh temporary folder removed afterwards. With
// --network, the bare network time of the same audio is measured first for comparison: the input in
// plain mode, each transcribed stem's WAV file of the job in stems mode.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/amt.h"
#include "app/events.h"
#include "bench/bench.h"
#include "bench/printing_handle.h"
#include "engines/separation/engine.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/engine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Events = std::vector<std::pair<std::string, json>>;

constexpr const char* USAGE = "usage: brellin-bench job INPUT [--stems] [--data DIR] [--network]";

// Seconds of run_network over each file (decoding and resampling not counted).
double network_seconds(const std::vector<std::string>& files) {
  auto engine = transcription::Engine::create();
  if (!engine) return -1;
  double seconds = 0;
  for (const auto& file : files) {
    auto samples = transcription::decode_to_mono(file);
    if (!samples) return -1;
    const double start = bench::now_seconds();
    if (!transcription::run_network(*engine, *samples, [](std::uint64_t, std::uint64_t) {
           return true;
         }).ok())
      return -1;
    seconds += bench::now_seconds() - start;
  }
  return seconds;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s\n", USAGE);
    return 2;
  }
  const std::string input = args[0];
  bool stems = false;
  bool network = false;
  fs::path data;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--stems") {
      stems = true;
    } else if (args[i] == "--network") {
      network = true;
    } else if (args[i] == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else {
      std::fprintf(stderr, "%s\n", USAGE);
      return 2;
    }
  }
  const bool temporary = data.empty();
  if (temporary) data = fs::temp_directory_path() / ("brellin-bench-job-" + std::to_string(getpid()));

  auto handle = std::make_shared<bench::PrintingHandle>(data);
  auto usage = std::make_shared<const telemetry::Telemetry>(std::make_shared<telemetry::Channel>(),
                                                            telemetry::Clock::now(), "0000000000000000");
  auto worker = app::spawn(handle, usage, true);
  handle->wait_until([](const Events& seen) {
    return !seen.empty() && seen.back().first == app::EVENT_STATUS &&
           seen.back().second["state"] != app::STATE_LOADING;
  });

  const double start = bench::now_seconds();
  worker.sender.send(app::cmd::Transcribe{input, 1, stems});
  json result;
  handle->wait_until([&](const Events& seen) {
    for (const auto& [name, payload] : seen)
      if (name == app::EVENT_RESULT) result = payload;
    return !result.is_null();
  });
  const double job = bench::now_seconds() - start;

  if (network && result["ok"] == true) {
    std::vector<std::string> files;
    if (!stems) files.push_back(input);
    for (const auto& track : result["result"]["tracks"])
      if (stems && track["name"] != separation::STEM_DRUMS) files.push_back(track["audioPath"]);
    std::printf("%s\n", json({{"network_s", network_seconds(files)}, {"runs", files.size()}}).dump().c_str());
  }
  std::printf("%s\n", json({{"job_s", job}, {"ok", result["ok"]}}).dump().c_str());
  if (temporary) {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  return result["ok"] == true ? 0 : 1;
}

const bench::Register registered("job", run);

}  // namespace
