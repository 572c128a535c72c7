// What the window shell knows about the application before anything runs: its names, its one window
// and the addresses the page lives at. Fixed at build time.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view PRODUCT_NAME = "Tovarel Brellin";
// Names the per-user data folder and the single-instance rendezvous.
inline constexpr std::string_view IDENTIFIER = "com.tovarel.brellin";
inline constexpr std::string_view TELEMETRY_APP_NAME = "brellin";

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr int WINDOW_WIDTH = 1020;
inline constexpr int WINDOW_HEIGHT = 720;
inline constexpr int WINDOW_MIN_WIDTH = 720;
inline constexpr int WINDOW_MIN_HEIGHT = 520;

// The embedded page is served from this scheme and host: its origin is what 'self' means in the policy.
inline constexpr std::string_view APP_SCHEME = "brellin";
inline constexpr std::string_view APP_ORIGIN = "brellin://app";
inline constexpr std::string_view APP_ENTRY = "brellin://app/index.html";
// During development the page comes from the front end's development server instead.
inline constexpr std::string_view DEV_ORIGIN = "http://localhost:1428";

// The bridge's message handler, window.webkit.messageHandlers.brellin, exists only in the script world
// BRIDGE_WORLD, which no script of a page can enter; the page reaches it through window.__BRELLIN__.post,
// which the shell defines in the top frame only.
inline constexpr std::string_view MESSAGE_HANDLER = "brellin";
inline constexpr std::string_view BRIDGE_WORLD = "brellin-bridge";
// The event the shell emits for file drags over the window.
inline constexpr std::string_view DRAG_EVENT = "window:drag";

}  // namespace shell
