/*
 * Downloads the stems network into the application data folder. `download` resolves the final
 * path, returns at once when it exists, and calls `fetch` at most twice. `fetch` streams one GET
 * into the ".onnx.part" file, asking for the rest from the part's current size, and emits
 * throttled progress. `DownloadSlot` holds a single cancel flag under a mutex, so only one
 * download runs at a time. `download_stems_model` takes the slot and runs `download` on the pool,
 * and `cancel_download` sets the flag that fetch's callbacks poll.
 */
#include "app/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/events.h"
#include "app/updates.h"
#include "base/file.h"
#include "net/http.h"

namespace app::models {

#ifndef MODEL_BASE_URL_VALUE
#error "MODEL_BASE_URL_VALUE is set by the build (app/CMakeLists.txt)"
#endif
const std::string_view MODEL_BASE_URL = MODEL_BASE_URL_VALUE;

namespace {

using Clock = std::chrono::steady_clock;
// Progress is emitted from the data callback only when this much time has passed since the last
// report, however many chunks arrive in between.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(200);
constexpr std::string_view PART_EXTENSION = "onnx.part";

// A missing part file gives 0, so the first attempt sends no Range header and starts from the
// beginning.
std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The wording is chosen by the status alone. For example, 404 gives "client error" and 503 gives
// "server error". It is only called for statuses from 400 to 599.
std::string status_error(long status, const std::string& url) {
  return std::string(status < 500 ? "HTTP status client error (" : "HTTP status server error (") +
         updates::status_text(status) + ") for url (" + url + ")";
}

// `retry_whole` comes only from a 416 answer to a request that carried a Range header.
enum class Attempt { done, retry_whole, failed };

// One GET of the network, appending to or restarting the partial file.
Attempt fetch(AppHandle& app, const CancelFlag& cancel, const DownloadOptions& options,
              const std::filesystem::path& part, std::uint64_t held, std::string& error) {
  const std::string url = options.base_url + "/" + std::string(MODEL_FILE_NAME);
  base::Fd file;
  std::uint64_t received = 0;
  // This is set in on_head, so the first interval is counted from the answer's head and not from
  // the request.
  Clock::time_point last_report;
  std::optional<std::string> failure;  // set by a callback that stops the transfer
  // A refused range is kept apart from `failure`, so that download can start over without `error`
  // ever being set.
  bool range_refused = false;

  net::StreamHandlers handlers;
  handlers.on_head = [&](const net::StreamHead& head) {
    // A 416 counts as a refused range only when a range was asked for. Without one (held == 0) it
    // falls through to the 4xx failure below.
    if (head.status == 416 && held > 0) {
      range_refused = true;
      return false;
    }
    if (head.status >= 400 && head.status <= 599) {
      failure = "download failed: " + status_error(head.status, url);
      return false;
    }
    // Only the whole file or the asked-for rest is a network: any other answer (204, a 3xx without
    // a Location) would otherwise become an "installed" model that breaks every stems job.
    if (head.status != 200 && head.status != 206) {
      failure = "download failed: unexpected HTTP status (" + updates::status_text(head.status) +
                ") for url (" + url + ")";
      return false;
    }
    // Only a 206 continues the part. A 200 to a range request carries the whole file, so the part
    // is truncated. O_APPEND is used without O_CREAT because a nonzero `held` came from stat-ing
    // the existing part.
    const bool resumed = held > 0 && head.status == 206;
    auto opened = base::Fd::open(part, O_WRONLY | (resumed ? O_APPEND : O_CREAT | O_TRUNC));
    if (!opened) {
      failure = opened.error().message();
      return false;
    }
    file = std::move(*opened);
    // Progress counts the bytes already held. For example, with 50 MiB held, a 206 answer starts
    // `received` at 50 MiB.
    received = resumed ? held : 0;
    last_report = Clock::now();
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // The flag is checked before each write, so nothing more reaches the part once a cancel is
    // seen.
    if (cancel.load(std::memory_order_relaxed)) {
      failure = std::string(CANCELLED);
      return false;
    }
    if (auto written = base::write_all(file.get(), chunk); !written) {
      failure = written.error().message();
      return false;
    }
    received += chunk.size();
    const auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report) >= PROGRESS_INTERVAL) {
      // The total is the fixed PROGRESS_TOTAL, not the server's length, so `received` may end
      // above or below it.
      emit(app, EVENT_MODEL_PROGRESS, to_json(ProgressEvent{received, PROGRESS_TOTAL}));
      last_report = now;
    }
    return true;
  };
  // Lets a cancel end the download while the connection is silent, not only at the next piece.
  handlers.keep_going = [&] { return !cancel.load(std::memory_order_relaxed); };

  net::StreamOptions stream_options;
  // The range is open-ended from the held size. For example, held = 1000 asks for "bytes=1000-".
  if (held > 0) stream_options.headers.emplace_back("Range", "bytes=" + std::to_string(held) + "-");
  stream_options.stall_limit = options.stall_limit;

  const net::StreamResult result = net::get_stream(url, handlers, stream_options);
  // This is checked first because returning false from on_head also ends the stream. The refusal
  // must win over whatever end that produced.
  if (range_refused) return Attempt::retry_whole;
  // A callback's own reason is reported in place of the generic end kind that stopping the
  // transfer caused.
  if (failure) {
    error = *failure;
    return Attempt::failed;
  }
  switch (result.end) {
    case net::StreamEnd::aborted:
      error = std::string(CANCELLED);
      return Attempt::failed;
    case net::StreamEnd::request_failed:
      error = "download failed: " + result.error;
      return Attempt::failed;
    case net::StreamEnd::body_failed:
      // A body failure seen after the flag was set is reported as the cancel, not as an
      // interruption.
      error = cancel.load(std::memory_order_relaxed) ? std::string(CANCELLED)
                                                     : "download interrupted: " + result.error;
      return Attempt::failed;
    case net::StreamEnd::complete:
      break;
  }
  // If a close error were ignored, the attempt would count as done and an incompletely written
  // part would be renamed as the installed network.
  if (auto closed = file.close(); !closed) {
    error = closed.error().message();
    return Attempt::failed;
  }
  return Attempt::done;
}

}  // namespace

base::Result<std::filesystem::path> stems_model_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return base::fail(dir.error());
  return *dir / MODELS_DIR / MODEL_FILE_NAME;
}

bool is_installed(const AppHandle& app) {
  const auto path = stems_model_path(app);
  return path && base::exists(*path);
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
  return {{"received", event.received}, {"total", event.total}};
}

base::Status download(AppHandle& app, const CancelFlag& cancel, const DownloadOptions& options) {
  const auto final_path = stems_model_path(app);
  if (!final_path) return std::unexpected(final_path.error());
  // Any existing entry counts as installed; its size is not checked.
  if (base::exists(*final_path)) return {};
  if (auto made = base::create_dir_all(final_path->parent_path()); !made) return made;
  // "htdemucs_fp16weights.onnx" becomes "htdemucs_fp16weights.onnx.part" in the same folder, so
  // the rename below stays within one folder.
  const std::filesystem::path part = std::filesystem::path(*final_path).replace_extension(PART_EXTENSION);

  std::string error;
  // The part's size on disk is the resume point; it is 0 when there is no part.
  Attempt attempt = fetch(app, cancel, options, part, size_of(part), error);
  // A server that refuses the range holds no more than we do: the partial file is as long as the
  // network or longer, yet was never renamed. Without starting over it could never be completed.
  if (attempt == Attempt::retry_whole) attempt = fetch(app, cancel, options, part, 0, error);
  // On any failure the part stays on disk, so the next call resumes from its size.
  if (attempt != Attempt::done) return base::fail(error);

  // The rename happens only after a complete attempt, so the final name never appears for a
  // partial file.
  if (::rename(part.c_str(), final_path->c_str()) != 0) return std::unexpected(base::os_error(errno));
  emit(app, EVENT_MODEL_PROGRESS, to_json(ProgressEvent{PROGRESS_TOTAL, PROGRESS_TOTAL}));
  return {};
}

std::shared_ptr<CancelFlag> DownloadSlot::begin() {
  std::lock_guard lock(mutex_);
  // A stored flag means a download is running. The null return lets the caller refuse without
  // starting a second one.
  if (flag_) return nullptr;
  flag_ = std::make_shared<CancelFlag>(false);
  return flag_;
}

void DownloadSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (flag_) flag_->store(true, std::memory_order_relaxed);
}

// The task keeps its own shared_ptr to the flag, so resetting here does not free the flag while
// `download` still reads it.
void DownloadSlot::end() {
  std::lock_guard lock(mutex_);
  flag_.reset();
}

nlohmann::ordered_json stems_model_info(const AppHandle& app) {
  return {{"installed", is_installed(app)}, {"sizeMb", MODEL_SIZE_MB}};
}

base::Status download_stems_model(std::shared_ptr<AppHandle> app, DownloadSlot& slot,
                                  const telemetry::Telemetry& telemetry, Pool& pool,
                                  DownloadOptions options) {
  // The slot is claimed before the task is queued, so two quick calls cannot both start a
  // download.
  auto flag = slot.begin();
  if (!flag) return base::fail(std::string(ALREADY_RUNNING));
  telemetry.track("model_download");
  // The shared_ptr keeps the handle alive for the task. `slot` is captured by reference, which is
  // why it must outlive the pool's task.
  pool.spawn([app = std::move(app), &slot, flag = std::move(flag), options = std::move(options)] {
    const auto result = download(*app, *flag, options);
    // If the slot were emptied after the emit, a restart triggered by the event could still get
    // ALREADY_RUNNING.
    slot.end();
    if (result) {
      emit(*app, EVENT_MODEL_DONE, nlohmann::ordered_json::object());
    } else {
      emit(*app, EVENT_MODEL_ERROR, {{"message", result.error().message()}});
    }
  });
  return {};
}

void cancel_download(DownloadSlot& slot) { slot.cancel(); }

}  // namespace app::models
