#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace base {

namespace fs = std::filesystem;

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<Fd> Fd::open(const fs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Fd(fd);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Status Fd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<NewFile> NewFile::create(const fs::path& path) {
  auto fd = Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat st {};
  const bool regular = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
  return NewFile(path, std::move(*fd), regular);
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (!fd_) return;
  (void)fd_.close();
  if (regular_) ::unlink(path_.c_str());
}

Status NewFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Status NewFile::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status NewFile::finish() {
  if (auto closed = fd_.close(); !closed) {
    if (regular_) ::unlink(path_.c_str());
    return closed;
  }
  return {};
}

std::unexpected<Error> writing_failed(const fs::path& path, Error cause) {
  return fail("writing " + path.string(), std::move(cause));
}

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  auto file = NewFile::create(path);
  if (!file) return writing_failed(path, std::move(file).error());
  if (auto written = file->write(bytes); !written) return writing_failed(path, std::move(written).error());
  if (auto finished = file->finish(); !finished) return writing_failed(path, std::move(finished).error());
  return {};
}

namespace {

// The longest file name that the usual file systems take.
constexpr std::size_t MAX_NAME_BYTES = 255;

// The one place that spells a temporary file's name: both writing one and recognising a stale one
// go through it, so the two cannot drift apart.
std::string temporary_name(std::string_view name, pid_t pid, unsigned count) {
  const std::string tail = ".tmp-" + std::to_string(pid) + "-" + std::to_string(count);
  // A name near the limit is cut (before a whole character), so that a file with a long name can
  // still be replaced.
  std::size_t room = MAX_NAME_BYTES - 1 - tail.size();
  if (name.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
    name = name.substr(0, room);
  }
  std::string out = ".";
  out += name;
  return out + tail;
}

// The process that wrote `entry` when it is exactly a temporary file's name for `name`.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::size_t count_dash = entry.rfind('-');
  if (count_dash == std::string_view::npos || count_dash == 0) return std::nullopt;
  const std::size_t pid_dash = entry.rfind('-', count_dash - 1);
  if (pid_dash == std::string_view::npos) return std::nullopt;
  const auto parse = [](std::string_view digits, auto& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  pid_t pid = 0;
  unsigned count = 0;
  if (!parse(entry.substr(pid_dash + 1, count_dash - pid_dash - 1), pid) ||
      !parse(entry.substr(count_dash + 1), count) || pid <= 0)
    return std::nullopt;
  // Spelt again from the numbers it ends in, the name must come out the same: no sign, no leading
  // zero, nothing before or after.
  if (temporary_name(name, pid, count) != entry) return std::nullopt;
  return pid;
}

bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::atomic<unsigned> temporary_count{0};

Status copy_bytes(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return {};
    if (auto written = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !written)
      return written;
  }
}

}  // namespace

Result<PendingFile> PendingFile::write(const fs::path& target, mode_t mode, bool exact_mode, bool flush,
                                       const std::function<Status(int fd)>& fill) {
  PendingFile pending(
      target, target.parent_path() / temporary_name(target.filename().native(), ::getpid(),
                                                    temporary_count.fetch_add(1, std::memory_order_relaxed)));
  // O_EXCL: a name that is taken, whatever it is, fails here instead of being opened.
  auto opened = Fd::open(pending.temporary_, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!opened) {
    pending.temporary_.clear();
    return std::unexpected(std::move(opened).error());
  }
  Fd fd = std::move(*opened);
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return std::unexpected(os_error(errno));
  if (auto filled = fill(fd.get()); !filled) return std::unexpected(std::move(filled).error());
  // Without the flush a crash soon after the rename could leave an empty file where the old one was.
  if (flush && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (auto closed = fd.close(); !closed) return std::unexpected(std::move(closed).error());
  return pending;
}

Result<PendingFile> PendingFile::write(const fs::path& target, std::string_view bytes) {
  const auto fill = [&](int fd) { return write_all(fd, bytes); };
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return write(target, 0666, false, false, fill);
  // What writing there would say; found now rather than when the file is to take its place.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return write(target, 0666, false, false, fill);
  // Renaming needs only the folder's permission; a file the caller could not write stays refused.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(os_error(errno));
  return write(target, st.st_mode & 07777, true, true, fill);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

PendingFile::~PendingFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Status PendingFile::put_in_place() {
  const fs::path temporary = std::exchange(temporary_, {});
  if (temporary.empty()) return std::unexpected(os_error(EINVAL));
  if (::rename(temporary.c_str(), target_.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(temporary.c_str());
  return std::unexpected(os_error(err));
}

namespace {

// A file written in full, put in place at once.
Status put_in_place(Result<PendingFile> pending) {
  if (!pending) return std::unexpected(std::move(pending).error());
  return pending->put_in_place();
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  struct stat st;
  // Through a link only to a regular file (or to nothing yet): a link to a device, a pipe or a folder
  // is itself replaced, so that what it points to (say /dev/zero) is never renamed over.
  if (fs::is_symlink(fs::symlink_status(path, ec)) &&
      (::stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode))) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  // The umask must not narrow the permissions the user gave the file they already had.
  const bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return put_in_place(PendingFile::write(target, existed ? st.st_mode & 07777 : 0666, existed, true,
                                         [&](int fd) { return write_all(fd, bytes); }));
}

void remove_stale_temporaries(const fs::path& dir, std::span<const std::string_view> names) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    for (const std::string_view owned : names) {
      const auto pid = temporary_owner(name, owned);
      if (pid && (*pid == ::getpid() || !is_running(*pid))) {
        stale.emplace_back(name);
        break;
      }
    }
  }
  for (const std::string& name : stale) {
    // Looked at without following a link; unlinkat with no flags refuses a folder by itself.
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir_fd, name.c_str(), 0);
  }
  ::closedir(listing);
}

std::expected<std::string, ReadError> read_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::unexpected(ReadError{ReadError::Kind::os, errno});
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadError::Kind::os, errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::os, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::not_regular, 0});
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::unexpected(ReadError{ReadError::Kind::too_large, 0});
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadError::Kind::os, errno});
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(ReadError{ReadError::Kind::too_large, 0});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status copy_file(const fs::path& src, const fs::path& dest) {
  auto in = Fd::open(src, O_RDONLY | O_NONBLOCK);
  if (!in) return std::unexpected(std::move(in).error());
  struct stat from {};
  if (::fstat(in->get(), &from) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(from.st_mode)) return std::unexpected(os_error(EISDIR));  // what reading it would say
  if (!S_ISREG(from.st_mode)) return std::unexpected(os_error(EINVAL));

  struct stat to {};
  if (::stat(dest.c_str(), &to) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    // Nothing there yet, or a link to nothing: a new file at `dest` itself.
    if (!dest.has_filename()) return std::unexpected(os_error(dest.empty() ? ENOENT : EISDIR));
  } else if (S_ISDIR(to.st_mode)) {
    return std::unexpected(os_error(EISDIR));
  } else if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
    return {};
  } else if (S_ISREG(to.st_mode)) {
    // Renaming needs only the folder's permission; a file the caller could not write stays refused.
    if (::faccessat(AT_FDCWD, dest.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(os_error(errno));
  } else {
    // A device or a pipe is written to as it is. Non-blocking, so that a FIFO without a reader fails
    // at once (ENXIO) instead of holding the caller; the flag is dropped for writing.
    auto out = Fd::open(dest, O_WRONLY | O_NONBLOCK);
    if (!out) return std::unexpected(std::move(out).error());
    if (const int flags = ::fcntl(out->get(), F_GETFL);
        flags < 0 || ::fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(os_error(errno));
    if (auto copied = copy_bytes(in->get(), out->get()); !copied) return copied;
    return out->close();
  }
  // The flush guards a file being replaced; a new one (every job's copy of its recording) has nothing
  // to lose to a crash, and its copy need not wait for the disk.
  const bool replacing = S_ISREG(to.st_mode);
  return put_in_place(PendingFile::write(dest, from.st_mode & 07777, true, replacing,
                                         [&](int fd) { return copy_bytes(in->get(), fd); }));
}

Status create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return std::unexpected(os_error(err));
}

bool exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_to_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace base
