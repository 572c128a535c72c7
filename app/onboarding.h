// The setup marker "onboarded": present once the user has finished the setup guide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/error.h"

namespace app::onboarding {

inline constexpr std::string_view MARKER_NAME = "onboarded";
inline constexpr std::string_view NO_CONFIG_DIR = "no config directory";

// "onboarded" in the application data folder; none when the folder cannot be resolved.
std::optional<std::filesystem::path> marker(const AppHandle& app);

// The command `onboarded`: true when any entry (file of any content, or folder) stands at the marker's
// path, following symbolic links; also true when the folder cannot be resolved, so that the setup guide
// never comes up for a folder we could not write anyway.
bool onboarded(const AppHandle& app);

// The command `set_onboarded`: `on` writes the marker (content "1", folder created as needed, replaced
// atomically); off deletes it and never fails. Fails with NO_CONFIG_DIR or the operating system's text.
base::Status set_onboarded(const AppHandle& app, bool on);

}  // namespace app::onboarding
