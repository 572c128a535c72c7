/*
 * Builds the per-user data folder path from XDG_DATA_HOME, else from HOME, taking each only when
 * it is absolute; it only joins strings and never looks at the disk.
 */
#include "shell/data_dir.h"

#include <cstdlib>

#include "shell/identity.h"

namespace shell {

namespace {

// Null means unset. Empty or relative values fail, since only a leading slash passes.
bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_dir(const char* xdg_data_home,
                                                                   const char* home) {
  if (absolute(xdg_data_home)) return std::filesystem::path(xdg_data_home) / IDENTIFIER;
  if (absolute(home)) return std::filesystem::path(home) / ".local" / "share" / IDENTIFIER;
  return std::unexpected(std::string(NO_DATA_DIR));
}

std::expected<std::filesystem::path, std::string> data_dir_from_env() {
  return resolve_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace shell
