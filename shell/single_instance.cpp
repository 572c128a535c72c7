#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "shell/identity.h"

namespace shell {

namespace {

using std::chrono::milliseconds;
using Clock = InstanceClock;

constexpr std::string_view OK_REPLY = "ok\n";
constexpr std::string_view UNKNOWN_REPLY = "error: unknown request\n";
constexpr std::string_view TOO_LONG_REPLY = "error: request line too long\n";
constexpr std::string_view TIMED_OUT_REPLY = "error: no request line in time\n";
constexpr int LISTEN_BACKLOG = 8;
// Connections taken per pump, so that a flood leaves the event loop its turn between batches.
constexpr std::size_t ACCEPT_BATCH = 64;
constexpr std::size_t READ_CHUNK = 1024;
// How long the listener goes unwatched when the process has no descriptor left for a connection.
constexpr milliseconds ACCEPT_PAUSE{100};
constexpr milliseconds KNOCK_INTERVAL{25};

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
  while (line.size() < REQUEST_LINE_LIMIT) {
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

// A reply to a peer that may not read it: a short line into an empty socket buffer, or nothing.
void reply(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One attempt to hand the request over; true once the first process acknowledged it.
bool knock(const sockaddr_un& address, const std::string& request, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  base::Fd owned(fd);
  // A connect waits while the first process's backlog is full; never past the deadline.
  const auto left = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
  const timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !write_all(fd, request + "\n"))
    return false;
  const auto answer = read_line(fd, deadline);
  return answer && *answer == "ok";
}

// Knocks until the first process answers or the deadline passes: it may hold its lock a moment
// before it listens.
Claim hand_over(const std::optional<sockaddr_un>& address, const std::string& request,
                Clock::time_point deadline, std::string reason) {
  while (address && Clock::now() < deadline) {
    if (knock(*address, request, deadline)) return HandedOver{};
    std::this_thread::sleep_for(KNOCK_INTERVAL);
  }
  return Unguarded{std::move(reason), true, {}};
}

struct LockAttempt {
  base::Fd fd;  // open and locked when taken
  bool busy = false;
  std::string failure;
};

// Takes the lock on what `opened` holds open. The lock belongs to this open file and ends with the
// process, so whatever a crash left stands in nobody's way.
LockAttempt lock(base::Result<base::Fd> opened, const std::filesystem::path& path, bool folder) {
  if (!opened) return {{}, false, "cannot open " + path.string() + ": " + opened.error().message()};
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || st.st_uid != ::geteuid() ||
      !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
    return {
        {}, false, path.string() + (folder ? " is not this user's folder" : " is not this user's lock file")};
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) == 0) return {std::move(*opened), false, {}};
  if (errno == EWOULDBLOCK) return {{}, true, {}};
  return {{}, false, "cannot lock " + path.string() + ": " + std::strerror(errno)};
}

// The lock file at `path`, never opened through a link.
LockAttempt lock_file(const std::filesystem::path& path) {
  return lock(base::Fd::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600), path, false);
}

// The folder at `path` itself: nothing can take its place while a process works in it, as a file
// inside it could be replaced.
LockAttempt lock_folder(const std::filesystem::path& path) {
  return lock(base::Fd::open(path, O_RDONLY | O_DIRECTORY), path, true);
}

bool watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Rendezvous rendezvous_for(const std::string& data_dir, const char* runtime_dir, uid_t uid) {
  std::filesystem::path dir;
  std::string stem = std::string(IDENTIFIER) + "-";
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    dir = runtime_dir;
  } else {
    dir = "/tmp";
    stem += std::to_string(uid) + "-";
  }
  stem += hash_text(data_dir);
  return {data_dir.starts_with('/') ? std::filesystem::path(data_dir) : std::filesystem::path(),
          dir / (stem + ".lock"), dir / (stem + ".sock")};
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::waiting) return state_;
  const auto end = bytes.find('\n');
  const auto taken = bytes.substr(0, end);
  if (line_.size() + taken.size() > REQUEST_LINE_LIMIT) {
    line_.clear();
    return state_ = State::too_long;
  }
  line_ += taken;
  if (end != std::string_view::npos) state_ = State::complete;
  return state_;
}

RequestReader::State RequestReader::state(Clock::time_point now) const {
  return state_ == State::waiting && now >= deadline_ ? State::timed_out : state_;
}

PrimaryInstance::~PrimaryInstance() {
  if (listener_) ::unlink(socket_.c_str());
}

std::size_t PrimaryInstance::pump(Clock::time_point now) {
  // The timer only wakes the loop; reading it re-arms its readiness.
  std::uint64_t expirations = 0;
  (void)!::read(timer_.get(), &expirations, sizeof expirations);

  std::size_t shown = 0;
  bool closed_any = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (serve(*it, now, shown)) {
      forget(*it);
      it = pending_.erase(it);
      closed_any = true;
    } else {
      ++it;
    }
  }
  if (accept_paused_until_ && (closed_any || now >= *accept_paused_until_)) resume_accepting(now);
  for (std::size_t taken = 0; !accept_paused_until_ && taken < ACCEPT_BATCH; ++taken) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The launch stays queued on the socket until a descriptor is free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pause_accepting(now + ACCEPT_PAUSE);
      break;
    }
    // A launch sends its line as soon as it connects: most are served right here.
    Connection connection{base::Fd(fd), RequestReader(now + REQUEST_PATIENCE)};
    if (serve(connection, now, shown)) continue;
    if (!watch(epoll_.get(), fd)) continue;
    if (pending_.size() >= PENDING_LIMIT) {
      forget(pending_.front());
      pending_.pop_front();
    }
    pending_.push_back(std::move(connection));
  }
  arm_timer();
  return shown;
}

bool PrimaryInstance::serve(Connection& connection, Clock::time_point now, std::size_t& shown) {
  const int fd = connection.fd.get();
  std::array<char, READ_CHUNK> buffer{};
  // A connection here is still waiting for its line. Bounded: every chunk either grows the line
  // towards its limit or ends the wait.
  for (;;) {
    const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      if (connection.reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got))) !=
          RequestReader::State::waiting)
        break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return true;  // ended before its line: nobody to answer
  }
  switch (connection.reader.state(now)) {
    case RequestReader::State::waiting:
      return false;
    case RequestReader::State::complete:
      if (connection.reader.line() == SHOW_REQUEST) {
        reply(fd, OK_REPLY);
        ++shown;
      } else {
        reply(fd, UNKNOWN_REPLY);
      }
      return true;
    case RequestReader::State::too_long:
      reply(fd, TOO_LONG_REPLY);
      return true;
    case RequestReader::State::timed_out:
      reply(fd, TIMED_OUT_REPLY);
      return true;
  }
  return true;
}

void PrimaryInstance::forget(Connection& connection) {
  // Explicitly: a child forked at this moment shares the socket, and its copy would keep it watched.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
}

void PrimaryInstance::pause_accepting(Clock::time_point until) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  accept_paused_until_ = until;
}

void PrimaryInstance::resume_accepting(Clock::time_point now) {
  if (watch(epoll_.get(), listener_.get()) || errno == EEXIST)
    accept_paused_until_.reset();
  else
    accept_paused_until_ = now + ACCEPT_PAUSE;
}

void PrimaryInstance::arm_timer() {
  itimerspec when{};
  auto first = accept_paused_until_.value_or(Clock::time_point::max());
  for (const auto& connection : pending_) first = std::min(first, connection.reader.deadline());
  if (first != Clock::time_point::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count();
    // Zero would disarm the timer.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = std::max<long>(1, static_cast<long>(ns % 1000000000));
  }
  // The steady clock is CLOCK_MONOTONIC, the timer's clock.
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

bool owns_data_folder(const Claim& claim) {
  if (const auto* primary = std::get_if<PrimaryInstance>(&claim)) return primary->owns_data_folder();
  if (const auto* unguarded = std::get_if<Unguarded>(&claim))
    return static_cast<bool>(unguarded->folder_lock);
  return false;
}

Claim claim_instance(const Rendezvous& where, const std::string& request, milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const auto address = socket_address(where.socket);

  // The data folder first: whoever holds it is the first process, whatever became of the runtime
  // folder's files (removed by a cleaner, or another login session with its own runtime folder).
  LockAttempt folder;
  if (!where.data_dir.empty()) {
    if (auto made = base::create_dir_all(where.data_dir); !made) {
      folder.failure = "cannot create " + where.data_dir.string() + ": " + made.error().message();
    } else {
      folder = lock_folder(where.data_dir);
    }
    if (folder.busy)
      return hand_over(address, request, deadline,
                       "its data folder " + where.data_dir.string() + " is in use and nothing answered at " +
                           where.socket.string());
  }
  if (!address)
    return Unguarded{"socket path too long: " + where.socket.string(), false, std::move(folder.fd)};

  auto runtime = lock_file(where.lock);
  if (runtime.busy) return hand_over(address, request, deadline, "the running instance did not answer");
  if (!runtime.fd) return Unguarded{runtime.failure, false, std::move(folder.fd)};

  // Holding the lock, any socket file left here belongs to a process that has ended.
  ::unlink(where.socket.c_str());
  auto failed = [&](const std::string& what) {
    return Unguarded{what + ": " + std::strerror(errno), false, std::move(folder.fd)};
  };
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), LISTEN_BACKLOG) != 0)
    return failed("cannot listen on " + where.socket.string());
  base::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  base::Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll || !timer || !watch(epoll.get(), listener.get()) || !watch(epoll.get(), timer.get()))
    return failed("cannot watch " + where.socket.string());
  return PrimaryInstance(std::move(folder.fd), std::move(runtime.fd), std::move(listener), where.socket,
                         std::move(epoll), std::move(timer));
}

}  // namespace shell
