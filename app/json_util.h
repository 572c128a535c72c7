// JSON helpers of the application's services. Texts from outside are read with base/json.h.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace app {

// The value, or null when it is absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace app
