#include "app/onboarding.h"

#include <unistd.h>

#include "base/file.h"

namespace app::onboarding {

std::optional<std::filesystem::path> marker(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / MARKER_NAME;
}

bool onboarded(const AppHandle& app) {
  const auto path = marker(app);
  return !path || base::exists(*path);
}

base::Status set_onboarded(const AppHandle& app, bool on) {
  const auto path = marker(app);
  if (!path) return base::fail(std::string(NO_CONFIG_DIR));
  if (!on) {
    // Only the marker's absence matters; a missing marker or a folder in its place is no failure.
    ::unlink(path->c_str());
    return {};
  }
  if (auto made = base::create_dir_all(path->parent_path()); !made) return made;
  return base::replace_file(*path, "1");
}

}  // namespace app::onboarding
