// brellin-mcp: the companion MCP server. Speaks the protocol over standard input and output, one JSON
// message per line. When standard input ends, the calls received run to their answers before the
// server exits; SIGTERM or SIGINT (what a client sends when the server does not exit soon enough) and
// a client that no longer reads cancel them instead.
//
// Only the main thread writes to the client, and never more than the output takes without blocking:
// a client that stops reading holds up neither the calls nor the watch for stop signals. While its
// answers pile up, no more of its input is read.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mcp/transcribe_tool.h"

namespace {

// Standard output carries the protocol and nothing else. The protocol keeps a private copy of it, and
// the descriptor itself is pointed at standard error, so that whatever a library prints there (a
// runtime's log line) cannot corrupt the stream the client parses.
int take_protocol_output() {
  const int protocol = ::dup(STDOUT_FILENO);
  if (protocol < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(protocol);
    return -1;
  }
  return protocol;
}

// Answers waiting for the client beyond this are not added to by reading more of its requests.
constexpr std::size_t OUTBOX_HIGH_WATER = 1 << 20;

// The protocol lines on their way to the client.
class Outbox {
 public:
  // `wake` is told whenever there is something new to write.
  Outbox(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Queues one line; false once the client can no longer be reached. Any thread, never blocks.
  bool push(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      if (broken_) return false;
      queued_.append(line);
      queued_ += '\n';
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
  }

  // Writes what the output takes now, without blocking: a pipe ready for writing takes PIPE_BUF bytes
  // in one piece. False once the output is broken. Main thread only.
  bool write_some() {
    std::lock_guard lock(mutex_);
    while (!broken_ && sent_ < queued_.size()) {
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLOUT)) break;
      const std::size_t size = std::min<std::size_t>(queued_.size() - sent_, PIPE_BUF);
      const ssize_t put = ::write(fd_, queued_.data() + sent_, size);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put <= 0) {
        broken_ = true;
        break;
      }
      sent_ += static_cast<std::size_t>(put);
    }
    if (sent_ == queued_.size()) {
      queued_.clear();
      sent_ = 0;
    }
    return !broken_;
  }

  // The client has gone: nothing more is queued or written.
  void break_off() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queued_.size() - sent_;
  }

  int fd() const { return fd_; }

 private:
  const int fd_;
  const int wake_;
  mutable std::mutex mutex_;
  std::string queued_;    // guarded by mutex_: lines not yet written in full
  std::size_t sent_ = 0;  // guarded by mutex_: how much of queued_ has gone
  bool broken_ = false;   // guarded by mutex_
};

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Splits what arrives on a descriptor into lines of at most mcp::MAX_LINE_BYTES.
class LineReader {
 public:
  // Hands each complete line (without its line break) to `take`, and says `overlong` once for each
  // line past the bound, which is skipped up to its line break. False at the end of the input or on a
  // read error.
  template <class Take, class Overlong>
  bool read_from(int fd, Take&& take, Overlong&& overlong) {
    char chunk[READ_CHUNK];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    std::string_view fresh(chunk, static_cast<std::size_t>(n));
    if (skipping_) {
      const std::size_t end = fresh.find('\n');
      if (end == std::string_view::npos) return true;
      fresh.remove_prefix(end + 1);
      skipping_ = false;
    }
    buffer_.append(fresh);
    std::size_t start = 0;
    // Only the new bytes are searched: a long line arriving in many pieces is scanned once.
    for (std::size_t end; (end = buffer_.find('\n', scanned_)) != std::string::npos; scanned_ = start) {
      if (end - start > mcp::MAX_LINE_BYTES) {
        overlong();
      } else {
        take(std::string_view(buffer_).substr(start, end - start));
      }
      start = end + 1;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > mcp::MAX_LINE_BYTES) {
      overlong();
      buffer_.clear();
      buffer_.shrink_to_fit();
      scanned_ = 0;
      skipping_ = true;
    }
    return true;
  }

  // What followed the last line break: a last line the client did not end.
  std::string_view rest() const { return skipping_ ? std::string_view() : std::string_view(buffer_); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
  bool skipping_ = false;    // inside a line past the bound, whose answer has gone
};

}  // namespace

int main() {
  // A client that goes away must end the server through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const int out = take_protocol_output();
  if (out < 0) {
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

  // Wakes the main thread when a line is queued for the client or the worker has ended.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::perror("brellin-mcp: eventfd");
    return 1;
  }

  Outbox outbox(out, wake);
  std::atomic<bool> worker_ended = false;
  auto tool = std::make_shared<mcp::TranscribeTool>();
  mcp::Server server(
      [tool](const mcp::TranscribeRequest& request, const common::ProgressCallback& progress) {
        return tool->run(request, progress);
      },
      [&outbox](const std::string& line) { return outbox.push(line); },
      [&worker_ended, wake] {
        worker_ended = true;
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
      });

  LineReader reader;
  const auto take = [&](std::string_view line) { server.receive(line); };
  const auto overlong = [&] { server.receive_overlong(); };
  bool input_open = true;
  bool stopped = false;
  for (;;) {
    const bool writing = outbox.waiting() > 0;
    if (!input_open && worker_ended && !writing) break;
    const bool reading = input_open && outbox.waiting() < OUTBOX_HIGH_WATER;
    // The output is always watched: a client that closes its end is gone even while nothing is sent.
    pollfd ready[4] = {{signals, POLLIN, 0},
                       {wake, POLLIN, 0},
                       {out, static_cast<short>(writing ? POLLOUT : 0), 0},
                       {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(ready, 4, -1) < 0) {
      if (errno == EINTR) continue;
      stopped = true;
      break;
    }
    if (ready[0].revents != 0) {
      stopped = true;
      break;
    }
    if (ready[1].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
    if (ready[2].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (ready[2].revents != 0 && !outbox.write_some()) break;
    if (ready[3].revents != 0 && !reader.read_from(STDIN_FILENO, take, overlong)) {
      input_open = false;
      if (!reader.rest().empty()) server.receive(reader.rest());
      // The calls received still run and are answered, unless a stop signal comes first.
      server.close();
    }
  }
  if (stopped || input_open || !worker_ended) {
    // Stopped, or the client is gone: what is still waiting is never sent, and the calls are given up.
    outbox.break_off();
    server.abandon();
  } else {
    server.finish();
  }
  ::close(wake);
  ::close(signals);
  ::close(out);
  return 0;
}

// ONNX Runtime loses a few bytes inside CreateEnv; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
