// The file-serving scope of the page's players: which request of the loopback media server names a
// file the page may load. Only regular files inside the job output folder, at any depth, qualify.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class MediaRefusal {
  malformed,  // a bad escape, an encoded "/" or ".", a "." or ".." segment, an empty segment, a NUL
  not_found,  // wrong or missing token, or no such file
  forbidden,  // the file lies outside the scope (also through a symbolic link), or is not a regular file
};

// The HTTP status for a refusal: 400, 404, 403.
int http_status(MediaRefusal refusal);

// Checks a request path of the form "/<token>/<percent-encoded absolute path>" (as the page's
// convertFileSrc builds it; no query) against the scope `output_root`. On success gives the file's
// canonical path, which lies inside the canonical `output_root` and is a regular file. Every
// symbolic link on the way is followed before the check, so a link inside the folder that points out
// of it is refused and one that points to another file inside it is served.
std::expected<std::filesystem::path, MediaRefusal> resolve_media_request(
    std::string_view request_path, std::string_view token, const std::filesystem::path& output_root);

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
