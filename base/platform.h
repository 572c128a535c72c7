// What differs between the platforms this program is built for, side by side and chosen by the
// build's target: the name the maker's web service knows the platform by, and where Claude Desktop
// keeps its configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace base::platform {

#if defined(__APPLE__)
inline constexpr std::string_view NAME = "macos";
#else
inline constexpr std::string_view NAME = "linux";
#endif

// The folder in which Claude Desktop keeps its folder "Claude": on macOS "Library/Application
// Support" in HOME; elsewhere XDG_CONFIG_HOME when it is an absolute path, else ".config" in HOME.
// None when the environment names no such place (HOME unset or empty).
std::optional<std::filesystem::path> claude_desktop_parent();

}  // namespace base::platform
