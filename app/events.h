// The name of every event the backend pushes to the interface, and the one way to push one.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace app {

// The worker.
inline constexpr std::string_view EVENT_STATUS = "amt:status";
inline constexpr std::string_view EVENT_START = "amt:start";
inline constexpr std::string_view EVENT_JOB_PROGRESS = "amt:progress";
inline constexpr std::string_view EVENT_GPU = "amt:gpu";
inline constexpr std::string_view EVENT_RESULT = "amt:result";
inline constexpr std::string_view EVENT_STEMS_RESULT = "stems:result";

// The separation network's download.
inline constexpr std::string_view EVENT_MODEL_PROGRESS = "model:progress";
inline constexpr std::string_view EVENT_MODEL_DONE = "model:done";
inline constexpr std::string_view EVENT_MODEL_ERROR = "model:error";

inline void emit(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  app.emit(std::string(event), payload);
}

}  // namespace app
