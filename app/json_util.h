// JSON helpers of the application's services: the form of an optional value, and the strict reading
// used for files we own and answers we expect.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace app {

// The value, or null when it is absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Reads one JSON value strictly: white space around it is allowed, anything else after it, a key given
// twice in any object, a byte-order mark or malformed text gives none. Never throws.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace app
