#include "base/json.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace base {

namespace {

// The exact value of a JSON number text: its significant digits and the power of ten of the last one.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long long exponent = 0;
  bool operator==(const Decimal&) const = default;
};

std::optional<Decimal> decimal_value(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') d.negative = true, ++i;
  long long fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!(d.digits.empty() && c == '0')) d.digits += c;
      if (in_fraction) ++fraction_digits;
    } else {
      break;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9' || exponent > 1'000'000'000) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;  // "null" for a value that is not finite, say
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back(), ++exponent;
  d.exponent = exponent - fraction_digits;
  if (d.digits.empty()) return Decimal{};  // zero, whatever its sign
  return d;
}

// Follows a JSON text event by event, without building it, and stops at the first thing `rules`
// refuse, so that a hostile text is turned away before any deep value exists.
class JsonCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonCheck(const JsonRules& rules) : rules_(rules) {}
  std::optional<JsonProblem> problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // Integers beyond 64 bits and every number with a fraction or an exponent arrive here, with their text.
  bool number_float(number_float_t value, const string_t& text) override {
    if (!rules_.exact_numbers) return true;
    const auto read = decimal_value(text);
    if (read && read == decimal_value(nlohmann::json(value).dump())) return true;
    return refuse(JsonProblem::inexact_number);
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& name) override {
    if (rules_.duplicate_keys_allowed || keys_.back().insert(name).second) return true;
    return refuse(JsonProblem::duplicate_key);
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse(JsonProblem::invalid);
  }

 private:
  bool refuse(JsonProblem p) {
    if (!problem) problem = p;
    return false;
  }
  bool open(bool object) {
    if (++depth_ > rules_.max_depth) return refuse(JsonProblem::too_deep);
    if (object) keys_.emplace_back();
    objects_.push_back(object);
    return true;
  }
  bool close() {
    --depth_;
    if (objects_.back()) keys_.pop_back();
    objects_.pop_back();
    return true;
  }

  const JsonRules& rules_;
  std::size_t depth_ = 0;
  std::vector<bool> objects_;                // per open value: whether it is an object
  std::vector<std::set<std::string>> keys_;  // the keys seen in each open object
};

}  // namespace

std::optional<JsonProblem> check_json(std::string_view text, const JsonRules& rules) {
  // nlohmann skips a byte-order mark silently; JSON texts of ours never carry one.
  if (!rules.byte_order_mark_allowed && text.starts_with("\xEF\xBB\xBF")) return JsonProblem::invalid;
  JsonRules bounded = rules;
  bounded.max_depth = std::min(rules.max_depth, MAX_JSON_DEPTH);
  JsonCheck check(bounded);
  if (nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  return check.problem.value_or(JsonProblem::invalid);
}

}  // namespace base
