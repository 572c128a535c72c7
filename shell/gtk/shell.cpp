#include "shell/gtk/shell.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>

#include "base/random.h"
#include "base/version.h"
#include "shell/identity.h"
#include "shell/media_scope.h"
#include "shell/policy.h"

extern const unsigned char BRELLIN_ICON_PNG[];
extern const std::size_t BRELLIN_ICON_PNG_size;

namespace shell::gtk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

inline constexpr std::string_view NOT_THIS_PAGE = "the bridge is not available to this page";
inline constexpr std::string_view STILL_STARTING = "the application is still starting";
inline constexpr std::string_view NO_RANDOM_SOURCE =
    "no random source (getrandom and /dev/urandom both failed): starting without the media server";
// The media token and the bridge's key.
constexpr std::size_t SECRET_BYTES = 16;

// Runs `task` on the GTK main thread: at once when called there, else queued to the main loop.
void on_main_thread(std::function<void()> task) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkPixbuf* icon() {
  static GdkPixbuf* pixbuf = [] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* out = nullptr;
    if (loader && gdk_pixbuf_loader_write(loader, BRELLIN_ICON_PNG, BRELLIN_ICON_PNG_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      out = gdk_pixbuf_loader_get_pixbuf(loader);
      if (out) g_object_ref(out);
    }
    if (loader) g_object_unref(loader);
    return out;
  }();
  return pixbuf;
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another application (a drag that starts inside the page is the page's own).
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

ordered_json dropped_paths(GtkSelectionData* selection) {
  ordered_json paths = ordered_json::array();
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.push_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

// The page's number for a call it waits on in order with the events: a whole number in the message's
// member "call".
std::optional<std::uint64_t> call_number(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* member = jsc_value_object_get_property(message, "call");
  std::optional<std::uint64_t> out;
  if (jsc_value_is_number(member)) {
    const double n = jsc_value_to_double(member);
    if (n >= 0 && n <= 9007199254740991.0 && n == static_cast<double>(static_cast<std::uint64_t>(n)))
      out = static_cast<std::uint64_t>(n);
  }
  g_object_unref(member);
  return out;
}

ordered_json drag_event(std::string_view kind, ordered_json paths = ordered_json::array()) {
  return {{"kind", kind}, {"paths", std::move(paths)}};
}

// The road from the page to the bridge. The handler lives in the script world BRIDGE_WORLD, which no
// script of any page can enter, and only the top frame's document gets the two scripts below: the
// page's door in the page's own world, and the relay in the bridge's world, which holds the run's key.
// The two worlds share only the DOM, so a message crosses as a DOM event on the top frame's document,
// as JSON text. A frame below the top one has neither script nor handler, and a frame of another
// origin cannot reach the top frame's document.
constexpr std::string_view POST_EVENT = "brellin-bridge-post";
constexpr std::string_view ANSWER_EVENT = "brellin-bridge-answer";

// window.__BRELLIN__.post(message) resolves with the handler's reply text. A message no relay takes
// (this document has none) gets the bridge's refusal, as the native side words it.
constexpr const char* PAGE_DOOR = R"JS(
const shell = (window.__BRELLIN__ = Object.assign(window.__BRELLIN__ || {}, { mediaBase: MEDIA_BASE }));
const waiting = new Map();
let last = 0;
document.addEventListener(ANSWER_EVENT, (event) => {
  if (typeof event.detail !== 'string') return;
  const [id, reply, failure] = JSON.parse(event.detail);
  const settle = waiting.get(id);
  waiting.delete(id);
  settle?.(reply, failure);
});
shell.post = (message) =>
  new Promise((resolve, reject) => {
    const id = ++last;
    const detail = JSON.stringify([id, message ?? null]);
    waiting.set(id, (reply, failure) => (failure === undefined ? resolve(reply) : reject(new Error(failure))));
    if (document.dispatchEvent(new CustomEvent(POST_EVENT, { detail, cancelable: true }))) {
      waiting.delete(id);
      resolve(REFUSED);
    }
  });
)JS";

// Takes each message off the document (cancelling the event tells the door it was taken) and posts
// it with the run's key, which no page script can read.
constexpr const char* RELAY = R"JS(
const answer = (...outcome) =>
  document.dispatchEvent(new CustomEvent(ANSWER_EVENT, { detail: JSON.stringify(outcome) }));
document.addEventListener(POST_EVENT, (event) => {
  if (typeof event.detail !== 'string') return;
  const [id, message] = JSON.parse(event.detail);
  event.preventDefault();
  window.webkit.messageHandlers[HANDLER].postMessage({ key: KEY, message }).then(
    (reply) => answer(id, reply),
    (error) => answer(id, null, String(error?.message ?? error)),
  );
});
)JS";

// `body` run once, with the given constants defined before it and nothing left behind but what it
// attaches to the page.
std::string script_with(std::initializer_list<std::pair<std::string_view, json>> constants,
                        const char* body) {
  std::string out = "(() => {";
  for (const auto& [name, value] : constants)
    out += "const " + std::string(name) + " = " + value.dump() + ";";
  return out + body + "})();";
}

// The page's message out of the relay's envelope {key, message}, when the key is this run's; a new
// reference, or null for a message that did not come through the top frame's relay (or when the run
// has no key).
JSCValue* relayed_message(JSCValue* envelope, const std::optional<std::string>& key) {
  if (!key || !jsc_value_is_object(envelope)) return nullptr;
  JSCValue* given = jsc_value_object_get_property(envelope, "key");
  bool matches = false;
  if (jsc_value_is_string(given)) {
    gchar* text = jsc_value_to_string(given);
    matches = text && *key == text;
    g_free(text);
  }
  g_object_unref(given);
  return matches ? jsc_value_object_get_property(envelope, "message") : nullptr;
}

// Resolves with the moment (milliseconds since the epoch) the mounted page reached the screen: once
// the interface has put its elements into #app, the second animation frame after that comes after the
// first frame that shows them.
constexpr const char* FIRST_PAINT_PROBE = R"JS(
return await new Promise((resolve) => {
  const check = () => {
    if (document.getElementById('app')?.childElementCount > 0)
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(Date.now())));
    else setTimeout(check, 2);
  };
  check();
});
)JS";

}  // namespace

struct ShellCallbacks {
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Shell*>(data)->serve_asset(request);
  }

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(manager), "brellin-view"));
    static_cast<Shell*>(data)->handle_message(view, value, reply);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_page_of(uri, self->page_origin())) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->trace("page-loaded");
    if (!self->options_.trace || self->painted_) return;
    webkit_web_view_call_async_javascript_function(
        view, FIRST_PAINT_PROBE, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Shell*>(data);
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) {
            self->painted_ = true;
            if (jsc_value_is_number(value))
              append_trace(self->options_.trace, "first-paint",
                           static_cast<std::int64_t>(jsc_value_to_double(value)));
            g_object_unref(value);
          }
        },
        self);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(PRODUCT_NAME).c_str());
    guint64 parts[3] = {0, 0, 0};
    gchar** numbers = g_strsplit(std::string(base::VERSION).c_str(), ".", 3);
    for (int i = 0; i < 3 && numbers[i]; ++i) parts[i] = g_ascii_strtoull(numbers[i], nullptr, 10);
    g_strfreev(numbers);
    webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // One window: the session drives the window "main", created for it.
    if (self->view_) return nullptr;
    return self->create_main_window(true);
  }

  // File drags from other applications become "window:drag" events; WebKit never sees them, so it
  // cannot navigate to a dropped file.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!is_outside_file_drag(context)) return FALSE;
    self->cancel_pending_leave();
    if (!self->drag_known_) {
      // "enter" goes out once the paths arrive.
      self->drag_known_ = true;
      gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else {
      self->emit(std::string(DRAG_EVENT), drag_event("over"));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!self->drag_known_ || self->dropping_) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK announces a leave right before every drop: only a leave that no drop follows is one.
    self->cancel_pending_leave();
    self->pending_leave_ = g_timeout_add(
        60,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          self->pending_leave_ = 0;
          self->drag_known_ = false;
          self->emit(std::string(DRAG_EVENT), drag_event("leave"));
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!is_outside_file_drag(context)) return FALSE;
    self->cancel_pending_leave();
    self->dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!is_outside_file_drag(context) || (!self->drag_known_ && !self->dropping_)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (self->dropping_) {
      self->dropping_ = false;
      self->drag_known_ = false;
      self->emit(std::string(DRAG_EVENT), drag_event("drop", dropped_paths(selection)));
      gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
      self->emit(std::string(DRAG_EVENT), drag_event("enter", dropped_paths(selection)));
    }
  }
};

Shell::Shell(ShellOptions options, const AssetTable& assets,
             std::expected<std::filesystem::path, std::string> data_dir)
    : options_(std::move(options)),
      assets_(assets),
      data_dir_(std::move(data_dir)),
      opener_(options_.maker_site) {}

std::string Shell::page_origin() const { return std::string(options_.dev_server ? DEV_ORIGIN : APP_ORIGIN); }

void Shell::start() {
  if (GdkPixbuf* pixbuf = icon()) gtk_window_set_default_icon(pixbuf);

  std::optional<std::filesystem::path> scope;
  if (data_dir_) scope = *data_dir_ / "output";
  // The token is all that keeps other programs on this machine from the output folder: without the
  // system's random source there is no media server, and the players stay silent.
  if (const auto token = base::random_token(SECRET_BYTES); !token) {
    std::fprintf(stderr, "%s\n", std::string(NO_RANDOM_SOURCE).c_str());
  } else if (auto server = MediaServer::start(scope, *token)) {
    media_ = std::move(*server);
  } else {
    std::fprintf(stderr, "%s\n", server.error().c_str());
  }
  csp_ = content_security_policy(media_origin(media_ ? media_->port() : 0), assets_.index_hashes);

  // Nothing of the page is kept between runs: no cookies, caches or storage on disk.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, std::string(APP_SCHEME).c_str(),
                                         &ShellCallbacks::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&ShellCallbacks::on_automation_started),
                     this);
  } else {
    create_main_window(false);
  }
}

WebKitWebView* Shell::create_main_window(bool for_automation) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string world(BRIDGE_WORLD);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(MESSAGE_HANDLER).c_str(), world.c_str());
  g_signal_connect(manager, ("script-message-with-reply-received::" + std::string(MESSAGE_HANDLER)).c_str(),
                   G_CALLBACK(&ShellCallbacks::on_message), this);
  // Both run before the page's own script, in the top frame only; injected by the view, so the page's
  // policy does not apply.
  // Without a key from the system's random source, nothing is taken for the relay's: the bridge refuses
  // every message.
  bridge_key_ = base::random_token(SECRET_BYTES);
  const std::string door = script_with({{"MEDIA_BASE", media_ ? media_->base_url() : std::string()},
                                        {"POST_EVENT", POST_EVENT},
                                        {"ANSWER_EVENT", ANSWER_EVENT},
                                        {"REFUSED", error_answer(NOT_THIS_PAGE)}},
                                       PAGE_DOOR);
  const std::string relay = script_with({{"HANDLER", MESSAGE_HANDLER},
                                         {"KEY", bridge_key_.value_or("")},
                                         {"POST_EVENT", POST_EVENT},
                                         {"ANSWER_EVENT", ANSWER_EVENT}},
                                        RELAY);
  for (WebKitUserScript* script :
       {webkit_user_script_new(door.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr,
                                         nullptr)}) {
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", options_.dev_server ? TRUE : FALSE,
                                        "javascript-can-open-windows-automatically", FALSE,
                                        "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // The players start from the page's script (after a job, or from a test) as well as from clicks.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, "settings", settings,
      "website-policies", policies, "is-controlled-by-automation", for_automation ? TRUE : FALSE, nullptr));
  g_object_set_data(G_OBJECT(manager), "brellin-view", view);
  g_object_unref(manager);
  g_object_unref(settings);
  g_object_unref(policies);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&ShellCallbacks::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&ShellCallbacks::on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&ShellCallbacks::on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(&ShellCallbacks::on_view_close), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(&ShellCallbacks::on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&ShellCallbacks::on_drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&ShellCallbacks::on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&ShellCallbacks::on_drag_data), this);
  // The web process starts on the load: begin it before the window is built and shown.
  webkit_web_view_load_uri(
      view, options_.dev_server ? (std::string(DEV_ORIGIN) + "/").c_str() : std::string(APP_ENTRY).c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(MAIN_WINDOW_LABEL).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(PRODUCT_NAME).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // The view's size request is what GTK itself enforces; the hints tell the window manager.
  gtk_widget_set_size_request(GTK_WIDGET(view), WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = WINDOW_MIN_WIDTH;
  hints.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* pixbuf = icon()) gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(&ShellCallbacks::on_window_destroy), this);

  window_ = GTK_WINDOW(window);
  view_ = view;
  gtk_widget_show_all(window);
  trace("window");
  return view;
}

void Shell::cancel_pending_leave() {
  if (pending_leave_) g_source_remove(pending_leave_);
  pending_leave_ = 0;
}

void Shell::register_state(app::CommandContext context) { commands_ = std::move(context); }

void Shell::present_main() {
  trace("second-instance");
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void append_trace(const std::optional<std::filesystem::path>& file, std::string_view what,
                  std::optional<std::int64_t> at_ms) {
  if (!file) return;
  std::ofstream out(*file, std::ios::app);
  out << at_ms.value_or(g_get_real_time() / 1000) << ' ' << what << '\n';
}

void Shell::trace(const std::string& what) { append_trace(options_.trace, what); }

void Shell::emit(const std::string& event, const ordered_json& payload) {
  if (events_.push(event, payload)) schedule_drain();
}

void Shell::schedule_drain() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->drain_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Shell::drain_events() {
  const std::string script = events_.take_script();
  if (script.empty() || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const { return data_dir_; }

void Shell::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  guint status = SOUP_STATUS_OK;
  std::string body;
  std::string type = "text/plain; charset=utf-8";
  const Asset* asset = nullptr;
  if (uri && is_page_of(uri, APP_ORIGIN)) asset = find_asset(assets_, asset_path(path ? path : ""));
  if (!asset) {
    status = SOUP_STATUS_NOT_FOUND;
    body = "not found";
  } else if (auto bytes = decompress(*asset)) {
    body = std::move(*bytes);
    type = asset->content_type;
  } else {
    status = SOUP_STATUS_INTERNAL_SERVER_ERROR;
    body = bytes.error();
  }

  const auto size = static_cast<gint64>(body.size());
  GBytes* data = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void Shell::handle_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer is a string made in the context the message came from; both outlive an answer that
  // comes later from another thread.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer_now = [js, reply](std::string text) {
    on_main_thread([js, reply, text = std::move(text)] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  // A message is answered only when it comes from the application's page through the top frame's
  // relay, the one holder of the key.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  JSCValue* message = view != nullptr && view == view_ && uri != nullptr && is_page_of(uri, page_origin())
                          ? relayed_message(value, bridge_key_)
                          : nullptr;
  if (message == nullptr) return answer_now(error_answer(NOT_THIS_PAGE));
  const auto call = call_number(message);
  gchar* text = jsc_value_to_json(message, 0);
  const std::string json_text = text ? text : "";
  g_free(text);
  g_object_unref(message);

  // A message that carries a call number is answered in order with the events (the reply itself
  // is then empty); an answer given while the message is being handled goes ahead of the events
  // queued meanwhile, which are its command's doing (a job it queued may already have started).
  std::function<void(std::string)> answer = answer_now;
  auto handling = std::make_shared<std::atomic<bool>>(true);
  if (call) {
    answer_now(std::string());
    answer = [this, call = *call, mark = events_.mark(), handling](std::string text) {
      const auto at = handling->load() ? std::optional<std::uint64_t>(mark) : std::nullopt;
      if (events_.push_reply(call, text, at)) schedule_drain();
    };
  }
  if (!commands_) return answer(error_answer(STILL_STARTING));

  BridgeServices services;
  services.invoke = [this](const std::string& command, const json& args, Done done) {
    app::dispatch_command(*commands_, command, args,
                          [done = std::move(done)](app::CommandResult result) { done(std::move(result)); });
  };
  services.open = [this](const OpenRequest& request, Done done) {
    dialogs_.open(window_, request, std::move(done));
  };
  services.save = [this](const SaveRequest& request, Done done) {
    dialogs_.save(window_, request, std::move(done));
  };
  services.open_url = [this](const std::string& url) { return opener_.open(url); };
  shell::handle_message(json_text, services, answer);
  handling->store(false);
}

}  // namespace shell::gtk
