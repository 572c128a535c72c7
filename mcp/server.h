// The Model Context Protocol side of the companion server: JSON-RPC 2.0 messages, one per line,
// each answered by at most one line. It offers one tool, the plain-mode transcription of a recording.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engines/common/progress.h"

namespace mcp {

inline constexpr std::string_view TOOL_NAME = "transcribe_audio";

// The protocol versions this server speaks, newest first; the first is offered to clients that ask
// for one it does not know.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The arguments of one call of the tool, already checked against its input schema.
struct TranscribeRequest {
  std::string path;
  std::optional<std::string> output_dir;  // none: a fresh temporary folder
};

// The tool's answer: a text for the reader and, on success, the record of the tool's output schema
// {midiPath, musicxmlPath, tempo, key, notes}.
struct ToolResult {
  std::string text;
  std::optional<nlohmann::ordered_json> structured;
  bool is_error = false;
};

// Does the work of one call. `progress` takes the engine's (done, total) network windows; answering
// it never cancels.
using Transcriber = std::function<ToolResult(const TranscribeRequest&, const common::ProgressCallback&)>;
// Sends one protocol line (no line break) to the client while a call runs: progress notifications.
using LineSink = std::function<void(const std::string&)>;

class Server {
 public:
  Server(Transcriber transcribe, LineSink notify);

  // The answer to one line from the client, or none for a notification, a response, or a blank line.
  // Malformed input answers a JSON-RPC error (a line that is not JSON: -32700 with id null); a failing
  // tool answers a tool result with isError. Never throws.
  std::optional<std::string> handle(std::string_view line);

 private:
  nlohmann::ordered_json call_tool(const nlohmann::ordered_json& params);

  Transcriber transcribe_;
  LineSink notify_;
};

}  // namespace mcp
