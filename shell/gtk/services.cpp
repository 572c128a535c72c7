/*
 * Runs the GTK file dialogs and the URL opener for the bridge. open and save either answer at once
 * from the test script or build a GtkFileChooserNative. run_dialog parks the callback in a heap
 * Pending that on_response turns into JSON (null, a path, or an array of paths) and then deletes.
 * UrlOpener::open checks the address against the site policy, then either logs it to a test file
 * or launches the default handler.
 */
#include "shell/gtk/services.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "shell/policy.h"

namespace shell::gtk {

namespace {

using nlohmann::ordered_json;

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Letter case of extensions varies between systems: match both forms.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      // Example: extension mp3 yields the patterns *.mp3 and *.MP3. The uppercased copy is freed
      // at once.
      gchar* upper = g_ascii_strup(ext.c_str(), -1);
      gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

std::string take_path(GFile* file) {
  gchar* path = g_file_get_path(file);
  // A file without a local path becomes an empty string.
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

struct Pending {
  GtkFileChooserNative* dialog;
  bool multiple;
  Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owning the Pending here frees it once done has run.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Any response but accept, such as cancel or close, leaves the answer null.
  ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (pending->multiple) {
      answer = ordered_json::array();
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* it = files; it; it = it->next) answer.push_back(take_path(G_FILE(it->data)));
      g_slist_free_full(files, g_object_unref);
    } else {
      GFile* file = gtk_file_chooser_get_file(chooser);
      if (file) {
        answer = take_path(file);
        g_object_unref(file);
      }
    }
  }
  // The chooser's creation reference belongs to Pending and is dropped before done runs.
  g_object_unref(pending->dialog);
  pending->done(std::move(answer));
}

void run_dialog(GtkFileChooserNative* dialog, bool multiple, Done done) {
  auto* pending = new Pending{dialog, multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void Dialogs::open(GtkWindow* parent, const OpenRequest& request, Done done) {
  // With the test seam, done runs before open returns and no dialog is built.
  if (script_) return done(script_->next(to_json(request)));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
  if (!request.directory) add_filters(GTK_FILE_CHOOSER(dialog), request.filters);
  run_dialog(dialog, request.multiple, std::move(done));
}

void Dialogs::save(GtkWindow* parent, const SaveRequest& request, Done done) {
  if (script_) return done(script_->next(to_json(request)));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK asks before replacing an existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_path.empty()) {
    // A bare name is a suggestion for the name field; a path also chooses the folder.
    if (request.default_path.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, request.default_path.c_str());
    } else {
      // Example: /tmp/take.wav gives the folder /tmp and the name take.wav.
      gchar* folder = g_path_get_dirname(request.default_path.c_str());
      gchar* name = g_path_get_basename(request.default_path.c_str());
      gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    }
  }
  add_filters(chooser, request.filters);
  // A save always yields a single path.
  run_dialog(dialog, false, std::move(done));
}

std::expected<void, std::string> UrlOpener::open(const std::string& url) const {
  // The policy check comes first, so the test log only receives allowed addresses.
  if (!opener_allows(url, site_)) return std::unexpected("not allowed to open the address " + url);
  if (const char* log = std::getenv(OPENED_URLS_ENV); log && *log) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << url << '\n';
    // A failed write is reported. While the variable is set, the default handler is never
    // launched.
    if (!out) return std::unexpected(std::string("cannot record the opened address in ") + log);
    return {};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The fallback text covers a failure that left error unset.
    std::string text = error ? error->message : "no application opens this address";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace shell::gtk
