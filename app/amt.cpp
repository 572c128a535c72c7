/*
 * Builds the worker's shared pieces and starts its thread. spawn creates one command channel, one
 * SharedStatus and one cancel target, and gives copies of their pointers to a detached thread that
 * runs run. The other ends go back to the shell as a Worker. The status is only ever copied whole
 * under its mutex. set_status stores the new value before emitting the event, so a get made after
 * the event returns that state or a later one. The channel closes when the last CmdSender copy
 * drops the shared Link.
 */
#include "app/amt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "app/events.h"
#include "app/jobs.h"
#include "app/json_util.h"
#include "telemetry/crash.h"

namespace app {
namespace {

using json = nlohmann::ordered_json;

// Prefix of each job's folder name: job id 42 gets the folder "job-42".
constexpr std::string_view JOB_FOLDER_PREFIX = "job-";

}  // namespace

json to_json(const Status& status) { return {{"state", status.state}, {"message", or_null(status.message)}}; }

Status SharedStatus::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SharedStatus::set(Status status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

// Shared by every copy of one sender; its end is the end of the last sending end.
struct CmdSender::Link {
  explicit Link(std::shared_ptr<base::Channel<Cmd>> c) : channel(std::move(c)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Closing here means the channel closes only when the last CmdSender that shares this Link is
  // destroyed. Copying is deleted, so no second Link can ever close the same channel.
  ~Link() { channel->close(); }
  const std::shared_ptr<base::Channel<Cmd>> channel;
};

CmdSender::CmdSender(std::shared_ptr<base::Channel<Cmd>> channel)
    : link_(std::make_shared<Link>(std::move(channel))) {}

bool CmdSender::send(Cmd message) const { return link_->channel->send(std::move(message)); }

void set_status(AppHandle& app, SharedStatus& status, std::string_view state,
                std::optional<std::string> message) {
  // The payload is built before the move below, because moving into the shared slot leaves `next`
  // empty.
  Status next{std::string(state), std::move(message)};
  json payload = to_json(next);
  status.set(std::move(next));
  // The event goes out after set has returned, so the status mutex is not held while the shell
  // emits.
  emit(app, EVENT_STATUS, payload);
}

base::Result<std::filesystem::path> output_dir(const AppHandle& app, std::uint64_t id) {
  auto data = app.app_data_dir();
  if (!data) return base::fail(data.error());
  // With data folder D and id 7 this gives D/output/job-7. Nothing is created on disk.
  return *data / OUTPUT_FOLDER / (std::string(JOB_FOLDER_PREFIX) + std::to_string(id));
}

Worker spawn(std::shared_ptr<AppHandle> app, std::shared_ptr<const telemetry::Telemetry> telemetry,
             bool use_gpu) {
  auto channel = std::make_shared<base::Channel<Cmd>>();
  auto status = std::make_shared<SharedStatus>();
  auto cancel_target = std::make_shared<CancelTarget>(0);
  WorkerHandles handles{std::move(app), channel, status, cancel_target, std::move(telemetry), use_gpu};
  try {
    // The thread owns its copy of the handles; mutable lets it move them into run.
    std::thread([handles = std::move(handles)]() mutable {
      telemetry::use_signal_stack();
      run(std::move(handles));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    // Without its thread no job could ever run, so the process ends here instead of returning a
    // sender that nobody reads.
    std::abort();
  }
  // The channel pointer was copied into the handles, so moving it here still leaves the worker
  // holding its end.
  return {CmdSender(std::move(channel)), std::move(status), std::move(cancel_target)};
}

}  // namespace app
