// An application handle for tests: it records every emitted event and serves a chosen data folder
// (or fails to resolve one with a chosen text).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace testing_support {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingHandle : public app::AppHandle {
 public:
  explicit RecordingHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  // A handle whose application data folder cannot be resolved.
  static std::shared_ptr<RecordingHandle> unresolvable(std::string error) {
    auto handle = std::make_shared<RecordingHandle>(std::filesystem::path());
    handle->data_dir_error_ = std::move(error);
    return handle;
  }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({event, payload});
    }
    changed_.notify_all();
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (!data_dir_error_.empty()) return std::unexpected(data_dir_error_);
    return data_dir_;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `done` holds for the events so far; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // Waits for the n-th (1-based) event named `name`.
  bool wait_for(const std::string& name, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return wait_until(
        [&](const std::vector<RecordedEvent>& events) {
          std::size_t seen = 0;
          for (const auto& e : events) seen += e.name == name;
          return seen >= n;
        },
        timeout);
  }

 private:
  std::filesystem::path data_dir_;
  std::string data_dir_error_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;  // guarded by mutex_
};

}  // namespace testing_support
