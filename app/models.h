// The separation network's file in the application data folder, and its download.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace app::models {

inline constexpr std::string_view MODELS_DIR = "models";
inline constexpr std::string_view MODEL_FILE_NAME = "htdemucs_fp16weights.onnx";

// "models/htdemucs_fp16weights.onnx" in the application data folder, or the shell's text when that
// folder cannot be resolved. Does not look at the disk.
std::expected<std::filesystem::path, std::string> stems_model_path(const AppHandle& app);

// True when an entry of any kind exists at stems_model_path (symbolic links followed); false when the
// folder cannot be resolved. Callable from any thread.
bool is_installed(const AppHandle& app);

}  // namespace app::models
