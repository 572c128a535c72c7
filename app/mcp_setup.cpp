#include "app/mcp_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/json_util.h"
#include "base/file.h"
#include "base/platform.h"
#include "base/utf8.h"

namespace app::mcp_setup {

namespace {

constexpr std::string_view NO_CONFIG_FOLDER = "cannot locate Claude Desktop's config folder";
constexpr std::string_view SERVERS_KEY = "mcpServers";

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string not_installed_text() {
  return "Claude Desktop does not seem to be installed (no Claude folder in Application Support). Install it "
         "from " +
         std::string(CLAUDE_DOWNLOAD_URL) + ", or use the config snippet with another MCP client.";
}

// Claude Desktop's file is read and written by a program we do not control; the key order and layout
// it had are not kept, but every key and value is.
base::Status write_config(const fs::path& path, const nlohmann::json& config) {
  return base::replace_file(path, config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool holds_entry(const nlohmann::json& config) {
  if (!config.is_object()) return false;
  const auto servers = config.find(SERVERS_KEY);
  return servers != config.end() && servers->is_object() && servers->contains(ENTRY_NAME);
}

std::optional<nlohmann::json> parse_config(const std::string& text) {
  if (!base::is_utf8(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::ordered_json to_json(const McpInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["exe"] = or_null(info.exe);
  out["claudeInstalled"] = info.claude_installed;
  out["claudeConfigured"] = info.claude_configured;
  out["snippet"] = or_null(info.snippet);
  return out;
}

std::optional<fs::path> running_exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> exe_path(const std::optional<fs::path>& exe_dir) {
  if (!exe_dir) return std::nullopt;
  fs::path path = *exe_dir / SERVER_EXE_NAME;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<fs::path> claude_config_path() {
  const auto parent = base::platform::claude_desktop_parent();
  if (!parent) return std::nullopt;
  return *parent / "Claude" / "claude_desktop_config.json";
}

std::optional<nlohmann::json> read_claude_config() {
  const auto path = claude_config_path();
  if (!path) return std::nullopt;
  const auto text = base::read_file(*path);
  if (!text) return std::nullopt;
  return parse_config(*text);
}

std::string snippet(const fs::path& exe) {
  nlohmann::ordered_json command = {{"command", base::path_to_text(exe)}};
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry[std::string(ENTRY_NAME)] = command;
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root[std::string(SERVERS_KEY)] = entry;
  return root.dump(2);
}

McpInfo mcp_info(const std::optional<fs::path>& exe_dir) {
  McpInfo info;
  const auto exe = exe_path(exe_dir);
  if (exe) {
    info.exe = base::path_to_text(*exe);
    info.snippet = snippet(*exe);
  }
  if (const auto config_path = claude_config_path())
    info.claude_installed = is_folder(config_path->parent_path());
  const auto config = read_claude_config();
  info.claude_configured = config && holds_entry(*config);
  return info;
}

base::Status add_to_claude(const std::optional<fs::path>& exe_dir) {
  const auto exe = exe_path(exe_dir);
  if (!exe)
    return base::fail(std::string("brellin-mcp was not found next to the app. Reinstalling fixes this."));
  const auto path = claude_config_path();
  if (!path) return base::fail(std::string(NO_CONFIG_FOLDER));
  if (!is_folder(path->parent_path())) return base::fail(not_installed_text());

  // A file we cannot read or understand may hold the user's other servers: never write over it.
  nlohmann::json config = nlohmann::json::object();
  if (auto text = base::read_file(*path)) {
    auto parsed = parse_config(*text);
    if (!parsed)
      return base::fail(std::string("claude_desktop_config.json is not valid JSON; not touching it"));
    config = std::move(*parsed);
  } else if (text.error() != ENOENT) {
    return base::fail("could not read claude_desktop_config.json: " + base::os_error(text.error()).message() +
                      "; not touching it");
  }
  if (!config.is_object()) {
    return base::fail(std::string("claude_desktop_config.json is not a JSON object; not touching it"));
  }
  if (!config.contains(SERVERS_KEY)) config[std::string(SERVERS_KEY)] = nlohmann::json::object();
  auto& servers = config[std::string(SERVERS_KEY)];
  if (!servers.is_object()) {
    return base::fail(std::string("the mcpServers entry in claude_desktop_config.json is not an object"));
  }
  servers[std::string(ENTRY_NAME)] = nlohmann::json{{"command", base::path_to_text(*exe)}};
  return write_config(*path, config);
}

base::Status remove_from_claude() {
  const auto path = claude_config_path();
  if (!path) return base::fail(std::string(NO_CONFIG_FOLDER));
  auto config = read_claude_config();
  if (!config || !holds_entry(*config)) return {};
  (*config)[std::string(SERVERS_KEY)].erase(std::string(ENTRY_NAME));
  return write_config(*path, *config);
}

}  // namespace app::mcp_setup
