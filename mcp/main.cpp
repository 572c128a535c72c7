// brellin-mcp: the companion MCP server. Speaks the protocol over standard input and output, one JSON
// message per line, until standard input ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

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

}  // namespace

int main() {
  // A client that goes away must end the server through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = take_protocol_stream();
  if (out == nullptr) {
    std::perror("brellin-mcp: standard output");
    return 1;
  }
  std::ios::sync_with_stdio(false);

  auto tool = std::make_shared<mcp::TranscribeTool>();
  bool connected = true;
  mcp::Server server(
      [tool](const mcp::TranscribeRequest& request, const common::ProgressCallback& progress) {
        return tool->run(request, progress);
      },
      [&](const std::string& line) { connected = connected && send_line(out, line); });
  for (std::string line; connected && std::getline(std::cin, line);) {
    if (auto answer = server.handle(line)) connected = send_line(out, *answer);
  }
  std::fclose(out);
  return 0;
}

// ONNX Runtime loses a few bytes inside CreateEnv; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
