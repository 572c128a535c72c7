// What the user chose on the settings page, kept in "settings.json" in the application data folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/error.h"

namespace app {

// Every member is optional; the default has all four unset. The member order is the key order of
// every JSON form written.
struct Settings {
  std::optional<std::string> gpu;         // "off" keeps separation on the CPU; anything else allows the GPU
  std::optional<std::string> split_mode;  // JSON key "splitMode"; stored and returned only
  std::optional<bool> analytics;          // false turns telemetry off; unset counts as on
  std::optional<bool> check_updates;      // JSON key "checkUpdates"; stored and returned only

  bool operator==(const Settings&) const = default;
};

namespace settings {

inline constexpr std::string_view FILE_NAME = "settings.json";
// A settings file is about a hundred bytes; anything larger than this is not one and reads as unset.
inline constexpr std::size_t MAX_FILE_BYTES = 1 << 20;
inline constexpr std::string_view NO_CONFIG_DIR = "cannot resolve the app config directory";
// The start of the refusal of settings whose file would be larger than MAX_FILE_BYTES; the size
// follows: "settings too large to save: 2097230 bytes, at most 1048576".
inline constexpr std::string_view TOO_LARGE = "settings too large to save: ";

// "settings.json" in the application data folder; none when the folder cannot be resolved.
std::optional<std::filesystem::path> file(const AppHandle& app);

// The settings in the file. Never fails: a missing, unreadable or damaged file (wrong value type, a key
// given twice, text after the object), or anything but a regular file of at most MAX_FILE_BYTES (a
// pipe, a link to a device), gives the all-unset default without blocking. The file is not touched.
Settings load(const AppHandle& app);

// Writes the six-line pretty form, creating the folder as needed. The file is replaced atomically, so
// a failed save leaves the previous file intact. Fails with NO_CONFIG_DIR, with TOO_LARGE before
// anything is written when load would refuse the file, or with the operating system's text.
base::Status save(const AppHandle& app, const Settings& settings);

// Reads the JSON form: an object whose four known keys are each missing, null or of their type; other
// keys are ignored. None when a known key has another type or `value` is not an object. The dispatcher
// reads the `settings` argument of `set_settings` with this.
std::optional<Settings> from_json(const nlohmann::json& value);

// Reads a whole text strictly (see load); none when it does not hold exactly one valid settings object.
std::optional<Settings> parse(std::string_view text);

// The JSON form: all four keys in member order, null for unset members.
nlohmann::ordered_json to_json(const Settings& settings);

// The file's form: to_json indented by two spaces, six lines, no line break at the end.
std::string to_pretty_text(const Settings& settings);

// Whether separation may try the GPU: any `gpu` but "off" allows it, unset included.
bool use_gpu(const Settings& settings);

}  // namespace settings

// The command `get_settings`: the file read afresh on every call (never the cached copy), as compact
// JSON with all four keys.
nlohmann::ordered_json get_settings(const AppHandle& app);

}  // namespace app
