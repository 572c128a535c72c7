// The window shell on GTK 3 + WebKitGTK 4.1: the window "main" with its web view, the custom scheme
// serving the embedded page, the page's bridge, events to the page, file drops, and the AppHandle the
// worker and the commands see. Everything here runs on the GTK main thread, except `emit` and
// `app_data_dir`, which any thread may call.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/commands.h"
#include "shell/assets.h"
#include "shell/events.h"
#include "shell/gtk/services.h"
#include "shell/media_server.h"

namespace shell::gtk {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window
  bool dev_server = false;  // load the page from the development server instead of the embedded files
  std::string maker_site;   // the URL opener's allowed origin
  std::optional<std::filesystem::path> trace;  // BRELLIN_TRACE: timestamped milestones, one per line
};

// Appends "<milliseconds since the epoch> <what>" to the trace file, when there is one; the moment
// is now unless given.
void append_trace(const std::optional<std::filesystem::path>& file, std::string_view what,
                  std::optional<std::int64_t> at_ms = std::nullopt);

class Shell : public app::AppHandle {
 public:
  Shell(ShellOptions options, const AssetTable& assets,
        std::expected<std::filesystem::path, std::string> data_dir);

  // Registers the scheme, starts the media server and, unless automation will ask for it, creates
  // the window "main", which begins loading the page.
  void start();
  // Makes the services the commands reach available to the bridge; until then it answers that the
  // application is still starting.
  void register_state(app::CommandContext context);
  // Shows the window "main" and gives it the keyboard focus (a second launch asked for it).
  void present_main();
  // Appends a timestamped line to the trace file, when there is one.
  void trace(const std::string& what);

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

 private:
  friend struct ShellCallbacks;

  WebKitWebView* create_main_window(bool for_automation);
  void handle_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_asset(WebKitURISchemeRequest* request);
  void schedule_drain();
  void drain_events();
  void cancel_pending_leave();
  std::string page_origin() const;

  ShellOptions options_;
  const AssetTable& assets_;
  const std::expected<std::filesystem::path, std::string> data_dir_;  // fixed for the run
  std::string csp_;
  // The run's proof that a message came from the top frame's relay; none without a random source.
  std::optional<std::string> bridge_key_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MediaServer> media_;  // none when it could not listen: the players then play nothing
  GtkWindow* window_ = nullptr;         // the window "main"; null until created
  WebKitWebView* view_ = nullptr;       // its web view
  std::optional<app::CommandContext> commands_;
  Dialogs dialogs_;
  UrlOpener opener_;
  EventQueue events_;  // its own mutex; drained on the main thread

  // File drags from outside the window (main thread only).
  bool drag_known_ = false;  // the current drag's paths have been asked for
  bool dropping_ = false;    // the drop's data is on its way
  guint pending_leave_ = 0;  // GTK sends "leave" just before "drop": the leave waits a moment
  bool painted_ = false;
};

}  // namespace shell::gtk
