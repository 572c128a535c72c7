#include "app/startup.h"

#include <filesystem>
#include <system_error>

#include "app/amt.h"
#include "app/onboarding.h"
#include "app/settings.h"
#include "base/file.h"
#include "base/version.h"
#include "telemetry/telemetry.h"

namespace app {

namespace {

inline constexpr std::string_view APP_NAME = "brellin";

// Every file this program replaces in its data folder, so that what a killed save left is found.
constexpr std::string_view REPLACED_DATA_FILES[] = {settings::FILE_NAME, onboarding::MARKER_NAME,
                                                    telemetry::ID_FILE_NAME, telemetry::QUEUE_FILE_NAME};

}  // namespace

Services setup(std::shared_ptr<AppHandle> app, const SetupOptions& options) {
  const auto data = app->app_data_dir();
  // Before anything of this process writes there: the temporary files in the folder are then all
  // left by processes that were killed.
  if (data && options.owns_data_folder) {
    base::remove_stale_temporaries(*data, REPLACED_DATA_FILES);
    std::error_code ignored;
    std::filesystem::remove_all(*data / OUTPUT_FOLDER, ignored);
  }
  Settings settings = settings::load(*app);

  std::shared_ptr<const telemetry::Telemetry> telemetry;
  if (options.telemetry) {
    telemetry = std::make_shared<const telemetry::Telemetry>(
        telemetry::start(std::string(APP_NAME), std::string(base::VERSION),
                         data ? *data : std::filesystem::path(), settings.analytics.value_or(true)));
  } else {
    telemetry = std::make_shared<const telemetry::Telemetry>(std::make_shared<telemetry::Channel>(),
                                                             telemetry::Clock::now(), "0000000000000000");
  }
  telemetry->track("app_open");

  const bool use_gpu = settings::use_gpu(settings);
  Worker worker = spawn(app, telemetry, use_gpu);
  auto state = std::make_shared<AppState>(worker.sender, worker.status, worker.cancel_target, telemetry,
                                          std::move(settings));
  return {std::move(app), std::move(state), std::make_unique<Pool>(2), use_gpu};
}

void on_exit(const AppState& state) { state.telemetry->close(); }

}  // namespace app
