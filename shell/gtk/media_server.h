// The loopback HTTP server that plays the job output folder to the page's <audio> elements (WebKitGTK
// will not play them from a custom scheme). Bound to 127.0.0.1 on a free port, it answers only
// "/<token>/<absolute path>" requests inside the scope, with Range support so players can seek.
// Runs on the GLib main context of the thread that starts it; files are mapped, not read, so a large
// file never holds up the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

typedef struct _SoupServer SoupServer;

namespace shell::gtk {

class MediaServer {
 public:
  // Listens at once. `output_root` is the scope (none when the data folder does not resolve: every
  // request is then refused).
  static std::expected<MediaServer*, std::string> start(std::optional<std::filesystem::path> output_root);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/TOKEN": what the page puts in front of an encoded absolute path.
  std::string base_url() const;

 private:
  MediaServer() = default;
  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<std::filesystem::path> output_root_;

  friend struct MediaServerAccess;
};

}  // namespace shell::gtk
