#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/media_scope.h"
#include "shell/policy.h"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr std::size_t CHUNK = 256 * 1024;

struct Connection {
  int fd = -1;
  std::string in;        // bytes received and not yet handled
  std::string out;       // bytes to send: a response head, a small body or a chunk of a file
  std::size_t sent = 0;  // how much of `out` has gone
  int file = -1;         // body still to send from this file
  off_t offset = 0;
  std::uint64_t remaining = 0;
  bool close_after = false;
  // A whole request head has come in: the client has asked for something. A player asks as it
  // connects; a connection that never does is the first to give its place to a newcomer.
  bool asked = false;
  // Holds one of the places. A newcomer that came when all were taken has none until it asks.
  bool placed = true;
  // Accepted, or its last answer sent: since when the server has been waiting for a request head.
  Clock::time_point waiting_since = Clock::now();
  // The last time the client took bytes of an answer (or the answer began).
  Clock::time_point progress = waiting_since;

  bool writing() const { return sent < out.size() || remaining > 0; }
  // When the connection has had its time, by what it is doing now.
  Clock::time_point deadline(const MediaServerSettings& settings) const {
    if (writing()) return progress + settings.stalled_limit;
    return waiting_since + (in.empty() ? settings.idle_limit : settings.head_deadline);
  }
  void drop_file() {
    if (file >= 0) ::close(file);
    file = -1;
    remaining = 0;
  }
};

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  std::optional<std::string> range;
  bool close = false;
};

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead out;
  const auto line_end = head.find("\r\n");
  const auto line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    out.http10 = true;
    out.close = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = field.substr(0, colon);
    const auto value = trim(field.substr(colon + 1));
    if (equals_ignoring_case(name, "range")) out.range = std::string(value);
    if (equals_ignoring_case(name, "connection")) {
      if (equals_ignoring_case(value, "close")) out.close = true;
      if (equals_ignoring_case(value, "keep-alive")) out.close = false;
    }
  }
  return out;
}

std::string head_text(int status, std::string_view type, std::uint64_t length, bool close,
                      std::string_view extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  h += "Content-Type: " + std::string(type) + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n";
  h += extra;
  h += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return h;
}

// A refusal closes its connection once sent: only the page holds the token, and it has no use for a
// connection kept after a refusal, while a client that keeps asking wrongly would keep answers under
// way that it need never take.
void refuse(Connection& c, int status, bool head_only) {
  const std::string body = std::string(reason(status)) + "\n";
  c.out += head_text(status, "text/plain; charset=utf-8", body.size(), true);
  if (!head_only) c.out += body;
  c.close_after = true;
}

void respond(Connection& c, const RequestHead& request, const std::optional<std::filesystem::path>& root,
             const std::string& token, MediaOpen how) {
  const bool head_only = request.method == "HEAD";
  if (request.method != "GET" && !head_only) return refuse(c, 405, false);
  std::string_view target = request.target;
  if (const auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!root) return refuse(c, 404, head_only);
  auto file = resolve_media_request(target, token, *root, how);
  if (!file) return refuse(c, http_status(file.error()), head_only);

  const auto size = file->size;
  const auto type = media_content_type(file->path);
  const auto range =
      parse_range(request.range ? std::optional<std::string_view>(*request.range) : std::nullopt, size);
  std::uint64_t first = 0;
  std::uint64_t length = size;
  switch (range.kind) {
    case RangeAnswer::unsatisfiable:
      c.out += head_text(416, "text/plain; charset=utf-8", 0, request.close,
                         "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      c.close_after = request.close;
      return;
    case RangeAnswer::partial:
      first = range.range.first;
      length = range.range.last - range.range.first + 1;
      c.out += head_text(206, type, length, request.close,
                         "Content-Range: bytes " + std::to_string(range.range.first) + "-" +
                             std::to_string(range.range.last) + "/" + std::to_string(size) + "\r\n");
      break;
    case RangeAnswer::whole:
      c.out += head_text(200, type, length, request.close);
      break;
  }
  c.close_after = request.close;
  if (head_only || length == 0) return;
  c.file = file->fd.release();
  c.offset = static_cast<off_t>(first);
  c.remaining = length;
}

// Answers the next complete request head in `c.in`, if there is one.
void take_request(Connection& c, const std::optional<std::filesystem::path>& root, const std::string& token,
                  MediaOpen how) {
  const auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.in.size() > MAX_HEAD) refuse(c, 431, false);
    return;
  }
  c.asked = true;
  const auto request = parse_head(std::string_view(c.in).substr(0, end));
  c.in.erase(0, end + 4);
  if (!request) return refuse(c, 400, false);
  respond(c, *request, root, token, how);
}

// Sends what it can without blocking, reading the body a chunk at a time. False when the connection
// is broken. (send with MSG_NOSIGNAL rather than sendfile: a client that leaves must not raise SIGPIPE.)
bool send_some(Connection& c) {
  for (;;) {
    if (c.sent == c.out.size()) {
      c.out.clear();
      c.sent = 0;
      if (c.remaining == 0) {
        c.drop_file();
        return true;
      }
      c.out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, CHUNK)));
      const auto got = ::pread(c.file, c.out.data(), c.out.size(), c.offset);
      if (got < 0 && errno == EINTR) {
        c.out.clear();
        continue;
      }
      if (got <= 0) return false;  // the file shrank under us: the promised length cannot be kept
      c.out.resize(static_cast<std::size_t>(got));
      c.offset += got;
      c.remaining -= static_cast<std::uint64_t>(got);
    }
    const auto put = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (put <= 0) return false;
    c.sent += static_cast<std::size_t>(put);
    c.progress = Clock::now();
  }
}

// Moves the connection on as far as it goes without blocking: sends, then answers the next request
// already received. No request is taken while an answer is under way, so a client that pipelines
// requests and takes nothing has one answer waiting for it, never a queue of them. False when it is
// finished or broken.
bool pump(Connection& c, const std::optional<std::filesystem::path>& root, const std::string& token,
          MediaOpen how) {
  for (;;) {
    if (c.writing()) {
      if (!send_some(c)) return false;
      if (c.writing()) return true;
      c.waiting_since = Clock::now();
    }
    if (c.close_after) return false;
    take_request(c, root, token, how);
    if (!c.writing()) return true;
    c.progress = Clock::now();
  }
}

// Closes a connection. One dropped for taking nothing is reset, so that the answer it left in the
// system's buffers goes at once.
void end(Connection& c, bool reset) {
  if (reset) {
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  c.drop_file();
  ::close(c.fd);
}

// How readily a placed connection gives its place to a newcomer when all are taken, the lowest first;
// none when it keeps it. First one that has asked for nothing yet, silent or still on its first head;
// then one kept alive after its answers; the longest waiting first in both. Then one whose answer has
// taken nothing for the grace, the longest stalled first: a client that takes a little now and then
// is no more alive than one that takes nothing. A player asks as it connects and takes its answer at
// once, so it comes last in every order.
struct EvictionRank {
  int order = 0;
  Clock::time_point since;
  auto operator<=>(const EvictionRank&) const = default;
};

std::optional<EvictionRank> eviction_rank(const Connection& c, Clock::time_point now,
                                          const MediaServerSettings& settings) {
  if (c.writing()) {
    if (now - c.progress < settings.stall_grace) return std::nullopt;
    return EvictionRank{2, c.progress};
  }
  return EvictionRank{c.asked ? 1 : 0, c.waiting_since};
}

// Whether a connection has sent something to answer: a whole request head, or more than a head may be.
bool answerable(const Connection& c) {
  return c.in.size() > MAX_HEAD || c.in.find("\r\n\r\n") != std::string::npos;
}

// The server's loop and its connections; they belong to the server's thread alone.
//
// A newcomer that comes when every place is taken waits, unanswered, until what it sends asks for an
// answer; only then does it make room. A player sends its request as it connects, but the server may
// accept it a moment before the request is in, and must not take it for a client that sends nothing.
// At most a round's accepts wait at once: one more makes the oldest take its chance as it is.
class Serving {
 public:
  Serving(int listen_fd, const std::optional<std::filesystem::path>& root, const std::string& token,
          const MediaServerSettings& settings)
      : listen_fd_(listen_fd),
        root_(root),
        token_(token),
        settings_(settings),
        // A quarter of the table a round, with every connection read between rounds.
        round_(std::max<std::size_t>(1, settings.max_connections / 4)) {}
  ~Serving() {
    for (auto& c : connections_) end(c, false);
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Serves until `wake` is readable.
  void run(int wake);

 private:
  using Place = std::list<Connection>::iterator;

  bool advance(Connection& c) { return pump(c, root_, token_, settings_.open); }
  // Reads what has arrived. False when the connection has ended or broken.
  bool receive(Connection& c);
  // Reads what has arrived on a placed connection and answers what it can. False when it is finished
  // or broken.
  bool take_in(Connection& c) { return receive(c) && advance(c); }
  void accept_some();
  // Gives places to waiting connections: to each while places are free, to one whose request is in,
  // and to the oldest beyond a round's worth.
  void admit();
  // Gives the waiting connection `c` a place and answers what it asked. False when it is gone.
  bool place(Place c);
  // Closes the placed connection that gives its place most readily, or `newcomer` when that gives it
  // more readily still (it has asked nothing) or nobody else can. True when `newcomer` stays.
  bool make_room(Place newcomer);
  Place close(Place place, bool reset);

  int listen_fd_;
  const std::optional<std::filesystem::path>& root_;
  const std::string& token_;
  const MediaServerSettings& settings_;
  const std::size_t round_;            // connections accepted in one round at most
  std::list<Connection> connections_;  // in order of acceptance
  std::size_t waiting_ = 0;            // of them, those without a place
  // While set, the listening socket is not polled: the process had no descriptor for a connection.
  std::optional<Clock::time_point> accept_paused_until_;
  char buffer_[16 * 1024];
};

bool Serving::receive(Connection& c) {
  const auto got = ::recv(c.fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
  if (got > 0) c.in.append(buffer_, static_cast<std::size_t>(got));
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

Serving::Place Serving::close(Place place, bool reset) {
  end(*place, reset);
  if (!place->placed) --waiting_;
  // A descriptor is free again: one more connection can be accepted.
  accept_paused_until_.reset();
  return connections_.erase(place);
}

void Serving::accept_some() {
  // Connections that ended before they were taken cost no place and do not count, but the queue they
  // fill holds up everyone behind them; a round takes a few rounds' worth of them at most.
  for (std::size_t taken = 0, tries = 0; taken < round_ && tries < 4 * round_; ++tries) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The listening socket stays readable while the connection waits in its queue: polling it
      // again at once would spin until a descriptor is free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until_ = Clock::now() + settings_.accept_pause;
      return;
    }
    // A head and a short body go out as separate sends; Nagle would hold the body back until the
    // client's delayed acknowledgement of the head, some 40 ms for every small range.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.placed = false;
    ++waiting_;
    // Read at once: a client that has already reset goes without taking anyone's place.
    if (receive(c))
      ++taken;
    else
      close(std::prev(connections_.end()), false);
  }
}

void Serving::admit() {
  // Placing one never closes another waiting one, so these stay valid.
  std::vector<Place> waiting;
  for (auto it = connections_.begin(); it != connections_.end(); ++it)
    if (!it->placed) waiting.push_back(it);
  for (const auto c : waiting) {
    const bool free = connections_.size() - waiting_ < settings_.max_connections;
    if (free || answerable(*c) || waiting_ > round_) place(c);
  }
}

bool Serving::place(Place c) {
  if (connections_.size() - waiting_ >= settings_.max_connections && !make_room(c)) return false;
  c->placed = true;
  --waiting_;
  if (advance(*c)) return true;
  close(c, false);
  return false;
}

bool Serving::make_room(Place newcomer) {
  for (std::size_t looks = 0; looks <= connections_.size(); ++looks) {
    const auto now = Clock::now();
    auto chosen = connections_.end();
    std::optional<EvictionRank> lowest;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it == newcomer ? answerable(*it) : !it->placed) continue;
      const auto rank = eviction_rank(*it, now, settings_);
      if (rank && (!lowest || *rank < *lowest)) {
        lowest = rank;
        chosen = it;
      }
    }
    if (chosen == connections_.end()) break;
    const bool leaving = chosen == newcomer;
    if (!chosen->writing()) {
      // Read what has arrived before choosing it: a request that came meanwhile changes its rank.
      const auto had = chosen->in.size();
      const bool open = receive(*chosen);
      const bool more = chosen->in.size() != had;
      if (!open || (more && chosen->placed && !advance(*chosen))) {
        close(chosen, false);
        return !leaving;
      }
      if (more) continue;
    }
    close(chosen, chosen->writing());
    return !leaving;
  }
  close(newcomer, false);
  return false;
}

void Serving::run(int wake) {
  std::vector<pollfd> fds;
  for (;;) {
    if (accept_paused_until_ && Clock::now() >= *accept_paused_until_) accept_paused_until_.reset();
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    // A negative descriptor is passed over by poll.
    fds.push_back({accept_paused_until_ ? -1 : listen_fd_, POLLIN, 0});
    auto next = accept_paused_until_.value_or(Clock::time_point::max());
    for (const auto& c : connections_) {
      fds.push_back({c.fd, static_cast<short>(c.writing() ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline(settings_));
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, std::numeric_limits<int>::max()));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;

    std::size_t i = 2;
    for (auto it = connections_.begin(); it != connections_.end(); ++i) {
      Connection& c = *it;
      bool keep = true;
      const short revents = fds[i].revents;
      if (revents & (POLLERR | POLLNVAL)) {
        keep = false;
      } else if (c.writing() && (revents & (POLLOUT | POLLHUP))) {
        keep = advance(c);
      } else if (!c.writing() && (revents & (POLLIN | POLLHUP))) {
        keep = c.placed ? take_in(c) : receive(c);
      }
      const bool overdue = keep && Clock::now() >= c.deadline(settings_);
      if (keep && !overdue)
        ++it;
      else
        it = close(it, overdue && c.writing());
    }
    // Accepted after every connection has been read, so that none is chosen to make room with its
    // request unread.
    if (fds[1].revents & POLLIN) accept_some();
    admit();
  }
}

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(
    std::optional<std::filesystem::path> output_root, std::string token, MediaServerSettings settings) {
  std::unique_ptr<MediaServer> self(new MediaServer());
  self->token_ = std::move(token);
  self->output_root_ = std::move(output_root);
  self->settings_ = settings;
  self->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (self->listen_fd_ < 0 ||
      ::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(self->listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(self->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(self->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot start the media server: ") + std::strerror(errno));
  }
  self->port_ = ntohs(address.sin_port);
  self->thread_ = std::thread([server = self.get()] { server->run(); });
  return self;
}

MediaServer::~MediaServer() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (const int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string MediaServer::base_url() const { return media_origin(port_) + "/" + token_; }

void MediaServer::run() { Serving(listen_fd_, output_root_, token_, settings_).run(wake_[0]); }

}  // namespace shell
