// The file-serving scope of the page's players: which request of the loopback media server names a
// file the page may load. Only regular files inside the job output folder, at any depth, qualify.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace shell {

enum class MediaRefusal {
  malformed,  // a bad escape, an encoded "/" or ".", a "." or ".." segment, an empty segment, a NUL
  not_found,  // wrong or missing token, or no such file
  forbidden,  // outside the scope, a symbolic link on the way, not a regular file, or a file with hard links
};

// The HTTP status for a refusal: 400, 404, 403.
int http_status(MediaRefusal refusal);

// How a request is opened below the scope's root. Both follow no symbolic link on the way and never
// leave the root; `walk` is what `automatic` falls back to where the kernel has no openat2 (before
// Linux 5.6, or behind a seccomp filter that does not know it), and tests ask for it by name.
enum class MediaOpen { automatic, walk };

// A file the page may load, open for reading.
struct MediaFile {
  base::Fd fd;
  std::uint64_t size = 0;
  std::filesystem::path path;  // as the request named it, for its type
};

// Checks a request path of the form "/<token>/<percent-encoded absolute path>" (as the page's
// convertFileSrc builds it; no query) against the scope `output_root` and opens the file it names.
// The path must lie below `output_root` as given, or below it with the folders above "output"
// resolved; from there it is opened through a descriptor of "output" without following any symbolic
// link (nor "output" itself when it is one), so what is checked is what is read, whatever is renamed
// meanwhile. The open never blocks. Only a regular file with a single name qualifies: a hard link in
// the folder could name any file the user can read.
std::expected<MediaFile, MediaRefusal> resolve_media_request(std::string_view request_path,
                                                             std::string_view token,
                                                             const std::filesystem::path& output_root,
                                                             MediaOpen how = MediaOpen::automatic);

// The type sent with a media file, by its extension (letter case ignored).
std::string_view media_content_type(const std::filesystem::path& file);

// A request's byte range resolved against the file size: [first, last], both inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
struct RangeAnswer {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  ByteRange range;  // for partial
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") for a file of `size` bytes. No header,
// another unit, several ranges or a syntax error give the whole file (servers may ignore a Range
// they do not serve); a well-formed range that starts past the end is unsatisfiable (416).
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace shell
