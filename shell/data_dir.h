// The per-user application data folder: settings, markers, models, job output and telemetry files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view NO_DATA_DIR =
    "cannot resolve the application data folder: neither XDG_DATA_HOME nor HOME is an absolute path";

// "<XDG_DATA_HOME>/com.tovarel.brellin", else "<HOME>/.local/share/com.tovarel.brellin". Following the
// XDG rules, a relative XDG_DATA_HOME is ignored; a relative or empty HOME cannot anchor the folder.
// Null pointers stand for unset variables. Touches nothing on disk.
std::expected<std::filesystem::path, std::string> resolve_data_dir(const char* xdg_data_home,
                                                                   const char* home);

// The same, from this process's environment.
std::expected<std::filesystem::path, std::string> data_dir_from_env();

}  // namespace shell
