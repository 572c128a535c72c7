#include "app/models.h"

#include "app/fs_util.h"

namespace app::models {

std::expected<std::filesystem::path, std::string> stems_model_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / MODELS_DIR / MODEL_FILE_NAME;
}

bool is_installed(const AppHandle& app) {
  const auto path = stems_model_path(app);
  return path && fs_util::exists(*path);
}

}  // namespace app::models
