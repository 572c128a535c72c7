/*
 * Reads and writes the user's settings file. Reads go from `file` through the size-capped
 * `read_file`, then the strict `parse`, then `from_json`, and every failure falls back to the
 * all-unset default. `save` writes the same pretty form that `load` accepts, refusing any text
 * that load would reject for its size.
 */
#include "app/settings.h"

#include "app/json_util.h"
#include "base/file.h"
#include "base/json.h"

namespace app {

namespace settings {

namespace {

// This is the only `gpu` value that keeps separation on the CPU. The comparison is exact, so "Off"
// still allows the GPU.
constexpr std::string_view GPU_OFF = "off";

// Reads one optional member: missing and null are unset; any other type spoils the whole object.
template <class T>
bool read_member(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  // A missing or null key leaves `out` unset and counts as success.
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> file(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / FILE_NAME;
}

std::optional<Settings> from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings s;
  // The first member of the wrong type stops the checks, and the whole object reads as none.
  if (!read_member(value, "gpu", s.gpu) || !read_member(value, "splitMode", s.split_mode) ||
      !read_member(value, "analytics", s.analytics) || !read_member(value, "checkUpdates", s.check_updates)) {
    return std::nullopt;
  }
  return s;
}

std::optional<Settings> parse(std::string_view text) {
  // The strict reader makes a repeated key or trailing text give none.
  auto value = base::parse_json_strict(text);
  if (!value) return std::nullopt;
  return from_json(*value);
}

Settings load(const AppHandle& app) {
  const auto path = file(app);
  if (!path) return {};
  const auto text = base::read_file(*path, MAX_FILE_BYTES);
  // A failed read (missing, too large, not a regular file) gives the default, exactly like a
  // damaged file.
  if (!text) return {};
  return parse(*text).value_or(Settings{});
}

base::Status save(const AppHandle& app, const Settings& settings) {
  const auto path = file(app);
  if (!path) return base::fail(std::string(NO_CONFIG_DIR));
  // The size is checked on the exact text that would be written, so what is saved always fits
  // under load's limit.
  const std::string text = to_pretty_text(settings);
  // A file that load refuses would read back as all unset: keep the one that loads.
  if (text.size() > MAX_FILE_BYTES)
    return base::fail(std::string(TOO_LARGE) + std::to_string(text.size()) + " bytes, at most " +
                      std::to_string(MAX_FILE_BYTES));
  if (auto made = base::create_dir_all(path->parent_path()); !made) return made;
  return base::replace_file(*path, text);
}

nlohmann::ordered_json to_json(const Settings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gpu"] = or_null(settings.gpu);
  out["splitMode"] = or_null(settings.split_mode);
  out["analytics"] = or_null(settings.analytics);
  out["checkUpdates"] = or_null(settings.check_updates);
  return out;
}

std::string to_pretty_text(const Settings& settings) {
  return to_json(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An unset `gpu` compares unequal to "off", so it allows the GPU; only the exact text "off" gives
// false.
bool use_gpu(const Settings& settings) { return settings.gpu != GPU_OFF; }

}  // namespace settings

nlohmann::ordered_json get_settings(const AppHandle& app) { return settings::to_json(settings::load(app)); }

}  // namespace app
