#include "shell/media_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace shell {

namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment, percent-decoded; none when it may not name a step inside the scope.
std::optional<std::string> decode_segment(std::string_view raw) {
  if (raw.empty() || raw == "." || raw == "..") return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // An encoded separator or dot could smuggle a step the segment test above would have refused.
    if (c == '/' || c == '.' || c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// The steps of `file` below `root` ("a/b.wav"), or none when it does not lie below it.
std::optional<std::string_view> below(std::string_view file, const fs::path& root) {
  const std::string_view r = root.native();
  if (file.size() > r.size() + 1 && file.starts_with(r) && file[r.size()] == '/')
    return file.substr(r.size() + 1);
  return std::nullopt;
}

// An open descriptor, or the errno of the open that failed.
using Opened = std::expected<base::Fd, int>;

Opened opened_or_errno(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return base::Fd(fd);
}

// Opens the folder `name` in `dir` without following it when it is a symbolic link. A link fails with
// ELOOP, as openat2 says it, not with the ENOTDIR that O_DIRECTORY gives first.
Opened open_folder(int dir, const char* name) {
  auto opened = opened_or_errno(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened && opened.error() == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return opened;
}

// "output" as a descriptor. The folders above it are the user's to arrange (a home folder may well be a
// link); "output" itself is ours and is never followed. Opened per request: it is created by the first
// job and deleted at every start.
Opened open_root(const fs::path& root) {
  const auto parent = opened_or_errno(::open(root.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(parent.error());
  return open_folder(parent->get(), root.filename().c_str());
}

// A FIFO opens at once without waiting for a writer; a terminal never becomes ours.
constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Opened open_by_walk(int root, std::string_view relative) {
  Opened dir = base::Fd();
  int at = root;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (slash == std::string_view::npos)
      return opened_or_errno(::openat(at, name.c_str(), FILE_FLAGS | O_NOFOLLOW));
    dir = open_folder(at, name.c_str());
    if (!dir) return dir;
    at = dir->get();
    relative = relative.substr(slash + 1);
  }
}

// A rename anywhere on the system may make openat2 answer EAGAIN under RESOLVE_BENEATH; it is asked again
// this many times before the request is refused.
constexpr int OPENAT2_ATTEMPTS = 8;

Opened open_beneath(int root, std::string_view relative, MediaOpen how) {
  if (how == MediaOpen::walk) return open_by_walk(root, relative);
  open_how request{};
  request.flags = FILE_FLAGS;
  request.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(relative);
  int failure = EAGAIN;
  for (int attempt = 0; attempt < OPENAT2_ATTEMPTS && (failure == EAGAIN || failure == EINTR); ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &request, sizeof request);
    if (fd >= 0) return base::Fd(static_cast<int>(fd));
    failure = errno;
    // ENOSYS before Linux 5.6; EPERM from container seccomp filters written before the call existed.
    if (failure == ENOSYS || failure == EPERM) return open_by_walk(root, relative);
  }
  return std::unexpected(failure);
}

// Nothing there is "not found"; anything else that stops the open (a link, a socket, a denied
// permission) is a refusal of what is there.
MediaRefusal refusal_for(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR ? MediaRefusal::not_found : MediaRefusal::forbidden;
}

}  // namespace

int http_status(MediaRefusal refusal) {
  switch (refusal) {
    case MediaRefusal::malformed:
      return 400;
    case MediaRefusal::not_found:
      return 404;
    case MediaRefusal::forbidden:
      return 403;
  }
  return 403;
}

std::expected<MediaFile, MediaRefusal> resolve_media_request(std::string_view request_path,
                                                             std::string_view token,
                                                             const fs::path& output_root, MediaOpen how) {
  if (token.empty() || !request_path.starts_with('/')) return std::unexpected(MediaRefusal::not_found);
  const auto after = request_path.substr(1);
  const auto token_end = after.find('/');
  if (token_end == std::string_view::npos || after.substr(0, token_end) != token)
    return std::unexpected(MediaRefusal::not_found);

  std::string file;
  std::string_view rest = after.substr(token_end + 1);
  if (rest.empty()) return std::unexpected(MediaRefusal::forbidden);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = decode_segment(rest.substr(0, slash));
    if (!segment) return std::unexpected(MediaRefusal::malformed);
    file += '/';
    file += *segment;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  fs::path root = output_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  if (!root.has_filename()) return std::unexpected(MediaRefusal::not_found);
  auto relative = below(file, root);
  if (!relative) {
    std::error_code ec;
    const fs::path above = fs::canonical(root.parent_path(), ec);
    if (ec) return std::unexpected(MediaRefusal::not_found);
    relative = below(file, above / root.filename());
  }
  if (!relative) return std::unexpected(MediaRefusal::forbidden);

  const auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(refusal_for(root_fd.error()));
  auto fd = open_beneath(root_fd->get(), *relative, how);
  if (!fd) return std::unexpected(refusal_for(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected(MediaRefusal::forbidden);
  return MediaFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size), fs::path(std::move(file))};
}

std::string_view media_content_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> TYPES{{
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".mid", "audio/midi"},
      {".musicxml", "application/vnd.recordare.musicxml+xml"},
      {".opus", "audio/ogg"},
  }};
  std::string ext = file.extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [suffix, type] : TYPES)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || !header->starts_with("bytes=")) return {};
  const auto spec = header->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // A suffix range: the last n bytes.
    const auto n = number(last_text);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeAnswer::unsatisfiable, {}};
    const std::uint64_t count = std::min(*n, size);
    return {RangeAnswer::partial, {size - count, size - 1}};
  }
  const auto first = number(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  if (*first >= size) return {RangeAnswer::unsatisfiable, {}};
  return {RangeAnswer::partial, {*first, last}};
}

}  // namespace shell
