// The application's entry point: the single-instance guard, the application context built on a
// thread with an 8 MiB stack, the window "main", the set-up step, the event loop, and the end of the
// process right after telemetry has had its 400 ms.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "app/startup.h"
#include "base/error.h"
#include "shell/assets.h"
#include "shell/data_dir.h"
#include "shell/gtk/shell.h"
#include "shell/single_instance.h"

namespace {

constexpr std::size_t CONTEXT_STACK = 8388608;

// What the build fixed: the embedded page. An executable whose table lacks the page cannot start.
struct AppContext {
  const shell::AssetTable* assets = nullptr;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* context = static_cast<AppContext*>(arg);
  try {
    const auto& table = shell::embedded_assets();
    const shell::Asset* page = shell::find_asset(table, "/index.html");
    if (!page || !shell::decompress(*page)) throw std::runtime_error("no page");
    context->assets = &table;
  } catch (...) {
    context->failed = true;
  }
  return nullptr;
}

int exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  shell::gtk::ShellOptions options;
  options.maker_site = MAKER_SITE_URL_VALUE;
  options.dev_server = BRELLIN_DEV_SERVER_DEFAULT;
  // A second launch's arguments are not used; only these two flags mean anything to the first.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--dev") == 0) options.dev_server = true;
  }
  if (const char* trace = std::getenv("BRELLIN_TRACE"); trace && *trace) options.trace = trace;
  shell::gtk::append_trace(options.trace, "main");

  auto data_dir = shell::data_dir_from_env();

  // Single instance: a later launch hands over to the running one and ends, starting nothing else.
  // Only a process holding the data folder's lock (for the rest of its life) clears its output.
  const auto where = shell::rendezvous_for(data_dir ? data_dir->string() : std::string(),
                                           std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
  shell::Claim claim = shell::claim_instance(where);
  if (std::holds_alternative<shell::HandedOver>(claim)) return 0;
  if (auto* unguarded = std::get_if<shell::Unguarded>(&claim); unguarded && unguarded->other_running) {
    std::fprintf(stderr, "Tovarel Brellin is already running and did not answer: %s\n",
                 unguarded->reason.c_str());
    return 1;
  }

  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  if (const int rc = pthread_create(&thread, &attr, build_context, &context); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 base::os_error(rc).message().c_str());
    return exit_now(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (context.failed) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    return exit_now(101);
  }

  // The page needs no composited rendering, and starting GL for it (software GL under Xvfb) costs
  // several hundred milliseconds to the first paint and about 110 MiB. WebDriver's screenshots need
  // compositing, so an automated window keeps it. A value the user set wins.
  if (!options.automation) {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    ::setenv("GDK_GL", "disable", 0);
  }
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "error while running the application: cannot open display %s\n",
                 display ? display : "");
    return exit_now(101);
  }
  g_set_prgname("brellin");
  g_set_application_name("Tovarel Brellin");

  // Lives as long as the process: the worker and the commands hold it.
  auto shell = std::make_shared<shell::gtk::Shell>(options, *context.assets, data_dir);
  shell->start();
  static app::Services services = app::setup(shell, {.owns_data_folder = shell::owns_data_folder(claim)});
  shell->register_state(services.context());
  shell->trace("ready");

  static shell::Claim guard = std::move(claim);
  static std::shared_ptr<shell::gtk::Shell> running = shell;
  if (auto* primary = std::get_if<shell::PrimaryInstance>(&guard)) {
    g_unix_fd_add(
        primary->watch_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          for (auto shown = static_cast<shell::PrimaryInstance*>(data)->pump(); shown > 0; --shown)
            running->present_main();
          return G_SOURCE_CONTINUE;
        },
        primary);
  }
  // Ending by signal goes the same way as closing the window: telemetry gets its chance.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);

  gtk_main();

  shell->trace("exit");
  app::on_exit(*services.state);
  // The worker may be inside a job: no static destructors under it.
  return exit_now(0);
}
