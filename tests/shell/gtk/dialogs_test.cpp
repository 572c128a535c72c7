// The real native dialogs, once each, on an Xvfb display of this test's own: they open with the asked
// options, cancelling answers null, accepting answers the chosen path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "shell/gtk/services.h"
#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;

// Starts Xvfb on a display it picks itself, for the whole test program.
class XvfbDisplay : public ::testing::Environment {
 public:
  // Runs the real GTK file dialogs behind shell::gtk::Dialogs on a private Xvfb server and checks
  // the options they show and the answer they give when cancelled or accepted. The global
  // environment starts Xvfb once and reads back, through a pipe, the display number it chose. It
  // then points DISPLAY at that display and initialises GTK before any test runs, and TearDown
  // stops the server. Each test calls open or save, finds the visible chooser with open_chooser
  // and drives it with gtk_dialog_response. It then spins the main loop with spin_until until the
  // callback has stored its Outcome.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    // In the child, the pipe's write end becomes descriptor 3, where -displayfd makes Xvfb write
    // its display number. If exec fails, the child leaves with 127 and never runs the parent's
    // code.
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
               nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's write end closed, read sees end-of-file if Xvfb exits without writing.
    // number then stays empty and the assertion below fails.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::unsetenv(shell::DIALOGS_ENV);
    // These settings turn off the session bus, the accessibility bridge and portal dialogs and
    // remove shell::DIALOGS_ENV. The choosers then appear as toplevel GTK windows that
    // open_chooser can find.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Registered during static initialisation, so gtest runs SetUp before the first test and TearDown
// after the last.
const auto* const display = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

// Runs the main loop until `done` holds or about five seconds pass.
bool spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    while (gtk_events_pending()) gtk_main_iteration();
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  // found stays null if no visible file chooser appears before spin_until gives up.
  spin_until([&] {
    GList* windows = gtk_window_list_toplevels();
    // The list returned by gtk_window_list_toplevels is freed below, but the windows it points to
    // are not.
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_FILE_CHOOSER(w->data);
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = filters; f; f = f->next)
    names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(filters);
  return names;
}

TEST(RealDialogs, OpenDialogShowsItsOptionsAndCancelAnswersNull) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  shell::gtk::Dialogs dialogs;
  std::optional<shell::Outcome> answer;
  // Multiple selection on, folder choice off and two filters; the checks below read each of these
  // back from the live chooser.
  shell::OpenRequest request{true, false, {{"Audio", {"mp3", "wav"}}, {"All", {"*"}}}};
  dialogs.open(GTK_WINDOW(parent), request, [&](shell::Outcome o) { answer = std::move(o); });

  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr) << "no dialog opened";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Audio", "All"}));
  EXPECT_FALSE(answer.has_value());

  // Cancelling still answers, with an Outcome that holds null rather than an error.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE(answer->value().is_null());
  gtk_widget_destroy(parent);
}

TEST(RealDialogs, SaveDialogSuggestsTheNameAndAnswersTheChosenPath) {
  testing_support::TempDir dir;
  shell::gtk::Dialogs dialogs;
  std::optional<shell::Outcome> answer;
  // The request's first field is the name the save dialog suggests.
  dialogs.save(nullptr, {"song.mid", {{"MIDI", {"mid"}}}}, [&](shell::Outcome o) { answer = std::move(o); });
  GtkFileChooser* chooser = open_chooser();
  ASSERT_NE(chooser, nullptr) << "no dialog opened";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "song.mid");
  g_free(name);
  // Points the chooser at a temporary folder so the accepted path is known in advance as
  // dir/song.mid.
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  const fs::path chosen = dir / "song.mid";
  gtk_file_chooser_set_current_name(chooser, "song.mid");
  // The chooser reads the folder change back lazily: let it settle.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  spin_until([&] { return std::chrono::steady_clock::now() > settle; });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(answer->value(), chosen.string());
}

}  // namespace
