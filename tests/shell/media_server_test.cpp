// The media server over real loopback connections: what it serves, how it
// refuses, ranges, connections kept alive, and clients that misbehave.
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A connection to the server, or -1 when none came within `patience`. A client that takes little at a
// time keeps the server's answer under way: `receive_buffer` bytes.
int open_connection(std::uint16_t port, int receive_buffer = 0, std::chrono::milliseconds patience = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const auto address = loopback(port);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(patience).count();
  const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = open_connection(port, receive_buffer);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

// Sends `raw` and reads until the server closes the connection.
std::string exchange(std::uint16_t port, const std::string& raw) {
  const int fd = connect_to(port);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  std::string out;
  char buf[65536];
  for (;;) {
    const auto got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Reads an answer's head, and nothing after it; empty when the server closed
// the connection first.
std::string read_head(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return {};
    out += c;
  }
  return out;
}

// Reads up to `length` bytes, fewer when the connection ends first.
std::string read_body(int fd, std::uint64_t length) {
  std::string out;
  char buf[65536];
  while (out.size() < length) {
    const auto got = ::recv(fd, buf, std::min<std::uint64_t>(length - out.size(), sizeof buf), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads one answer on a kept-alive connection, its body by Content-Length;
// empty when the server closed the connection first.
std::string read_response(int fd) {
  const auto head = read_head(fd);
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return head;
  const auto length = std::stoull(head.substr(at + 16));
  const auto body = read_body(fd, length);
  return body.size() == length ? head + body : std::string();
}

// True once the server has closed the connection (rather than the wait running
// out).
bool closed_by_server(int fd) {
  char c;
  const auto got = ::recv(fd, &c, 1, 0);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The player's request on fresh connections, sent again whenever the server closes one unanswered (as
// a media element does), until an answer comes or `limit` has passed; empty then.
std::string served_within(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto left = limit; left > 0ms; left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          until - std::chrono::steady_clock::now())) {
    const int fd = open_connection(port, 0, left);
    if (fd < 0) continue;
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
      response = read_response(fd);
    ::close(fd);
    if (!response.empty()) return response;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Sends `request` back to back, `times` times, or with none given until the server stops taking
// them (it has had no room for 200 ms) or ends the connection.
void pipeline(int fd, const std::string& request, std::optional<int> times) {
  std::string chunk;
  for (int i = 0; i < times.value_or(1000); ++i) chunk += request;
  do {
    for (std::string_view rest = chunk; !rest.empty();) {
      const auto put = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        rest.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      pollfd room{fd, POLLOUT, 0};
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&room, 1, 200) == 1) continue;
      return;
    }
  } while (!times);
}

// The processor time this whole process has used, all its threads together.
std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output / "job-1");
    content = std::string(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
    write_file(output / "job-1" / "big.wav", content);
    write_file(output / "job-1" / "100%.mp3", "ID3 percent");
    write_file(data / "settings.json", "{\"gpu\":\"off\"}");
    server = std::move(shell::MediaServer::start(output, "tok").value());
  }
  std::string get(const std::string& target, const std::string& headers = "") {
    return exchange(server->port(),
                    "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
  }
  std::string path_of(const std::string& name) { return "/tok" + (output / "job-1").string() + "/" + name; }
  std::string request_of(const std::string& name, const std::string& headers = "") {
    return "GET " + path_of(name) + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  }
  // A file far larger than the system's socket buffers, so that a client that
  // stops reading keeps its answer under way. Sparse: it costs no disk.
  std::uint64_t make_huge(const std::string& name) {
    constexpr std::uint64_t SIZE = 16 * 1024 * 1024;
    write_file(output / "job-1" / name, "");
    fs::resize_file(output / "job-1" / name, SIZE);
    return SIZE;
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path output = data / "output";
  std::string content;
  std::unique_ptr<shell::MediaServer> server;
};

TEST_F(MediaServerTest, ServesAWholeFileWithItsType) {
  EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/tok");
  const auto response = get(path_of("big.wav"));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: audio/wav\r\n"), std::string::npos);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(response.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(response) == content);
  // A literal "%" in a name arrives encoded once and is decoded once.
  EXPECT_EQ(body_of(get(path_of("100%25.mp3"))), "ID3 percent");
}

TEST_F(MediaServerTest, RangesAnswerPartialContent) {
  const auto response = get(path_of("big.wav"), "Range: bytes=1000-1999\r\n");
  EXPECT_EQ(status_line(response), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(response.find("Content-Range: bytes 1000-1999/" + std::to_string(content.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(body_of(response) == content.substr(1000, 1000));
  const auto tail = get(path_of("big.wav"), "range: bytes=-5\r\n");
  EXPECT_TRUE(body_of(tail) == content.substr(content.size() - 5));
  const auto past = get(path_of("big.wav"), "Range: bytes=99999999-\r\n");
  EXPECT_EQ(status_line(past), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_NE(past.find("Content-Range: bytes */" + std::to_string(content.size())), std::string::npos);
}

TEST_F(MediaServerTest, RefusesWhatLiesOutsideOrIsMalformed) {
  fs::create_symlink(data / "settings.json", output / "job-1" / "escape.wav");
  fs::create_symlink(data, output / "job-1" / "escape-dir");
  fs::create_hard_link(data / "settings.json", output / "job-1" / "hard.wav");
  ASSERT_EQ(::mkfifo((output / "job-1" / "fifo.wav").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/tok" + (data / "settings.json").string(), "HTTP/1.1 403 Forbidden"},
      {path_of("escape.wav"), "HTTP/1.1 403 Forbidden"},
      {path_of("escape-dir/settings.json"), "HTTP/1.1 403 Forbidden"},
      {path_of("hard.wav"), "HTTP/1.1 403 Forbidden"},
      // Answered at once: nothing waits for a writer to open the FIFO.
      {path_of("fifo.wav"), "HTTP/1.1 403 Forbidden"},
      {"/tok" + (output / "job-1").string(), "HTTP/1.1 403 Forbidden"},
      {path_of("../../settings.json"), "HTTP/1.1 400 Bad Request"},
      {path_of("%2E%2E/%2E%2E/settings.json"), "HTTP/1.1 400 Bad Request"},
      {"/tok" + (output / "job-1").string() + "%2Fbig.wav", "HTTP/1.1 400 Bad Request"},
      {path_of("missing.wav"), "HTTP/1.1 404 Not Found"},
      {"/wrong" + (output / "job-1" / "big.wav").string(), "HTTP/1.1 404 Not Found"},
      {(output / "job-1" / "big.wav").string(), "HTTP/1.1 404 Not Found"},
      {"http://127.0.0.1/tok" + (output / "job-1" / "big.wav").string(), "HTTP/1.1 404 Not Found"},
  };
  for (const auto& [target, status] : cases) {
    const auto response = get(target);
    EXPECT_EQ(status_line(response), status) << target;
    EXPECT_EQ(response.find("{\"gpu\""), std::string::npos) << target;
  }
  EXPECT_EQ(status_line(exchange(server->port(), "POST " + path_of("big.wav") + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(exchange(server->port(), "GARBAGE\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(exchange(server->port(), "GET / SPDY/9\r\n\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(exchange(server->port(), "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'))),
            "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(MediaServerTest, WithoutAScopeEverythingIsRefused) {
  auto unscoped = shell::MediaServer::start(std::nullopt, "tok").value();
  const auto response =
      exchange(unscoped->port(), "GET " + path_of("big.wav") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found");
}

TEST_F(MediaServerTest, KeepsConnectionsAliveForPipelinedRequests) {
  const std::string first = "GET " + path_of("big.wav") + " HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n";
  const std::string second = "HEAD " + path_of("100%25.mp3") + " HTTP/1.1\r\n\r\n";
  const std::string third = "GET " + path_of("100%25.mp3") + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  const auto all = exchange(server->port(), first + second + third);
  const auto one = all.find("HTTP/1.1 206");
  const auto two = all.find("HTTP/1.1 200", one);
  const auto three = all.find("HTTP/1.1 200", two + 1);
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  ASSERT_NE(three, std::string::npos);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n", one) + 4, 4), content.substr(0, 4));
  // The HEAD answer has no body: the third answer follows its head directly.
  EXPECT_EQ(all.find("\r\n\r\n", two) + 4, three);
  EXPECT_TRUE(all.ends_with("\r\n\r\nID3 percent"));
  // HTTP/1.0 ends the connection after one answer.
  const auto old = exchange(server->port(), "GET " + path_of("100%25.mp3") + " HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ends_with("ID3 percent"));
}

TEST_F(MediaServerTest, ClientsThatLeaveEarlyOrStallDoNotStopOthers) {
  // One client stalls half-way through a head, another leaves in the middle of
  // a large body.
  const int stalled = connect_to(server->port());
  ASSERT_GT(::send(stalled, "GET /tok", 8, MSG_NOSIGNAL), 0);
  const int leaving = connect_to(server->port());
  const std::string request = "GET " + path_of("big.wav") + " HTTP/1.1\r\n\r\n";
  ASSERT_GT(::send(leaving, request.data(), request.size(), MSG_NOSIGNAL), 0);
  char buf[1024];
  ASSERT_GT(::recv(leaving, buf, sizeof buf, 0), 0);
  ::close(leaving);
  const auto response = get(path_of("big.wav"));
  EXPECT_TRUE(body_of(response) == content);
  ::close(stalled);
}

// A folder on the way swapped with a link to another folder, over and over: no
// answer ever carries the other folder's file, however the opening and the
// swaps interleave.
TEST_F(MediaServerTest, SwappingAFolderForALinkNeverServesWhatLiesOutside) {
  const std::string inside(4096, 'i');
  const std::string outside(4096, 'o');
  fs::create_directories(output / "job-1" / "swap");
  write_file(output / "job-1" / "swap" / "x.wav", inside);
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "x.wav", outside);
  fs::create_symlink(dir / "elsewhere", output / "job-1" / "link");
  const std::string request = request_of("swap/x.wav");

  for (const auto how : {shell::MediaOpen::automatic, shell::MediaOpen::walk}) {
    SCOPED_TRACE(how == shell::MediaOpen::walk ? "walk" : "automatic");
    auto swapping_server = shell::MediaServer::start(output, "tok", {.open = how}).value();
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const auto a = (output / "job-1" / "swap").string();
      const auto b = (output / "job-1" / "link").string();
      while (!stop)
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    int served = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    int fd = connect_to(swapping_server->port());
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      const auto response = read_response(fd);
      ASSERT_FALSE(response.empty());
      ASSERT_EQ(response.find(outside.substr(0, 64)), std::string::npos) << "served the file outside";
      const auto status = status_line(response);
      if (status == "HTTP/1.1 200 OK") {
        ASSERT_TRUE(body_of(response) == inside);
        ++served;
      } else {
        ASSERT_TRUE(status == "HTTP/1.1 403 Forbidden" || status == "HTTP/1.1 404 Not Found") << status;
        ++refused;
        // A refusal ends its connection.
        ::close(fd);
        fd = connect_to(swapping_server->port());
      }
    }
    stop = true;
    swapper.join();
    ::close(fd);
    // Put the folder back where the next round expects it.
    if (fs::is_symlink(output / "job-1" / "swap")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (output / "job-1" / "swap").c_str(), AT_FDCWD,
                            (output / "job-1" / "link").c_str(), RENAME_EXCHANGE),
                0);
    }
    const std::string round = how == shell::MediaOpen::walk ? "walk" : "automatic";
    RecordProperty(round + "_served", served);
    RecordProperty(round + "_refused", refused);
    RecordProperty(round + "_swaps", std::to_string(swaps.load()));
  }
}

// One client trickles a head a byte at a time and never ends it; another
// connects and says nothing. Both lose their places at the deadlines while a
// player beside them is served.
TEST_F(MediaServerTest, SlowAndIdleClientsAreClosedAtTheirDeadlines) {
  auto strict =
      shell::MediaServer::start(output, "tok", {.head_deadline = 300ms, .idle_limit = 200ms}).value();
  const int slow = connect_to(strict->port());
  const int idle = connect_to(strict->port());
  bool slow_closed = false;
  std::string sent;
  const std::string head = "GET " + path_of("big.wav") + " HTTP/1.1\r\nX-Trickle: ";
  for (int i = 0; i < 500 && !slow_closed; ++i) {
    const char byte = i < static_cast<int>(head.size()) ? head[i] : 'a';
    if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) break;
    char c;
    const auto got = ::recv(slow, &c, 1, MSG_DONTWAIT);
    slow_closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    std::this_thread::sleep_for(20ms);
  }
  if (!slow_closed) slow_closed = closed_by_server(slow);
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_TRUE(body_of(exchange(strict->port(), request_of("100%25.mp3", "Connection: close\r\n"))) ==
              "ID3 percent");

  // A kept-alive connection that asks nothing more after an answer is closed
  // too.
  const int kept = connect_to(strict->port());
  const auto request = request_of("100%25.mp3");
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(status_line(read_response(kept)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_by_server(kept));
  for (const int fd : {slow, idle, kept}) ::close(fd);
}

// With every place taken, the connection that has waited longest for a head
// makes room; one with an answer under way keeps its place.
TEST_F(MediaServerTest, AFullTableMakesRoomForANewcomer) {
  const auto huge = make_huge("huge.wav");
  auto small = shell::MediaServer::start(output, "tok", {.max_connections = 3}).value();
  const int downloading = connect_to(small->port(), 4096);
  const auto request = request_of("huge.wav");
  ASSERT_EQ(::send(downloading, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(status_line(read_head(downloading)),
            "HTTP/1.1 200 OK");  // its answer is under way
  const int trickling = connect_to(small->port());
  ASSERT_EQ(::send(trickling, "GET /tok", 8, MSG_NOSIGNAL), 8);
  const int idle = connect_to(small->port());

  EXPECT_TRUE(body_of(exchange(small->port(), request_of("100%25.mp3", "Connection: close\r\n"))) ==
              "ID3 percent");
  EXPECT_TRUE(closed_by_server(trickling));
  const auto again = request_of("100%25.mp3");
  ASSERT_EQ(::send(idle, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(status_line(read_response(idle)), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_body(downloading, huge).size(), huge);
  for (const int fd : {downloading, trickling, idle}) ::close(fd);
}

// A client that takes nothing of its answer for long is dropped, and its place
// goes to another; while it holds the only place, newcomers are turned away.
TEST_F(MediaServerTest, AClientThatStopsReadingIsDropped) {
  const auto huge = make_huge("huge.wav");
  auto single =
      shell::MediaServer::start(output, "tok", {.max_connections = 1, .stalled_limit = 300ms}).value();
  const int stalled = connect_to(single->port(), 4096);
  const auto request = request_of("huge.wav");
  ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_EQ(status_line(read_head(stalled)), "HTTP/1.1 200 OK");

  std::string response;
  for (int attempt = 0; attempt < 500 && response.empty(); ++attempt) {
    response = exchange(single->port(), request_of("100%25.mp3", "Connection: close\r\n"));
    if (response.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(body_of(response) == "ID3 percent");
  EXPECT_LT(read_body(stalled, huge).size(), huge);
  ::close(stalled);
}

// A refusal ends its connection after the answer, whatever the request asked: only the page holds the
// token, and it has no use for a connection kept after a refusal. The answers the page gets keep it.
TEST_F(MediaServerTest, ARefusalClosesItsConnection) {
  struct Case {
    const char* name;
    std::string request;  // asks to keep the connection
    std::string status;
    bool kept;
  };
  const Case cases[] = {
      {"malformed", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"a path that escapes", request_of("../../settings.json"), "HTTP/1.1 400 Bad Request", false},
      {"outside the scope", "GET /tok" + (data / "settings.json").string() + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false},
      {"without the token", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"HEAD without the token", "HEAD / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 404 Not Found", false},
      {"another method", "POST " + path_of("big.wav") + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false},
      {"a head too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large", false},
      {"a file", request_of("100%25.mp3"), "HTTP/1.1 200 OK", true},
      {"a range past the end", request_of("big.wav", "Range: bytes=99999999-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable", true},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(server->port());
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    const auto response = c.request.starts_with("HEAD") ? read_head(fd) : read_response(fd);
    EXPECT_EQ(status_line(response), c.status) << c.name;
    EXPECT_NE(response.find(c.kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n"),
              std::string::npos)
        << c.name;
    if (c.kept) {
      const auto again = request_of("100%25.mp3");
      ASSERT_EQ(::send(fd, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
      EXPECT_EQ(status_line(read_response(fd)), "HTTP/1.1 200 OK") << c.name;
    } else {
      // Sooner than any idle limit would close it.
      const timeval limit{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      EXPECT_TRUE(closed_by_server(fd)) << c.name;
    }
    ::close(fd);
  }
}

// Every place is taken by a client with answers under way that it does not take: one that pipelines
// refused requests and never reads, or one that pipelines the page's own file and takes 512 bytes now
// and then. Neither counts as more alive than the player, which is answered within the bar.
TEST_F(MediaServerTest, ClientsThatTakeNothingDoNotHoldThePlayersPlace) {
  make_huge("huge.wav");
  struct Case {
    const char* name;
    std::string request;
    std::optional<int> times;  // none: for as long as the server takes them
    bool reads_now_and_then;
  };
  const Case cases[] = {
      {"without the token", "GET / HTTP/1.1\r\n\r\n", std::nullopt, false},
      {"with the token", request_of("huge.wav"), 100, true},
  };
  constexpr std::size_t PLACES = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto small = shell::MediaServer::start(output, "tok", {.max_connections = PLACES}).value();
    std::vector<int> clients;
    for (std::size_t i = 0; i < PLACES; ++i) {
      clients.push_back(connect_to(small->port(), 4096));
      pipeline(clients.back(), c.request, c.times);
    }
    // Each has the start of its first answer before the player comes.
    for (const int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      for (int tick = 1; c.reads_now_and_then && !stop; ++tick) {
        std::this_thread::sleep_for(10ms);
        if (tick % 50 != 0) continue;
        char buf[512];
        for (const int fd : clients) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      }
    });
    const auto response = served_within(small->port(), request_of("100%25.mp3", "Connection: close\r\n"), 2s);
    stop = true;
    reader.join();
    EXPECT_EQ(body_of(response), "ID3 percent");
    for (const int fd : clients) ::close(fd);
  }
}

// Every place is taken by an answer its client does not take, and the player asks a moment after it
// connects, when the server has already accepted it: it is not taken for a client that says nothing.
TEST_F(MediaServerTest, APlayerThatAsksAMomentAfterConnectingIsNotTakenForASilentOne) {
  make_huge("huge.wav");
  auto small = shell::MediaServer::start(output, "tok", {.max_connections = 2}).value();
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(connect_to(small->port(), 4096));
    pipeline(stalled.back(), request_of("huge.wav"), 1);
    ASSERT_EQ(status_line(read_head(stalled.back())), "HTTP/1.1 200 OK");
  }
  const int player = connect_to(small->port());
  std::this_thread::sleep_for(300ms);
  const auto request = request_of("100%25.mp3", "Connection: close\r\n");
  ASSERT_EQ(::send(player, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(body_of(read_response(player)), "ID3 percent");
  for (const int fd : stalled) ::close(fd);
  ::close(player);
}

// Clients connect as fast as they can, some resetting at once, others holding many silent
// connections; the player's requests, each on a fresh connection, are answered all the same: at most
// one in twenty goes unanswered.
TEST_F(MediaServerTest, ConnectionChurnDoesNotKeepThePlayerOut) {
  auto small = shell::MediaServer::start(output, "tok", {.max_connections = 8}).value();
  const auto port = small->port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; ++i) {
    churners.emplace_back([&, resets = i % 2 == 0] {
      std::vector<int> held;
      while (!stop) {
        if (resets) {
          const int fd = open_connection(port, 0, 1s);
          if (fd < 0) continue;
          const linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(fd);
          continue;
        }
        std::erase_if(held, [](int fd) {
          char c;
          const auto got = ::recv(fd, &c, 1, MSG_DONTWAIT);
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
          ::close(fd);
          return true;
        });
        while (held.size() < 100 && !stop)
          if (const int fd = open_connection(port, 0, 1s); fd >= 0) held.push_back(fd);
      }
      for (const int fd : held) ::close(fd);
    });
  }
  constexpr int REQUESTS = 40;
  const auto request = request_of("100%25.mp3", "Connection: close\r\n");
  int unanswered = 0;
  for (int i = 0; i < REQUESTS; ++i) {
    const int fd = open_connection(port, 0, 2s);
    std::string response;
    if (fd >= 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
      response = read_response(fd);
    if (fd >= 0) ::close(fd);
    if (body_of(response) != "ID3 percent") ++unanswered;
  }
  stop = true;
  for (auto& t : churners) t.join();
  EXPECT_LE(unanswered, REQUESTS / 20);
  RecordProperty("unanswered", unanswered);
}

// The process has no descriptor left for a new connection while clients knock: the server waits for
// room rather than spinning on a listening socket that stays readable, and the player that knocked
// meanwhile is answered once there is room.
TEST_F(MediaServerTest, AFullFileTableNeitherSpinsNorStopsServing) {
  auto paused = shell::MediaServer::start(output, "tok").value();
  std::vector<int> knocking;
  for (int i = 0; i < 20; ++i) knocking.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int player = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = loopback(paused->port());
  const auto request = request_of("100%25.mp3", "Connection: close\r\n");
  {
    testing_support::FullFileTable full;
    for (const int fd : knocking)
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::connect(player, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(player, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const auto before = process_cpu_time();
    std::this_thread::sleep_for(1s);
    const auto used = process_cpu_time() - before;
    full.release();
    // A fault bar, not a speed target: a spinning thread takes the whole second.
    EXPECT_LT(used, 300ms);
  }
  const timeval limit{2, 0};
  ::setsockopt(player, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(body_of(read_response(player)), "ID3 percent");
  for (const int fd : knocking) ::close(fd);
  ::close(player);
}

}  // namespace
