// JSON helpers of the application's services: the form of an optional value, and the strict reading
// used for files we own and answers we expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace app {

// The value, or null when it is absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Why `read_json` refused a text.
enum class JsonProblem {
  invalid,         // not one JSON value (white space around it allowed), or a byte-order mark first
  too_deep,        // objects and arrays nested deeper than the rules allow
  duplicate_key,   // a key given twice in one object
  inexact_number,  // a number that a double cannot hold, so that writing it back would change it
};

// What `read_json` accepts beyond well-formed JSON.
struct JsonRules {
  bool duplicate_keys_allowed = false;
  // Refuse every number whose decimal value differs from that of the double it becomes (a number
  // beyond 64-bit integers with more digits than a double holds, 0.1000000000000000000001).
  bool exact_numbers = false;
  std::size_t max_depth = SIZE_MAX;
};

// Reads one JSON value under `rules`. The text is checked event by event before any value is built,
// so that too deep a text is refused without ever being held. Never throws.
std::expected<nlohmann::json, JsonProblem> read_json(std::string_view text, const JsonRules& rules);

// Reads one JSON value strictly: white space around it is allowed, anything else after it, a key given
// twice in any object, a byte-order mark or malformed text gives none. Never throws.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace app
