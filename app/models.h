// The separation network's file in the application data folder, and its download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/pool.h"
#include "base/error.h"
#include "telemetry/telemetry.h"

namespace app::models {

inline constexpr std::string_view MODELS_DIR = "models";
inline constexpr std::string_view MODEL_FILE_NAME = "htdemucs_fp16weights.onnx";
inline constexpr std::uint64_t MODEL_SIZE_MB = 158;
// What progress counts up to, whatever size the server's answer has.
inline constexpr std::uint64_t PROGRESS_TOTAL = MODEL_SIZE_MB * 1024 * 1024;
// The https folder on the model download server, fixed at build time, no trailing "/".
extern const std::string_view MODEL_BASE_URL;

// What a stems job or request answers while the network is not installed.
inline constexpr std::string_view NO_STEMS_MODEL = "NO_STEMS_MODEL";
inline constexpr std::string_view ALREADY_RUNNING = "a download is already in progress";
inline constexpr std::string_view CANCELLED = "download cancelled";

// "models/htdemucs_fp16weights.onnx" in the application data folder, or the shell's text when that
// folder cannot be resolved. Does not look at the disk.
base::Result<std::filesystem::path> stems_model_path(const AppHandle& app);

// True when an entry of any kind exists at stems_model_path (symbolic links followed); false when the
// folder cannot be resolved. Callable from any thread.
bool is_installed(const AppHandle& app);

// The payload of "model:progress": bytes of the network held so far (a resumed part included), and
// PROGRESS_TOTAL.
struct ProgressEvent {
  std::uint64_t received = 0;
  std::uint64_t total = PROGRESS_TOTAL;
};
nlohmann::ordered_json to_json(const ProgressEvent& event);

// Set to stop a running download; shared by the slot and the download's task.
using CancelFlag = std::atomic<bool>;

// The download's knobs. The defaults are the product's; tests point them at a local server.
struct DownloadOptions {
  std::string base_url{MODEL_BASE_URL};
  // A connection that delivers nothing for this long ends the attempt.
  std::chrono::milliseconds stall_limit{60000};
};

// One download attempt: streams "{base_url}/htdemucs_fp16weights.onnx" into the ".onnx.part" file
// next to the final one, asking only for the missing rest when part of it is held (a 206 answer is
// appended, a 200 answer starts over), emits "model:progress" at most every 200 ms and once at the
// end with PROGRESS_TOTAL, and gives the file its final name by a rename. The partial file is never
// deleted. Succeeds at once when the final file exists. Fails with the texts "download failed: …",
// "download interrupted: …", CANCELLED, or the operating system's text. Ends within about a second
// of `cancel` being set, data or not. Callable from any thread.
base::Status download(AppHandle& app, const CancelFlag& cancel, const DownloadOptions& options = {});

// The state's record of the running download: its cancel flag, or nothing when none runs.
class DownloadSlot {
 public:
  // Stores and returns a fresh flag; null when a download already runs.
  std::shared_ptr<CancelFlag> begin();
  // Sets the running download's flag, if any.
  void cancel();
  // Back to idle.
  void end();

 private:
  std::mutex mutex_;
  std::shared_ptr<CancelFlag> flag_;  // guarded by mutex_
};

// The command `stems_model_info`: {installed, sizeMb}.
nlohmann::ordered_json stems_model_info(const AppHandle& app);

// The command `download_stems_model`: fails with ALREADY_RUNNING while a download runs; otherwise
// records "model_download" and starts the download on `pool`, returning at once. The task empties the
// slot before it emits "model:done" {} or "model:error" {message}, so the interface may start again
// on either event. `slot` and `pool` must outlive the task (they live in the application's state).
base::Status download_stems_model(std::shared_ptr<AppHandle> app, DownloadSlot& slot,
                                  const telemetry::Telemetry& telemetry, Pool& pool,
                                  DownloadOptions options = {});

// The command `cancel_download`: never fails, does nothing when no download runs.
void cancel_download(DownloadSlot& slot);

}  // namespace app::models
