// Registration of the companion MCP server "brellin-mcp" in Claude Desktop's configuration file, and
// the configuration snippet for other MCP clients.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace app::mcp_setup {

namespace fs = std::filesystem;

inline constexpr std::string_view SERVER_EXE_NAME = "brellin-mcp";
inline constexpr std::string_view ENTRY_NAME = "tovarel-brellin";
inline constexpr std::string_view CLAUDE_DOWNLOAD_URL = "https://claude.ai/download";

// What the settings page shows about the registration (the reply of `mcp_info`).
struct McpInfo {
  std::optional<std::string> exe;      // the server executable's path as text, when it is there
  bool claude_installed = false;       // Claude Desktop's configuration folder exists
  bool claude_configured = false;      // the configuration holds our entry under "mcpServers"
  std::optional<std::string> snippet;  // the configuration snippet for `exe`
};

// {exe, claudeInstalled, claudeConfigured, snippet} in that order, null for absent members.
nlohmann::ordered_json to_json(const McpInfo& info);

// The folder of the running executable, where the server executable is shipped; none when the
// running executable's path cannot be found.
std::optional<fs::path> running_exe_dir();

// "brellin-mcp" in `exe_dir`, only when a regular file stands there (symbolic links followed).
std::optional<fs::path> exe_path(const std::optional<fs::path>& exe_dir = running_exe_dir());

// "Claude/claude_desktop_config.json" in the folder where Claude Desktop keeps it on this platform
// (base::platform::claude_desktop_parent); none when the environment names no such folder.
std::optional<fs::path> claude_config_path();

// The configuration file as JSON of any kind; none without a path, when the file cannot be read as
// UTF-8 text, or when it is not valid JSON.
std::optional<nlohmann::json> read_claude_config();

// {"mcpServers": {"tovarel-brellin": {"command": exe}}} with two-space indentation.
std::string snippet(const fs::path& exe);

// The command `mcp_info`. Never fails: missing pieces show as null or false.
McpInfo mcp_info(const std::optional<fs::path>& exe_dir = running_exe_dir());

// The command `mcp_add_claude`: sets our entry to {"command": exe} in Claude Desktop's configuration
// and writes it back with sorted keys and two-space indentation, replacing the file atomically; every
// other key and value is kept. A file that exists but cannot be read, is not valid JSON, is not an
// object, or whose "mcpServers" is not an object is left untouched and the command fails with a text
// saying so. The configuration folder is never created.
base::Status add_to_claude(const std::optional<fs::path>& exe_dir = running_exe_dir());

// The command `mcp_remove_claude`: removes our entry when present and writes the file back as
// add_to_claude does; writes nothing when the entry, the file or valid JSON is absent.
base::Status remove_from_claude();

}  // namespace app::mcp_setup
