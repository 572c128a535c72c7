/*
 * Copies job output files to places the user chose. Every copy goes through copy_to, which wraps
 * base::copy_file and puts the destination in front of any error. export_file and export_sheet
 * record a telemetry event first. export_all first checks every destination name, recording and
 * copying nothing when one fails, then copies in order and stops at the first failure.
 */
#include "app/exports.h"

#include <filesystem>

#include "base/error.h"
#include "base/file.h"

namespace app::exports {
namespace {

namespace fs = std::filesystem;

// Only ASCII A-Z is folded, and the suffix must be given in lower case: "SONG.MID" matches ".mid".
bool ends_with_ascii_ci(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

base::Status copy_to(const std::string& src, const fs::path& dest) {
  if (auto copied = base::copy_file(src, dest); !copied)
    return base::fail("could not write " + dest.string() + ": " + copied.error().message());
  return {};
}

// A name that stays one file name when joined into a path: no separator and no NUL (which would end
// the path early), and neither empty nor a name of the folder itself or of its parent.
bool is_plain_name(const std::string& name) {
  // The two-character string_view includes the NUL; the literal alone would end at it and search
  // only for "/".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

base::Status copy_out(const std::string& src, const std::string& dest) {
  return copy_to(src, fs::path(dest));
}

base::Status export_file(const telemetry::Telemetry& telemetry, const std::string& src,
                         const std::string& dest) {
  if (ends_with_ascii_ci(src, ".mid"))
    telemetry.track("export_midi");
  else if (ends_with_ascii_ci(src, ".wav"))
    telemetry.track("export_stems");
  return copy_out(src, dest);
}

base::Status export_sheet(const telemetry::Telemetry& telemetry, const std::string& src,
                          const std::string& dest) {
  telemetry.track("export_sheet");
  return copy_out(src, dest);
}

base::Result<std::uint32_t> export_all(const telemetry::Telemetry& telemetry,
                                       const std::vector<std::string>& srcs,
                                       const std::vector<std::string>& names, const std::string& dir,
                                       const std::string& track) {
  // Checked before any name is built or any file touched.
  if (srcs.size() != names.size()) return base::fail("srcs/names mismatch");
  std::vector<fs::path> dests;
  for (const std::string& name : names) {
    // Example: dir "/x", track "Song", name "drums" gives /x/Song - drums.wav.
    const fs::path dest = fs::path(dir) / (track + " - " + name + ".wav");
    // Every file lands directly in `dir`, or none is written.
    if (!is_plain_name(track) || !is_plain_name(name))
      return base::fail("could not write " + dest.string() + ": not a plain file name");
    dests.push_back(dest);
  }
  // Recorded once, and only after every name has passed.
  telemetry.track("export_stems");
  for (std::size_t i = 0; i < srcs.size(); ++i) {
    // Files copied before a failure stay where they are.
    if (auto copied = copy_to(srcs[i], dests[i]); !copied) return std::unexpected(std::move(copied).error());
  }
  // The count is always srcs.size(), because any failure has already returned.
  return static_cast<std::uint32_t>(srcs.size());
}

}  // namespace app::exports
