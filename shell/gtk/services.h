// The shell's plugins on GTK: the native open and save dialogs and the URL opener.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <optional>
#include <string>

#include "shell/bridge.h"
#include "shell/dialog_script.h"

namespace shell::gtk {

// Open and save dialogs (GtkFileChooserNative), or the test seam's answers when BRELLIN_TEST_DIALOGS
// is set. Main thread only.
class Dialogs {
 public:
  Dialogs() : script_(DialogScript::from_env()) {}
  void open(GtkWindow* parent, const OpenRequest& request, Done done);
  void save(GtkWindow* parent, const SaveRequest& request, Done done);

 private:
  std::optional<DialogScript> script_;
};

inline constexpr const char* OPENED_URLS_ENV = "BRELLIN_TEST_OPENED_URLS";

// The URL opener: the maker's site and below, handed to the default browser. When
// BRELLIN_TEST_OPENED_URLS names a file, an allowed address is appended to it as one line instead of
// being opened (the tests' way to see what would have opened).
class UrlOpener {
 public:
  explicit UrlOpener(std::string site_origin) : site_(std::move(site_origin)) {}
  std::expected<void, std::string> open(const std::string& url) const;

 private:
  std::string site_;
};

}  // namespace shell::gtk
