// The narrow seam between the worker and commands on one side and the window shell on the other.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Pushes an event with a JSON payload to the interface. Callable from any thread.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // The per-user application data folder; fails with the shell's own text.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};

}  // namespace app
