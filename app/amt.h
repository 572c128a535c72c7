// The processing worker: one background thread that owns both engines and runs the jobs queued on
// its channel strictly one at a time, reporting status, progress and results as events.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_handle.h"
#include "base/channel.h"
#include "base/error.h"
#include "telemetry/telemetry.h"

namespace app {

// Job messages. Ids come from one application-wide counter: never 0, never reused in a run.
namespace cmd {
// One transcription job of the file at `path` (as the interface gave it); `stems` separates first.
struct Transcribe {
  std::string path;
  std::uint64_t id = 0;
  bool stems = false;
};
// One separate-only job.
struct Separate {
  std::string path;
  std::uint64_t id = 0;
};
// The GPU setting changed; the cached separation engine is dropped whatever the value.
struct SetGpu {
  bool use_gpu = true;
};
}  // namespace cmd
using Cmd = std::variant<cmd::Transcribe, cmd::Separate, cmd::SetGpu>;

// The worker's states as the interface sees them.
inline constexpr std::string_view STATE_LOADING = "loading";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_WORKING = "working";
inline constexpr std::string_view STATE_ERROR = "error";

// `message` is set only with STATE_ERROR: why the transcription engine could not be built.
struct Status {
  std::string state{STATE_LOADING};
  std::optional<std::string> message;
};

// {"state": ..., "message": ... or null}: the payload of "amt:status" and the reply of get_status.
nlohmann::ordered_json to_json(const Status& status);

// The Status shared between the worker (writer) and the shell (readers). The lock is held only for
// the copy in or out, never while anything else happens.
class SharedStatus {
 public:
  Status get() const;
  void set(Status status);

 private:
  mutable std::mutex mutex_;
  Status status_;  // guarded by mutex_
};

// The id of the job the user asked to cancel, 0 for none. Only ever touched by single atomic
// operations: a store by cancel_job, loads and one compare-and-swap by the worker.
using CancelTarget = std::atomic<std::uint64_t>;

// A sending end of the worker's channel. Copies share one link; when the last copy is gone the
// channel closes and the worker ends after the messages already queued.
class CmdSender {
 public:
  explicit CmdSender(std::shared_ptr<base::Channel<Cmd>> channel);
  // False once the worker has ended (the message is dropped).
  bool send(Cmd message) const;

 private:
  struct Link;
  std::shared_ptr<Link> link_;
};

// What spawn gives the shell to keep in its shared state.
struct Worker {
  CmdSender sender;
  std::shared_ptr<SharedStatus> status;         // starts as "loading"
  std::shared_ptr<CancelTarget> cancel_target;  // starts at 0
};

// Creates the channel, the shared status and the cancel target and starts the worker thread
// (detached: nothing waits for it). A thread the system refuses to start ends the program.
Worker spawn(std::shared_ptr<AppHandle> app, std::shared_ptr<const telemetry::Telemetry> telemetry,
             bool use_gpu);

// Replaces the shared status, then (after the lock is released) emits "amt:status" with it.
void set_status(AppHandle& app, SharedStatus& status, std::string_view state,
                std::optional<std::string> message = std::nullopt);

// The folder of the data folder that holds every job's folder; deleted at each start, and the only
// folder the page's players may load from.
inline constexpr std::string_view OUTPUT_FOLDER = "output";

// The folder of job `id`: "output/job-{id}" in the application data folder, or the shell's text when
// that folder cannot be resolved. Creates nothing.
base::Result<std::filesystem::path> output_dir(const AppHandle& app, std::uint64_t id);

}  // namespace app
