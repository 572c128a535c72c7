// `command NAME ARGS-JSON [--data DIR]`: runs one command of the interface bridge through the
// dispatcher against a fresh application state whose data folder is DIR (default: the current
// folder), with a real worker. Every event emitted meanwhile is printed as a JSON line, then the reply
// as one JSON line, or the error text on standard error with exit status 1. Waits for what the
// command started: a model download to end, queued jobs to report their results.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/events.h"
#include "app/startup.h"
#include "base/json.h"
#include "bench/bench.h"
#include "bench/printing_handle.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Events = std::vector<std::pair<std::string, ordered_json>>;

int run_command(const std::vector<std::string>& args) {
  if ((args.size() != 2 && args.size() != 4) || (args.size() == 4 && args[2] != "--data")) {
    std::fprintf(stderr, "usage: brellin-bench command NAME ARGS-JSON [--data DIR]\n");
    return 2;
  }
  const std::string name = args[0];
  const auto read = base::read_json<json>(args[1], base::LENIENT_JSON);
  if (!read) {
    std::fprintf(stderr, "ARGS-JSON is not valid JSON\n");
    return 2;
  }
  const json& arguments = *read;
  const std::filesystem::path data = args.size() == 4 ? args[3] : std::filesystem::current_path().string();

  auto handle = std::make_shared<bench::PrintingHandle>(data);
  // The same set-up step as the application, but the folder named here keeps its output, and usage
  // events go nowhere: a driver run is not a use of the application.
  const app::Services services = app::setup(handle, {.owns_data_folder = false, .telemetry = false});

  std::mutex mutex;
  std::condition_variable answered;
  std::optional<app::CommandResult> reply;  // guarded by mutex
  app::dispatch_command(services.context(), name, arguments, [&](app::CommandResult r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return reply.has_value(); });
  if (!reply->has_value()) {
    std::fprintf(stderr, "%s\n", reply->error().c_str());
    return 1;
  }
  const ordered_json value = **reply;
  lock.unlock();

  if (name == "download_stems_model") {
    handle->wait_until([](const Events& events) {
      for (const auto& [event, _] : events)
        if (event == app::EVENT_MODEL_DONE || event == app::EVENT_MODEL_ERROR) return true;
      return false;
    });
  } else if (name == "transcribe_files" || name == "separate_files") {
    std::set<std::uint64_t> pending;
    for (const auto& job : value) pending.insert(job.at("id").get<std::uint64_t>());
    handle->wait_until([&](const Events& events) {
      std::set<std::uint64_t> open = pending;
      for (const auto& [event, payload] : events)
        if (event == app::EVENT_RESULT || event == app::EVENT_STEMS_RESULT)
          open.erase(payload.at("id").get<std::uint64_t>());
      return open.empty();
    });
  }
  std::printf("%s\n", value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return 0;
}

// The worker thread is detached and may still be building its engine: end the process without
// running static destructors under it, as the application itself ends.
int run(const std::vector<std::string>& args) {
  const int status = run_command(args);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

const bench::Register registered("command", run);

}  // namespace
