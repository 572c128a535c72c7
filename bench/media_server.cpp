// brellin-bench media-server [--requests N] [--slow N] [--idle N] [--gap-ms MS]: times the player's
// requests to the loopback media server, first alone, then while N slow clients trickle a request head
// at one byte a second and N idle ones sit connected (each reconnected within 100 ms whenever the
// server drops it). Every player request is a fresh connection, as after a seek: "Range: bytes=0-" of
// a 4 MiB file, timed to its full response head, then a 64 KiB range, timed to its whole body. One JSON
// line at the end with the medians and the worst times in milliseconds, and the requests that got no
// answer within 5 s.
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t FILE_BYTES = 4 * 1024 * 1024;
constexpr std::size_t SMALL_RANGE = 64 * 1024;
// A player request that takes longer than this has failed: the page's player would have given up.
constexpr timeval PLAYER_PATIENCE{5, 0};
constexpr auto LOAD_TICK = 100ms;
constexpr int TICKS_PER_BYTE = 10;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &PLAYER_PATIENCE, sizeof PLAYER_PATIENCE);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &PLAYER_PATIENCE, sizeof PLAYER_PATIENCE);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Slow and idle clients on a thread of their own, kept connected for as long as it lives.
class Load {
 public:
  Load(std::uint16_t port, std::string slow_head, int slow, int idle)
      : port_(port), head_(std::move(slow_head)) {
    clients_.resize(static_cast<std::size_t>(slow + idle));
    for (int i = 0; i < slow; ++i) clients_[static_cast<std::size_t>(i)].slow = true;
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
    int fd = -1;
    bool slow = false;
    std::size_t sent = 0;
  };

  void run() {
    for (long tick = 0; !stop_; ++tick) {
      for (auto& c : clients_) {
        if (c.fd >= 0 && dropped(c.fd)) {
          ::close(c.fd);
          c.fd = -1;
        }
        if (c.fd < 0) {
          c.fd = connect_to(port_);
          c.sent = 0;
          if (c.fd >= 0 && tick > 0) ++reconnects_;
          if (c.fd < 0) continue;
        }
        if (c.slow && tick % TICKS_PER_BYTE == 0) {
          const char byte = c.sent < head_.size() ? head_[c.sent] : 'a';
          if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
        }
      }
      std::this_thread::sleep_for(LOAD_TICK);
    }
  }
  static bool dropped(int fd) {
    char c;
    const auto got = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  std::uint16_t port_;
  std::string head_;
  std::vector<Client> clients_;  // only the load thread touches them until it has ended
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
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
      "%-10s head median %.2f ms, worst %.2f ms; 64 KiB body median %.2f ms, worst %.2f ms; %d failed\n",
      label, bench::median(f.head_ms), worst(f.head_ms), bench::median(f.body_ms), worst(f.body_ms),
      f.failures);
  return {{"head_median_ms", bench::median(f.head_ms)},
          {"head_worst_ms", worst(f.head_ms)},
          {"body_median_ms", bench::median(f.body_ms)},
          {"body_worst_ms", worst(f.body_ms)},
          {"failures", f.failures}};
}

int run(const std::vector<std::string>& args) {
  int requests = 50, slow = 70, idle = 50;
  int gap_ms = 100;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--requests") requests = std::max(1, std::stoi(args[i + 1]));
    if (args[i] == "--slow") slow = std::max(0, std::stoi(args[i + 1]));
    if (args[i] == "--idle") idle = std::max(0, std::stoi(args[i + 1]));
    if (args[i] == "--gap-ms") gap_ms = std::max(0, std::stoi(args[i + 1]));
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
  const auto gap = std::chrono::milliseconds(gap_ms);

  const Figures alone = play(port, path, requests, gap);
  long reconnects = 0;
  Figures loaded;
  {
    Load load(port, "GET " + path + " HTTP/1.1\r\nX-Slow: ", slow, idle);
    // Every slow client has sent a few bytes before the player starts.
    std::this_thread::sleep_for(3s);
    loaded = play(port, path, requests, gap);
    reconnects = load.reconnects();
  }
  server->reset();
  fs::remove_all(dir);

  nlohmann::ordered_json line = {{"requests", requests},
                                 {"slow_clients", slow},
                                 {"idle_clients", idle},
                                 {"load_reconnects", reconnects},
                                 {"alone", summary("alone", alone)},
                                 {"loaded", summary("loaded", loaded)}};
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

const bench::Register registered("media-server", run);

}  // namespace
