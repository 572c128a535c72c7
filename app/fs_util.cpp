/*
 * File and text helpers built on POSIX calls: creating folders along with missing parents,
 * replacing a file atomically through a temporary file in the same folder, reading a whole file,
 * and path text that never fails on invalid UTF-8. trim_white_space decodes code points at both
 * ends to strip Unicode white space. parse_json_strict refuses a byte-order mark, malformed text
 * and duplicate keys; a parser callback tracks the keys of each open object by depth. Failures
 * carry errno values or the texts os_error_text builds from them.
 */
#include "app/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace app::fs_util {

namespace {

// Detects a key given twice in one object while nlohmann builds the value (it would keep the last).
class DuplicateKeyCheck {
 public:
  // Called for every parse event. Returning true keeps every value, so only the flag records a
  // duplicate.
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    const size_t level = static_cast<size_t>(depth);
    if (event == E::object_start) {
      // One key list per depth, reused: a new object at a depth clears the keys of the earlier
      // object at that depth.
      if (keys_.size() <= level) keys_.resize(level + 1);
      keys_[level].clear();
    } else if (event == E::key) {
      // Keys are reported one level deeper than the object that holds them.
      auto& seen = keys_.at(level - 1);
      const std::string& key = parsed.get_ref<const std::string&>();
      for (const auto& k : seen) {
        // The scan is linear in the keys seen so far. Once set, the flag stays set and parsing
        // continues.
        if (k == key) *duplicate_ = true;
      }
      seen.push_back(key);
    }
    return true;
  }
  explicit DuplicateKeyCheck(bool* duplicate) : duplicate_(duplicate) {}

 private:
  std::vector<std::vector<std::string>> keys_;
  bool* duplicate_;
};

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `s[i]` and its length in bytes (a stray byte counts as itself).
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  // The length comes from the lead byte: 0xC3 starts 2 bytes, 0xE2 3, 0xF0 4. A continuation byte
  // on its own counts as 1.
  size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text falls back to its lead byte alone.
  if (i + len > s.size()) return {b0, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    // A missing continuation byte also falls back, so the caller moves on by one byte.
    if ((b(i + k) & 0xC0) != 0x80) return {b0, 1};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // Leading side: removes one code point at a time while it is white space.
  while (!s.empty()) {
    const auto [c, len] = decode_at(s, 0);
    if (!is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Trailing side: steps back over at most three continuation bytes to find where the last code
    // point starts. U+3000 is E3 80 80, so start moves back two bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const auto [c, len] = decode_at(s, start);
    // When the decoded sequence does not reach the end, as with a stray byte, trimming stops.
    if (start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string os_error_text(int errnum) { return base::os_error(errnum).message(); }

std::expected<void, std::string> create_dir_all(const fs::path& dir) {
  // An empty path counts as success and creates nothing.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st;
  // When mkdir fails but a folder is there, for example one made by someone else meanwhile, that
  // counts as success.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only a missing parent leads to recursion. The parent_path() != dir test stops at the root,
  // whose parent is itself.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  // Reports the errno of the last mkdir, not that of stat.
  return std::unexpected(os_error_text(err));
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  // A link is resolved so that the rename replaces the file it points to, not the link. If
  // resolution fails, the link's own path is used.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  mode_t mode = 0666;
  struct stat st;
  const bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Keeps the permission bits of an existing regular file, setuid, setgid and sticky included. A
  // new file starts from 0666, narrowed by the umask.
  if (existed) mode = st.st_mode & 07777;

  // The process id plus a counter shared by all threads keeps temporary names apart. O_EXCL
  // refuses any leftover file that has the same name.
  static std::atomic<unsigned> counter{0};
  // Example: settings.json is written through .settings.json.tmp-1234-0 in the same folder.
  std::string temp_name = ".";
  temp_name += target.filename().native();
  temp_name += ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  // Same folder as the target, so the rename stays within one file system.
  const fs::path temp = target.parent_path() / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // The umask must not narrow the permissions the user gave the file they already had.
  if (existed && ::fchmod(fd, mode) != 0) return fail(errno);
  size_t done = 0;
  // write may write fewer bytes than asked, so the loop continues from `done`. EINTR retries the
  // call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the target name never points at data that is not yet on disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // rename swaps in the new file in one step. On failure the temporary file is removed and the old
  // file stays.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::expected<std::string, int> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  // A 64 KiB buffer; reading repeats until read returns 0, and EINTR retries.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const fs::path& path) {
  struct stat st;
  // stat follows links, so a dangling link gives false.
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_to_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // A positive n is a valid sequence of n bytes and is kept. Otherwise -n bytes are replaced by
    // one U+FFFD.
    const int n = base::utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) { return base::is_utf8(bytes); }

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // nlohmann skips a byte-order mark silently; JSON texts of ours never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool duplicate = false;
  nlohmann::json value =
      nlohmann::json::parse(text, DuplicateKeyCheck(&duplicate), /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace app::fs_util
