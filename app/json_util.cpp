#include "app/json_util.h"

#include <vector>

namespace app {

namespace {

// Detects a key given twice in one object while nlohmann builds the value (it would keep the last).
class DuplicateKeyCheck {
 public:
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    const size_t level = static_cast<size_t>(depth);
    if (event == E::object_start) {
      if (keys_.size() <= level) keys_.resize(level + 1);
      keys_[level].clear();
    } else if (event == E::key) {
      // Keys are reported one level deeper than the object that holds them.
      auto& seen = keys_.at(level - 1);
      const std::string& key = parsed.get_ref<const std::string&>();
      for (const auto& k : seen) {
        if (k == key) *duplicate_ = true;
      }
      seen.push_back(key);
    }
    return true;
  }
  explicit DuplicateKeyCheck(bool* duplicate) : duplicate_(duplicate) {}

 private:
  std::vector<std::vector<std::string>> keys_;
  bool* duplicate_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // nlohmann skips a byte-order mark silently; JSON texts of ours never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool duplicate = false;
  nlohmann::json value =
      nlohmann::json::parse(text, DuplicateKeyCheck(&duplicate), /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace app
