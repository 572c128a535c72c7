// The loopback HTTP server that plays the job output folder to the page's <audio> elements (WebKitGTK
// does not play media from a custom scheme). Bound to 127.0.0.1 on a free port, it answers only GET
// and HEAD of "/<token>/<percent-encoded absolute path>" inside the scope of media_scope.h, with
// single byte ranges (206) so that players can seek, and keeps connections alive between requests
// (a refusal closes its connection: only the page holds the token).
// It runs on a thread of its own, so that streaming a large file never holds up the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/media_scope.h"

namespace shell {

// How many connections the server keeps and how long each may take over each part of its life. Any
// program on the machine may connect, so none of them may hold a place the page's players need: a
// player asks as soon as it connects and takes what it is sent at once, and that is what keeps a place.
struct MediaServerSettings {
  // Connections kept at once. When all are taken, a newcomer waits unanswered (a quarter of this many
  // at most) until it asks for something; its place then comes, in this order, from a connection
  // that has not asked for anything yet (silent, or still sending its first head), one kept alive
  // after its answers, or one whose answer has taken nothing for `stall_grace`; within each, the one
  // waiting or stalled longest. When none of them is there, the newcomer is closed.
  std::size_t max_connections = 64;
  // The whole request head must be in within this of the connection's start, or of the end of the
  // previous answer on a kept-alive connection, however it trickles in.
  std::chrono::milliseconds head_deadline{10'000};
  // A connection that has sent nothing of a (next) request is closed after this. Players reconnect.
  std::chrono::milliseconds idle_limit{5'000};
  // A client that takes nothing of an answer for this long is dropped. A media element stops reading
  // while the player is paused with a full buffer, and must keep its download through such a pause.
  std::chrono::milliseconds stalled_limit{60'000};
  // An answer that has taken nothing for this long may lose its place to a newcomer when all are
  // taken (a paused player reconnects when it plays on); one that took bytes more recently is moving
  // and keeps it. Short, so that clients that stall and reconnect over and over cannot keep every
  // place young.
  std::chrono::milliseconds stall_grace{100};
  // How long the server stops accepting when the process has no file descriptor left for a new
  // connection; it accepts again at once when one of its own connections closes.
  std::chrono::milliseconds accept_pause{100};
  // How files are opened below the scope; tests ask for the fall-back by name.
  MediaOpen open = MediaOpen::automatic;
};

class MediaServer {
 public:
  // Listens at once and serves until destroyed. `output_root` is the scope; without one (the data
  // folder did not resolve) every request is refused.
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(
      std::optional<std::filesystem::path> output_root, std::string token, MediaServerSettings settings = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/TOKEN": what the page puts in front of an encoded absolute path.
  std::string base_url() const;

 private:
  MediaServer() = default;
  void run();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to by the destructor to end the thread
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<std::filesystem::path> output_root_;
  MediaServerSettings settings_;
  std::thread thread_;
};

}  // namespace shell
