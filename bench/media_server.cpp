// brellin-bench media-server [--requests N] [--slow N] [--idle N] [--non-reading N] [--churn N]
// [--hold N] [--gap-ms MS]: times the player's requests to the loopback media server, first alone,
// then beside each kind of client that would keep it out:
// - "loaded": N slow clients trickle a request head at one byte a second and N idle ones sit connected;
// - "refused_pipeline": N clients with small receive buffers send "GET / HTTP/1.1" (no token: refused)
//   back to back and never read;
// - "token_pipeline": N clients with small receive buffers pipeline 100 requests for the player's own
//   file and take 512 bytes every 25 to 40 s;
// - "churn": N threads connect as fast as they can, half of them resetting each connection at once,
//   half holding M connections each.
// Every client the server drops connects again (within 100 ms; the churners at once). Every player
// request is a fresh connection, as after a seek: "Range: bytes=0-" of a 4 MiB file, timed to its full
// response head, then a 64 KiB range, timed to its whole body. One JSON line at the end with the
// medians and the worst times in milliseconds, and the requests that got no answer within 5 s.
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_BYTES = 4 * 1024 * 1024;
constexpr std::size_t SMALL_RANGE = 64 * 1024;
// A player request that takes longer than this has failed: the page's player would have given up.
constexpr timeval PLAYER_PATIENCE{5, 0};
constexpr auto LOAD_TICK = 100ms;
constexpr int TICKS_PER_BYTE = 10;
// What a client that takes little at a time asks the system for; it gets at least twice that.
constexpr int SMALL_RECEIVE_BUFFER = 4096;
constexpr int PIPELINED_REQUESTS = 100;
constexpr std::size_t TAKEN_NOW_AND_THEN = 512;
constexpr std::chrono::seconds TAKE_EVERY_LEAST{25};
constexpr std::chrono::seconds TAKE_EVERY_MOST{40};

int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &PLAYER_PATIENCE, sizeof PLAYER_PATIENCE);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &PLAYER_PATIENCE, sizeof PLAYER_PATIENCE);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has answered or closed a connection that is not meant to read anything.
bool answered_or_dropped(int fd) {
  char c;
  const auto got = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// True once the server has closed a connection, whatever it left unread.
bool dropped(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

enum class Kind { slow, idle, refused_pipeline, token_pipeline };

// Clients of the kinds above on a thread of their own, kept connected for as long as it lives.
class Load {
 public:
  struct Crowd {
    Kind kind;
    int count;
  };
  // `slow_head` is what slow clients trickle; `request` what the token pipeline repeats.
  Load(std::uint16_t port, std::string slow_head, std::string request, std::vector<Crowd> crowds)
      : port_(port), head_(std::move(slow_head)) {
    for (int i = 0; i < PIPELINED_REQUESTS; ++i) pipelined_ += request;
    while (refused_.size() < 16 * 1024) refused_ += "GET / HTTP/1.1\r\n\r\n";
    for (const auto& crowd : crowds)
      for (int i = 0; i < crowd.count; ++i) clients_.push_back({.kind = crowd.kind});
    thread_ = std::thread([this] { run(); });
  }
  ~Load() {
    stop_ = true;
    thread_.join();
    for (const auto& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long reconnects() const { return reconnects_; }

 private:
  struct Client {
    Kind kind;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next_take{};
  };

  bool reads_nothing(const Client& c) const { return c.kind == Kind::slow || c.kind == Kind::idle; }

  void run() {
    std::mt19937 random(7);
    std::uniform_int_distribution<long> take_after(
        std::chrono::duration_cast<std::chrono::milliseconds>(TAKE_EVERY_LEAST).count(),
        std::chrono::duration_cast<std::chrono::milliseconds>(TAKE_EVERY_MOST).count());
    for (long tick = 0; !stop_; ++tick) {
      const auto now = Clock::now();
      for (auto& c : clients_) {
        if (c.fd >= 0 && (reads_nothing(c) ? answered_or_dropped(c.fd) : dropped(c.fd))) {
          ::close(c.fd);
          c.fd = -1;
        }
        if (c.fd < 0) {
          const bool small = c.kind == Kind::refused_pipeline || c.kind == Kind::token_pipeline;
          c.fd = connect_to(port_, small ? SMALL_RECEIVE_BUFFER : 0);
          c.sent = 0;
          c.next_take = now + std::chrono::milliseconds(take_after(random));
          if (c.fd >= 0 && tick > 0) ++reconnects_;
          if (c.fd < 0) continue;
          if (c.kind == Kind::token_pipeline)
            (void)::send(c.fd, pipelined_.data(), pipelined_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        switch (c.kind) {
          case Kind::slow:
            if (tick % TICKS_PER_BYTE == 0) {
              const char byte = c.sent < head_.size() ? head_[c.sent] : 'a';
              if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
            }
            break;
          case Kind::idle:
            break;
          case Kind::refused_pipeline:
            // As much as the server takes: it stops reading while an answer is under way.
            while (::send(c.fd, refused_.data(), refused_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
            }
            break;
          case Kind::token_pipeline:
            if (now >= c.next_take) {
              char buf[TAKEN_NOW_AND_THEN];
              (void)::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
              c.next_take = now + std::chrono::milliseconds(take_after(random));
            }
            break;
        }
      }
      std::this_thread::sleep_for(LOAD_TICK);
    }
  }

  std::uint16_t port_;
  std::string head_;
  std::string pipelined_;
  std::string refused_;
  std::vector<Client> clients_;  // only the load thread touches them until it has ended
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

// Threads that connect as fast as they can: the even ones reset each connection at once, the odd ones
// hold `hold` connections each and replace every one the server drops.
class Churn {
 public:
  Churn(std::uint16_t port, int threads, int hold) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, port, hold, resets = i % 2 == 0] { run(port, resets, hold); });
  }
  ~Churn() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long connections() const { return connections_; }

 private:
  void run(std::uint16_t port, bool resets, int hold) {
    std::vector<int> held;
    while (!stop_) {
      if (resets) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        ++connections_;
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        continue;
      }
      std::erase_if(held, [](int fd) {
        if (!answered_or_dropped(fd)) return false;
        ::close(fd);
        return true;
      });
      while (static_cast<int>(held.size()) < hold && !stop_) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        ++connections_;
        held.push_back(fd);
      }
    }
    for (const int fd : held) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::vector<std::thread> threads_;
};

// Sends `request` on a fresh connection; the seconds to the end of the response head and to the end
// of its body (`body` bytes), or none when the server did not answer in time.
std::optional<std::pair<double, double>> timed_request(std::uint16_t port, const std::string& request,
                                                       std::size_t body) {
  const double start = bench::now_seconds();
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string in;
  double head_done = 0;
  std::size_t wanted = std::string::npos;
  char buf[65536];
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  while (ok && (wanted == std::string::npos || in.size() < wanted)) {
    const auto got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    in.append(buf, static_cast<std::size_t>(got));
    if (wanted == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_done = bench::now_seconds() - start;
      ok = in.starts_with("HTTP/1.1 206");
      wanted = end + 4 + body;
    }
  }
  ::close(fd);
  if (!ok || in.size() < wanted) return std::nullopt;
  return std::pair{head_done, bench::now_seconds() - start};
}

struct Figures {
  std::vector<double> head_ms;  // "Range: bytes=0-" to its full head
  std::vector<double> body_ms;  // a small range to its whole body
  int failures = 0;
};

Figures play(std::uint16_t port, const std::string& path, int requests, std::chrono::milliseconds gap) {
  const std::string open_ended = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n";
  const std::string small = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000000-" +
                            std::to_string(1000000 + SMALL_RANGE - 1) + "\r\n\r\n";
  Figures out;
  for (int i = 0; i < requests; ++i) {
    if (const auto t = timed_request(port, open_ended, 0))
      out.head_ms.push_back(t->first * 1e3);
    else
      ++out.failures;
    if (const auto t = timed_request(port, small, SMALL_RANGE))
      out.body_ms.push_back(t->second * 1e3);
    else
      ++out.failures;
    std::this_thread::sleep_for(gap);
  }
  return out;
}

nlohmann::ordered_json summary(const char* label, const Figures& f) {
  const auto worst = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "%-16s head median %.2f ms, worst %.2f ms; 64 KiB body median %.2f ms, worst %.2f ms; %d failed\n",
      label, bench::median(f.head_ms), worst(f.head_ms), bench::median(f.body_ms), worst(f.body_ms),
      f.failures);
  std::fflush(stdout);
  return {{"head_median_ms", bench::median(f.head_ms)},
          {"head_worst_ms", worst(f.head_ms)},
          {"body_median_ms", bench::median(f.body_ms)},
          {"body_worst_ms", worst(f.body_ms)},
          {"failures", f.failures}};
}

int run(const std::vector<std::string>& args) {
  int requests = 50, slow = 70, idle = 50, non_reading = 64, churn = 8, hold = 300;
  int gap_ms = 100;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    int value = 0;
    const auto& text = args[i + 1];
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
      std::fprintf(stderr, "%s takes a whole number, not \"%s\"\n", args[i].c_str(), text.c_str());
      return 2;
    }
    if (args[i] == "--requests") requests = std::max(1, value);
    if (args[i] == "--slow") slow = std::max(0, value);
    if (args[i] == "--idle") idle = std::max(0, value);
    if (args[i] == "--non-reading") non_reading = std::max(0, value);
    if (args[i] == "--churn") churn = std::max(0, value);
    if (args[i] == "--hold") hold = std::max(0, value);
    if (args[i] == "--gap-ms") gap_ms = std::max(0, value);
  }
  // The churners' connections and the server's share this process's descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const fs::path dir = fs::temp_directory_path() / ("brellin-bench-media-" + std::to_string(::getpid()));
  const fs::path output = dir / "output";
  fs::create_directories(output / "job-1");
  const fs::path file = output / "job-1" / "song.wav";
  {
    std::string bytes(FILE_BYTES, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto server = shell::MediaServer::start(output, "token");
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    fs::remove_all(dir);
    return 1;
  }
  const std::uint16_t port = (*server)->port();
  const std::string path = "/token" + file.string();
  const std::string slow_head = "GET " + path + " HTTP/1.1\r\nX-Slow: ";
  const std::string whole_file = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto gap = std::chrono::milliseconds(gap_ms);

  // The player beside `crowds`, once they have had `settle` to take their places.
  const auto beside = [&](std::vector<Load::Crowd> crowds, std::chrono::milliseconds settle,
                          long& reconnects) {
    Load load(port, slow_head, whole_file, std::move(crowds));
    std::this_thread::sleep_for(settle);
    auto figures = play(port, path, requests, gap);
    reconnects = load.reconnects();
    return figures;
  };

  nlohmann::ordered_json line = {{"requests", requests},   {"slow_clients", slow},
                                 {"idle_clients", idle},   {"non_reading_clients", non_reading},
                                 {"churn_threads", churn}, {"churn_hold", hold}};
  line["alone"] = summary("alone", play(port, path, requests, gap));
  long reconnects = 0;
  // Every slow client has sent a few bytes before the player starts.
  line["loaded"] = summary("loaded", beside({{Kind::slow, slow}, {Kind::idle, idle}}, 3s, reconnects));
  line["loaded"]["reconnects"] = reconnects;
  line["refused_pipeline"] =
      summary("refused_pipeline", beside({{Kind::refused_pipeline, non_reading}}, 1s, reconnects));
  line["refused_pipeline"]["reconnects"] = reconnects;
  line["token_pipeline"] =
      summary("token_pipeline", beside({{Kind::token_pipeline, non_reading}}, 2s, reconnects));
  line["token_pipeline"]["reconnects"] = reconnects;
  {
    Churn churning(port, churn, hold);
    std::this_thread::sleep_for(1s);
    line["churn"] = summary("churn", play(port, path, requests, gap));
    line["churn"]["connections"] = churning.connections();
  }
  server->reset();
  fs::remove_all(dir);
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

const bench::Register registered("media-server", run);

}  // namespace
