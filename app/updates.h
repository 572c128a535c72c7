// The update check against the maker's web service, the version reader it compares with, and opening
// the update page in the user's browser.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace app::updates {

// TOVAREL_API_BASE when set, used exactly as given (even empty); else telemetry::DEFAULT_API_BASE. The
// same rule as telemetry's uploads (it is theirs). Callable from any thread.
std::string api_base();

// (major, minor, patch).
using Version = std::array<std::uint64_t, 3>;

// Reads "1.2.3": white space around the whole text is allowed, each of exactly three parts is an
// unsigned 64-bit decimal with at most one leading "+". Anything else ("v1.2.3", "1.2", "1.2.3-beta",
// "1..3", "1. 2.3") gives none.
std::optional<Version> semver(std::string_view text);

// What `check_updates` answers: the manifest's texts and the two comparisons with the running version.
struct UpdateInfo {
  std::optional<std::string> latest;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool update_available = false;  // the running version is below `latest`
  bool update_required = false;   // the running version is below the manifest's `minSupported`
};

// {latest, url, notes, updateAvailable, updateRequired} in that order, null for absent texts.
nlohmann::ordered_json to_json(const UpdateInfo& info);

// An HTTP status with its standard reason phrase: "404 Not Found".
std::string status_text(long status);

// The command `check_updates`: GET {api_base}/api/updates/brellin?platform={platform} ("linux" or
// "macos", base::platform::NAME) and compare the
// manifest with `running_version`. Fails with "could not reach {host}: …" (also when nothing answers
// within `timeout`), "update check failed ({status})" or "unexpected response from {host}: …", {host}
// always being telemetry::DEFAULT_API_BASE's host name. Callable from any thread; keeps nothing between
// calls.
base::Result<UpdateInfo> check_updates(std::string_view running_version,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Opens an address in the default browser: xdg-open run directly (no shell), the address as its one
// argument. Fails with the reason when it cannot be started or reports failure.
base::Status open_in_browser(const std::string& url);

// The command `open_update_url`: refuses anything not starting with exactly "https://" ("refusing to
// open a non-https url"); a failure of `opener` gives "could not open the browser: " and its text.
base::Status open_update_url(const std::string& url,
                             const std::function<base::Status(const std::string&)>& opener = open_in_browser);

}  // namespace app::updates
