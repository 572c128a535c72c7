#include "app/mcp_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/json_util.h"
#include "base/file.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/utf8.h"

namespace app::mcp_setup {

namespace {

constexpr std::string_view NO_CONFIG_FOLDER = "cannot locate Claude Desktop's config folder";
constexpr std::string_view SERVERS_KEY = "mcpServers";
constexpr std::string_view CONFIG_NAME = "claude_desktop_config.json";
// Far beyond any real configuration; a larger file is not read at all.
constexpr std::size_t MAX_CONFIG_BYTES = 16 << 20;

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

std::string not_touching(std::string_view why) {
  return std::string(CONFIG_NAME) + " " + std::string(why) + "; not touching it";
}

// The file's text, or why it is not read: only a regular file is, without blocking, and only up to
// MAX_CONFIG_BYTES. None when there is no file at all.
base::Result<std::optional<std::string>> config_text(const fs::path& path) {
  auto text = base::read_file(path, MAX_CONFIG_BYTES);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case base::ReadError::Kind::os:
      if (text.error().errnum == ENOENT) return std::nullopt;
      return base::fail("could not read " + std::string(CONFIG_NAME) + ": " +
                        base::os_error(text.error().errnum).message() + "; not touching it");
    case base::ReadError::Kind::not_regular:
      return base::fail(not_touching("is not a regular file"));
    case base::ReadError::Kind::too_large:
      return base::fail(not_touching("is larger than " + std::to_string(MAX_CONFIG_BYTES >> 20) + " MiB"));
  }
  return base::fail(not_touching("cannot be read"));
}

// The configuration as a value that writes back with every key and value as it was read, or the
// refusal's text: the file is the user's, and a rewrite must lose nothing of it.
base::Result<nlohmann::json> parse_for_rewrite(const std::string& text) {
  if (!base::is_utf8(text)) return base::fail(not_touching("is not valid JSON"));
  auto value = base::read_json(
      text, {.duplicate_keys_allowed = false, .exact_numbers = true, .max_depth = base::MAX_JSON_DEPTH});
  if (value) return std::move(*value);
  switch (value.error()) {
    case base::JsonProblem::invalid:
      break;
    case base::JsonProblem::too_deep:
      return base::fail(
          not_touching("is nested more than " + std::to_string(base::MAX_JSON_DEPTH) + " levels deep"));
    case base::JsonProblem::duplicate_key:
      return base::fail(not_touching("gives a key twice"));
    case base::JsonProblem::inexact_number:
      return base::fail(not_touching("holds a number that would change when written back"));
  }
  return base::fail(not_touching("is not valid JSON"));
}

// The configuration as Claude Desktop would read it (a key given twice keeps its last value), for
// looking only; none when it cannot be read or is not JSON within the nesting limit.
std::optional<nlohmann::json> parse_for_reading(const std::string& text) {
  if (!base::is_utf8(text)) return std::nullopt;
  auto value = base::read_json(text, {.duplicate_keys_allowed = true});
  if (!value) return std::nullopt;
  return std::move(*value);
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
  const auto text = config_text(*path);
  if (!text || !*text) return std::nullopt;
  return parse_for_reading(**text);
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

  // A file we cannot read, understand or write back whole may hold the user's other servers: never
  // write over it.
  const auto text = config_text(*path);
  if (!text) return std::unexpected(text.error());
  nlohmann::json config = nlohmann::json::object();
  if (*text) {
    auto parsed = parse_for_rewrite(**text);
    if (!parsed) return std::unexpected(parsed.error());
    config = std::move(*parsed);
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
  // Nothing readable holds our entry: there is nothing to remove.
  const auto text = config_text(*path);
  if (!text || !*text) return {};
  const auto seen = parse_for_reading(**text);
  if (!seen || !holds_entry(*seen)) return {};
  auto config = parse_for_rewrite(**text);
  if (!config) return std::unexpected(config.error());
  (*config)[std::string(SERVERS_KEY)].erase(std::string(ENTRY_NAME));
  return write_config(*path, *config);
}

}  // namespace app::mcp_setup
