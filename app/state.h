// The one shared-state record of the running application, handed to every command.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/amt.h"
#include "app/models.h"
#include "app/settings.h"
#include "telemetry/telemetry.h"

namespace app {

// Lives from the end of start-up until the process ends. No code path holds two of its mutexes at once.
struct AppState {
  AppState(CmdSender worker_tx, std::shared_ptr<SharedStatus> status,
           std::shared_ptr<CancelTarget> cancel_target, std::shared_ptr<const telemetry::Telemetry> telemetry,
           Settings settings)
      : worker_tx(std::move(worker_tx)),
        status(std::move(status)),
        cancel_target(std::move(cancel_target)),
        telemetry(std::move(telemetry)),
        settings(std::move(settings)) {}

  CmdSender worker_tx;                                    // set once; sending never blocks
  std::shared_ptr<SharedStatus> status;                   // its own mutex; written by the worker
  std::shared_ptr<CancelTarget> cancel_target;            // atomic; 0 for none
  std::shared_ptr<const telemetry::Telemetry> telemetry;  // thread-safe handle

  std::mutex settings_mutex;
  Settings settings;  // guarded by settings_mutex: the cached copy set_settings compares against

  std::atomic<std::uint64_t> next_job_id{1};  // relaxed fetch-and-add; ids are only unique
  models::DownloadSlot download;  // its own mutex: the running model download's cancel flag, or none
};

}  // namespace app
