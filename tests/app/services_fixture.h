// An application handle for the service tests: a real data folder, and the events it was given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace services_test {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingHandle : public app::AppHandle {
 public:
  // No folder means the shell cannot resolve it.
  explicit RecordingHandle(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    changed_.notify_all();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (!dir_) return std::unexpected(std::string("unknown path"));
    return *dir_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until an event of that name has been emitted; false on time-out.
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::optional<std::filesystem::path> dir_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace services_test
