#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "shell/identity.h"

namespace shell {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string hash_text(const std::string& key) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[i] = HEX[h & 15];
  return out;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads up to a line end; none on timeout, error or an over-long line.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const auto got = ::read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// One attempt to hand the request over; true once the first process acknowledged it.
bool knock(const sockaddr_un& address, const std::string& request, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write_all(fd, request + "\n")) {
    const auto reply = read_line(fd, deadline);
    acknowledged = reply && *reply == "ok";
  }
  ::close(fd);
  return acknowledged;
}

}  // namespace

Rendezvous rendezvous_for(const std::string& key, const char* runtime_dir, uid_t uid) {
  std::filesystem::path dir;
  std::string stem = std::string(IDENTIFIER) + "-";
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    dir = runtime_dir;
  } else {
    dir = "/tmp";
    stem += std::to_string(uid) + "-";
  }
  stem += hash_text(key);
  return {dir / (stem + ".lock"), dir / (stem + ".sock")};
}

PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept
    : lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_), socket_(std::move(other.socket_)) {
  other.lock_fd_ = -1;
  other.listen_fd_ = -1;
}

PrimaryInstance::~PrimaryInstance() {
  if (listen_fd_ >= 0) {
    ::unlink(socket_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<std::string> PrimaryInstance::accept_request(milliseconds patience) {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto request = read_line(fd, Clock::now() + patience);
  if (request) write_all(fd, "ok\n");
  ::close(fd);
  return request;
}

Claim claim_instance(const Rendezvous& where, const std::string& request, milliseconds patience) {
  const auto address = socket_address(where.socket);
  if (!address) return Unguarded{"socket path too long: " + where.socket.string()};

  const int lock_fd = ::open(where.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Unguarded{"cannot open " + where.lock.string() + ": " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(lock_fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    ::close(lock_fd);
    return Unguarded{where.lock.string() + " is not this user's lock file"};
  }

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // Holding the lock, any socket file left here belongs to a process that has ended.
    ::unlink(where.socket.c_str());
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0 ||
        ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listen_fd, 8) != 0) {
      const std::string reason = std::strerror(errno);
      if (listen_fd >= 0) ::close(listen_fd);
      ::close(lock_fd);
      return Unguarded{"cannot listen on " + where.socket.string() + ": " + reason};
    }
    return PrimaryInstance(lock_fd, listen_fd, where.socket);
  }
  ::close(lock_fd);

  // The first process may hold the lock a moment before it listens: knock until it answers.
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (knock(*address, request, deadline)) return HandedOver{};
    std::this_thread::sleep_for(milliseconds(25));
  }
  return Unguarded{"the running instance did not answer", true};
}

}  // namespace shell
