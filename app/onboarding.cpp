#include "app/onboarding.h"

#include <unistd.h>

#include "app/fs_util.h"

namespace app::onboarding {

std::optional<std::filesystem::path> marker(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / MARKER_NAME;
}

bool onboarded(const AppHandle& app) {
  const auto path = marker(app);
  return !path || fs_util::exists(*path);
}

std::expected<void, std::string> set_onboarded(const AppHandle& app, bool on) {
  const auto path = marker(app);
  if (!path) return std::unexpected(std::string(NO_CONFIG_DIR));
  if (!on) {
    // Only the marker's absence matters; a missing marker or a folder in its place is no failure.
    ::unlink(path->c_str());
    return {};
  }
  if (auto made = fs_util::create_dir_all(path->parent_path()); !made) return made;
  return fs_util::replace_file(*path, "1");
}

}  // namespace app::onboarding
