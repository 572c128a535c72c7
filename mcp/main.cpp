// brellin-mcp: the companion MCP server. Speaks the protocol over standard input and output, one JSON
// message per line. When standard input ends, the calls received run to their answers before the
// server exits; SIGTERM or SIGINT (what a client sends when the server does not exit soon enough) and
// a client that no longer reads cancel them instead.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mcp/transcribe_tool.h"

namespace {

// Standard output carries the protocol and nothing else. The protocol keeps a private copy of it, and
// the descriptor itself is pointed at standard error, so that whatever a library prints there (a
// runtime's log line) cannot corrupt the stream the client parses.
std::FILE* take_protocol_stream() {
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(protocol);
    return nullptr;
  }
  return ::fdopen(protocol, "w");
}

bool send_line(std::FILE* out, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fputc('\n', out) != EOF &&
         std::fflush(out) == 0;
}

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Splits what arrives on a descriptor into lines.
class LineReader {
 public:
  // Hands each complete line (without its line break) to `take`; false at the end of the input or on
  // a read error.
  template <class Take>
  bool read_from(int fd, Take&& take) {
    char chunk[READ_CHUNK];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Only the new bytes are searched: a long line arriving in many pieces is scanned once.
    for (std::size_t end; (end = buffer_.find('\n', scanned_)) != std::string::npos; scanned_ = start) {
      take(std::string_view(buffer_).substr(start, end - start));
      start = end + 1;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    return true;
  }

  // What followed the last line break: a last line the client did not end.
  const std::string& rest() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
};

}  // namespace

int main() {
  // A client that goes away must end the server through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = take_protocol_stream();
  if (out == nullptr) {
    std::perror("brellin-mcp: standard output");
    return 1;
  }
  // The stop signals are taken from a descriptor, beside standard input, and are blocked in every
  // thread: the mask is set before the server starts its worker, which passes it on to the threads of
  // the inference runtime.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const int signals = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) == 0
                          ? ::signalfd(-1, &stop_signals, SFD_CLOEXEC)
                          : -1;
  if (signals < 0) {
    std::perror("brellin-mcp: signals");
    return 1;
  }

  // Tells the main thread that the worker has ended, while it waits for that or a stop signal.
  const int ended = ::eventfd(0, EFD_CLOEXEC);
  if (ended < 0) {
    std::perror("brellin-mcp: eventfd");
    return 1;
  }

  auto tool = std::make_shared<mcp::TranscribeTool>();
  std::atomic<bool> connected = true;
  mcp::Server server(
      [tool](const mcp::TranscribeRequest& request, const common::ProgressCallback& progress) {
        return tool->run(request, progress);
      },
      [&](const std::string& line) {
        if (send_line(out, line)) return true;
        connected = false;
        return false;
      },
      [ended] {
        const std::uint64_t one = 1;
        if (::write(ended, &one, sizeof one) < 0) std::perror("brellin-mcp: eventfd");
      });

  LineReader reader;
  const auto take = [&](std::string_view line) { server.receive(line); };
  bool stopped = false;
  for (bool more = true; more && connected;) {
    pollfd ready[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      more = errno == EINTR;
    } else if (ready[0].revents != 0) {
      stopped = true;
      more = false;
    } else if (ready[1].revents != 0) {
      more = reader.read_from(STDIN_FILENO, take);
    }
  }
  if (!stopped && connected) {
    if (!reader.rest().empty()) server.receive(reader.rest());
    // The calls received still run and are answered, unless a stop signal comes first.
    server.close();
    pollfd ready[2] = {{signals, POLLIN, 0}, {ended, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
    }
    stopped = ready[0].revents != 0;
  }
  if (stopped || !connected) {
    server.abandon();
  } else {
    server.finish();
  }
  ::close(ended);
  ::close(signals);
  std::fclose(out);
  return 0;
}

// ONNX Runtime loses a few bytes inside CreateEnv; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
