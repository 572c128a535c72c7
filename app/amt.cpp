#include "app/amt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "app/jobs.h"
#include "telemetry/crash.h"

namespace app {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view JOB_FOLDER_PREFIX = "job-";

// Usage events of successful jobs.
constexpr std::string_view USAGE_TRANSCRIBE = "transcribe_run";
constexpr std::string_view USAGE_STEMS_MODE = "stems_mode_run";
constexpr std::string_view USAGE_SEPARATE = "separate_run";

void emit(AppHandle& app, std::string_view event, const json& payload) {
  app.emit(std::string(event), payload);
}

// Runs a job body; an exception escaping an engine (out of memory on a huge file, say) fails the
// job instead of ending the worker.
template <class T, class Body>
common::Outcome<T> guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return common::Error(e.what());
  } catch (...) {
    return common::Error("unexpected failure");
  }
}

// The bracket around every job: start, "working", the body, the usage event on success, the result
// event, "ready". A cancelled job clears the cancel target before it reports.
template <class T, class Body, class Payload>
void job_bracket(const WorkerHandles& handles, std::uint64_t id, std::string_view usage_event,
                 std::string_view result_event_name, Body&& body, Payload&& payload) {
  AppHandle& app = *handles.app;
  emit(app, EVENT_START, {{"id", id}});
  set_status(app, *handles.status, STATE_WORKING);
  const auto started = std::chrono::steady_clock::now();
  common::Outcome<T> outcome = guarded<T>(body);
  if (outcome.cancelled()) acknowledge_cancel(*handles.cancel_target, id);
  if (outcome.ok() && handles.telemetry) {
    const double ms =
        std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) *
        1000.0;
    handles.telemetry->track_dur(std::string(usage_event), ms);
  }
  emit(app, result_event_name, payload(id, outcome));
  set_status(app, *handles.status, STATE_READY);
}

void main_loop(const WorkerHandles& handles, WorkerState& state) {
  while (auto message = handles.receiver->receive()) {
    if (auto* gpu = std::get_if<cmd::SetGpu>(&*message)) {
      state.use_gpu = gpu->use_gpu;
      state.demucs.reset();
    } else if (auto* job = std::get_if<cmd::Transcribe>(&*message)) {
      job_bracket<JobResult>(
          handles, job->id, job->stems ? USAGE_STEMS_MODE : USAGE_TRANSCRIBE, EVENT_RESULT,
          [&] { return transcribe(state, job->path, job->id, job->stems, handles.cancel_target); },
          result_event);
    } else if (auto* job = std::get_if<cmd::Separate>(&*message)) {
      job_bracket<std::vector<StemFile>>(
          handles, job->id, USAGE_SEPARATE, EVENT_STEMS_RESULT,
          [&] { return separate_only(state, job->path, job->id, handles.cancel_target); },
          stems_result_event);
    }
  }
}

// Without a transcription engine every job is answered at once, with no start event and no status
// change: the status keeps saying why.
void refusal_loop(const WorkerHandles& handles) {
  const common::Error refused{std::string(ENGINE_NOT_LOADED)};
  while (auto message = handles.receiver->receive()) {
    if (auto* job = std::get_if<cmd::Transcribe>(&*message)) {
      emit(*handles.app, EVENT_RESULT, result_event(job->id, refused));
    } else if (auto* job = std::get_if<cmd::Separate>(&*message)) {
      emit(*handles.app, EVENT_STEMS_RESULT, stems_result_event(job->id, refused));
    }
  }
}

}  // namespace

json to_json(const Status& status) {
  return {{"state", status.state}, {"message", status.message ? json(*status.message) : json(nullptr)}};
}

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
  explicit Link(std::shared_ptr<common::Channel<Cmd>> c) : channel(std::move(c)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { channel->close(); }
  const std::shared_ptr<common::Channel<Cmd>> channel;
};

CmdSender::CmdSender(std::shared_ptr<common::Channel<Cmd>> channel)
    : link_(std::make_shared<Link>(std::move(channel))) {}

bool CmdSender::send(Cmd message) const { return link_->channel->send(std::move(message)); }

void set_status(AppHandle& app, SharedStatus& status, std::string_view state,
                std::optional<std::string> message) {
  Status next{std::string(state), std::move(message)};
  json payload = to_json(next);
  status.set(std::move(next));
  emit(app, EVENT_STATUS, payload);
}

std::expected<std::filesystem::path, std::string> output_dir(const AppHandle& app, std::uint64_t id) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / OUTPUT_FOLDER / (std::string(JOB_FOLDER_PREFIX) + std::to_string(id));
}

void run(WorkerHandles handles, const EngineFactory& make_engine) {
  set_status(*handles.app, *handles.status, STATE_LOADING);
  auto engine = make_engine();
  if (!engine) {
    set_status(*handles.app, *handles.status, STATE_ERROR, engine.error().message());
    refusal_loop(handles);
  } else {
    WorkerState state{handles.app, std::move(*engine), std::nullopt, handles.use_gpu};
    set_status(*handles.app, *handles.status, STATE_READY);
    main_loop(handles, state);
  }
  handles.receiver->close();
}

Worker spawn(std::shared_ptr<AppHandle> app, std::shared_ptr<const telemetry::Telemetry> telemetry,
             bool use_gpu) {
  auto channel = std::make_shared<common::Channel<Cmd>>();
  auto status = std::make_shared<SharedStatus>();
  auto cancel_target = std::make_shared<CancelTarget>(0);
  WorkerHandles handles{std::move(app), channel, status, cancel_target, std::move(telemetry), use_gpu};
  try {
    std::thread([handles = std::move(handles)]() mutable {
      telemetry::use_signal_stack();
      run(std::move(handles));
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
  return {CmdSender(std::move(channel)), std::move(status), std::move(cancel_target)};
}

}  // namespace app
