// An application handle for the command-line drivers: every event goes to standard output as one
// JSON line {"event": name, "payload": ...}, and callers can wait for events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace bench {

class PrintingHandle : public app::AppHandle {
 public:
  explicit PrintingHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    const nlohmann::ordered_json line = {{"event", event}, {"payload", payload}};
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    seen_.push_back({event, payload});
    changed_.notify_all();
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }

  // Waits until `done` holds for the events emitted so far.
  void wait_until(
      const std::function<bool(const std::vector<std::pair<std::string, nlohmann::ordered_json>>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done(seen_); });
  }

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> seen_;  // guarded by mutex_
};

}  // namespace bench
