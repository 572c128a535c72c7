// The set-up step of the application: everything that must run before the interface's first command
// (fresh job output, settings, telemetry, the processing worker, the shared state, the pool), in one
// place that the window and the command-line driver both call; and what happens at exit.
#pragma once

#include <memory>

#include "app/app_handle.h"
#include "app/commands.h"
#include "app/pool.h"
#include "app/state.h"

namespace app {

struct SetupOptions {
  // The caller holds the data folder's lock until it ends, so what earlier runs left there is its own:
  // the temporary files of killed saves are removed and the folder "output" (the previous run's job
  // folders) is deleted. Without the lock a running window may own them. The command-line driver
  // leaves them: its data folder may be any folder the user names.
  bool owns_data_folder = true;
  // Start telemetry for real; otherwise usage events go nowhere (a driver run is not a use of the app).
  bool telemetry = true;
};

// What the set-up step leaves running. Never stopped: the worker and telemetry live until the process
// ends; the pool only when this is destroyed (the application never destroys it).
struct Services {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Pool> pool;
  bool use_gpu = true;  // what the worker was started with

  CommandContext context() const { return {app, state, pool.get()}; }
};

// In order: when the caller owns the data folder, remove the temporary files that killed saves left
// there and delete "output" (errors ignored; neither step runs when the data folder does not resolve),
// load the
// settings, start telemetry ("brellin", the running version, the data folder or an empty path, the
// analytics flag), record "app_open", allow the GPU unless the setting `gpu` is exactly "off", spawn the
// worker ("failed to spawn thread" ends the process), build the shared state with job ids from 1.
Services setup(std::shared_ptr<AppHandle> app, const SetupOptions& options = {});

// The end of the event loop: tells telemetry to finish and waits its 400 ms. The caller then ends the
// process without running static destructors, since the worker may still be inside a job.
void on_exit(const AppState& state);

}  // namespace app
