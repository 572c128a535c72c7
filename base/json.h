// Reading JSON that comes from outside the process: a client's line, the page's message, a file on
// disk, a server's answer. Every such text is checked event by event before any value is built, so
// that nothing recursive (copying, comparing, writing out) ever runs on a value nested deeper than
// MAX_JSON_DEPTH, and a text that is refused is never held as a value.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace base {

// Objects and arrays nested deeper than this are refused. Far past any real file or message; deep
// enough nesting would otherwise run the library's recursive operations out of stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Why a text was refused.
enum class JsonProblem {
  invalid,         // not one JSON value (white space around it allowed), or a byte-order mark first
  too_deep,        // objects and arrays nested deeper than the rules allow
  duplicate_key,   // a key given twice in one object
  inexact_number,  // a number that a double cannot hold, so that writing it back would change it
};

// What is accepted beyond well-formed JSON.
struct JsonRules {
  bool duplicate_keys_allowed = false;  // when allowed, the last value given for a key wins
  // Refuse every number whose decimal value differs from that of the double it becomes (a number
  // beyond 64-bit integers with more digits than a double holds, 0.1000000000000000000001).
  bool exact_numbers = false;
  bool byte_order_mark_allowed = false;
  std::size_t max_depth = MAX_JSON_DEPTH;  // never more than MAX_JSON_DEPTH
};

// JSON as the library reads it on its own (a key given twice keeps its last value, a byte-order mark
// is skipped), within MAX_JSON_DEPTH.
inline constexpr JsonRules LENIENT_JSON = {.duplicate_keys_allowed = true, .byte_order_mark_allowed = true};

// Follows `text` without building anything; the first rule it breaks, or none.
std::optional<JsonProblem> check_json(std::string_view text, const JsonRules& rules);

// Reads one JSON value under `rules`, as `Json` (nlohmann::json or nlohmann::ordered_json). Never
// throws.
template <class Json = nlohmann::json>
std::expected<Json, JsonProblem> read_json(std::string_view text, const JsonRules& rules = {}) {
  if (const auto problem = check_json(text, rules)) return std::unexpected(*problem);
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonProblem::invalid);
  return value;
}

// Reads one JSON value strictly: white space around it is allowed, anything else after it, a key given
// twice in any object, a byte-order mark, malformed text or too deep a nesting gives none.
inline std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  auto value = read_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace base
