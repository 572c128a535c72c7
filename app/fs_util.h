// File and JSON helpers of the application's services: creating folders and replacing files with the
// operating system's error texts, and the strict JSON reading used for files we own.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app::fs_util {

namespace fs = std::filesystem;

// The text every command shows for a failed system call: its description + " (os error N)".
std::string os_error_text(int errnum);

// Creates `dir` and any missing parents. An existing folder is success; anything else in the way fails
// with the operating system's text (e.g. "File exists (os error 17)").
std::expected<void, std::string> create_dir_all(const fs::path& dir);

// Replaces the file at `path` with `bytes` atomically: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over `path`. A crash or a full disk
// therefore leaves either the old or the new content, never a truncated file. When `path` is a symbolic
// link, the file it points to is replaced and the link stays. An existing file keeps its permission
// bits. The folder is not created. Failures give the operating system's text.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes);

// The whole content of a file, or the errno of the failure.
std::expected<std::string, int> read_file(const fs::path& path);

// True when an entry exists at `path`, following symbolic links (a dangling link counts as absent).
bool exists(const fs::path& path);

// The bytes of a path read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_text(const fs::path& path);

// `s` without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view s);

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Reads one JSON value strictly: white space around it is allowed, anything else after it, a key given
// twice in any object, a byte-order mark or malformed text gives none. Never throws.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace app::fs_util
