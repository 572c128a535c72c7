#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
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
  mode_t mode = 0666;
  const bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (existed) mode = st.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  std::string temp_name = ".";
  temp_name += target.filename().native();
  temp_name += ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  const fs::path temp = target.parent_path() / temp_name;
  auto opened = Fd::open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!opened) return std::unexpected(std::move(opened).error());
  Fd fd = std::move(*opened);
  const auto failed = [&](Error error) -> Status {
    (void)fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // The umask must not narrow the permissions the user gave the file they already had.
  if (existed && ::fchmod(fd.get(), mode) != 0) return failed(os_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return failed(std::move(written).error());
  if (::fsync(fd.get()) != 0) return failed(os_error(errno));
  if (auto closed = fd.close(); !closed) return failed(std::move(closed).error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(os_error(errno));
  return {};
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

  // Not truncated on opening: `dest` may be `src` itself. Non-blocking, so that a FIFO without a reader
  // fails at once (ENXIO) instead of holding the caller; the flag is dropped for writing.
  auto out = Fd::open(dest, O_WRONLY | O_CREAT | O_NONBLOCK);
  if (!out) return std::unexpected(std::move(out).error());
  struct stat to {};
  if (::fstat(out->get(), &to) != 0) return std::unexpected(os_error(errno));
  if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return {};
  if (const int flags = ::fcntl(out->get(), F_GETFL);
      flags < 0 || ::fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error(errno));
  // A device or a pipe is written to as it is; only a regular file is emptied and given the source's
  // permissions.
  if (S_ISREG(to.st_mode)) {
    if (::ftruncate(out->get(), 0) != 0) return std::unexpected(os_error(errno));
    if (::fchmod(out->get(), from.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  }

  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (auto written = write_all(out->get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
        !written)
      return written;
  }
  return out->close();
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
