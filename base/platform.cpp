#include "base/platform.h"

#include <cstdlib>

namespace base::platform {
namespace {

// An empty HOME would put files relative to whatever folder the program was started in.
std::optional<std::filesystem::path> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> claude_desktop_parent() {
#if defined(__APPLE__)
  if (auto h = home()) return *h / "Library" / "Application Support";
  return std::nullopt;
#else
  // The base directory rules: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
#endif
}

}  // namespace base::platform
