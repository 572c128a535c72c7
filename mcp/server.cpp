#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <utility>

#include "app/mcp_setup.h"
#include "base/version.h"

namespace mcp {
namespace {

// Ordered everywhere: answers keep the key order they are written in, and an id goes back as it came.
using json = nlohmann::ordered_json;

struct RpcError {
  int code;
  std::string message;
};

using Answer = std::expected<json, RpcError>;

// Texts may carry file names in any byte encoding; what goes out is UTF-8 either way.
std::string line_of(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string result_line(const json& id, json result) {
  return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_line(const json& id, const RpcError& error) {
  return line_of(
      {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}});
}

RpcError invalid_params(const std::string& why) { return {INVALID_PARAMS, "Invalid params: " + why}; }

json tool_definition() {
  return {
      {"name", TOOL_NAME},
      {"title", "Transcribe audio to MIDI and MusicXML"},
      {"description",
       "Transcribes the notes of a recording (WAV, MP3, FLAC, Ogg, M4A and other common audio formats) "
       "on this computer and writes them as a MIDI file and a MusicXML score. Answers the paths of both "
       "files, the detected tempo in beats per minute and the key."},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Path of the audio file to transcribe."}}},
          {"outputDir",
           {{"type", "string"},
            {"description",
             "Folder for the MIDI and MusicXML files, created when missing. Without it the files go to a "
             "new temporary folder."}}}}},
        {"required", {"path"}}}},
      {"outputSchema",
       {{"type", "object"},
        {"properties",
         {{"midiPath", {{"type", "string"}, {"description", "The MIDI file written."}}},
          {"musicxmlPath",
           {{"type", {"string", "null"}},
            {"description", "The MusicXML score written; null when no score could be made."}}},
          {"tempo",
           {{"type", {"number", "null"}},
            {"description",
             "Detected tempo in beats per minute; null when none was found (the files use 120)."}}},
          {"key", {{"type", {"string", "null"}}, {"description", "Detected key, e.g. \"A minor\"."}}},
          {"notes", {{"type", "integer"}, {"description", "Number of notes transcribed."}}}}},
        {"required", {"midiPath", "musicxmlPath", "tempo", "key", "notes"}}}},
  };
}

Answer initialize(const json& params) {
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string())
    return std::unexpected(invalid_params("initialize needs the client's protocolVersion as a string"));
  const std::string& asked = requested->get_ref<const std::string&>();
  const bool known = std::ranges::find(PROTOCOL_VERSIONS, asked) != PROTOCOL_VERSIONS.end();
  return json{
      {"protocolVersion", known ? asked : std::string(PROTOCOL_VERSIONS.front())},
      {"capabilities", {{"tools", json::object()}}},
      {"serverInfo", {{"name", app::mcp_setup::SERVER_EXE_NAME}, {"version", base::VERSION}}},
  };
}

json tool_result(const ToolResult& result) {
  json answer = {{"content", {{{"type", "text"}, {"text", result.text}}}}};
  if (result.structured) answer["structuredContent"] = *result.structured;
  answer["isError"] = result.is_error;
  return answer;
}

ToolResult argument_error(std::string text) { return {std::move(text), std::nullopt, true}; }

// The tool's arguments against its input schema. A mistake here is answered as a tool error, which the
// model reads and can correct, rather than as a protocol error.
std::expected<TranscribeRequest, ToolResult> read_arguments(const json& args) {
  TranscribeRequest request;
  const auto path = args.find("path");
  if (path == args.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
    return std::unexpected(argument_error("path must be a string naming the audio file to transcribe"));
  request.path = path->get<std::string>();
  // A NUL would end the name early at the system call: another file than the one asked for.
  if (request.path.find('\0') != std::string::npos)
    return std::unexpected(argument_error("path must not contain a NUL character"));
  if (const auto dir = args.find("outputDir"); dir != args.end() && !dir->is_null()) {
    if (!dir->is_string() || dir->get_ref<const std::string&>().empty())
      return std::unexpected(argument_error("outputDir must be a string naming a folder"));
    request.output_dir = dir->get<std::string>();
    if (request.output_dir->find('\0') != std::string::npos)
      return std::unexpected(argument_error("outputDir must not contain a NUL character"));
  }
  return request;
}

// Progress notifications for a call that asked for them with a token, one per network window.
common::ProgressCallback progress_reporter(const json& params, const LineSink& notify) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return [](std::uint64_t, std::uint64_t) { return true; };
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer()))
    return [](std::uint64_t, std::uint64_t) { return true; };
  return [token = *token, &notify, sent = std::optional<std::uint64_t>()](std::uint64_t done,
                                                                          std::uint64_t total) mutable {
    // The protocol wants every notification to move forward.
    if (sent && done <= *sent) return true;
    sent = done;
    notify(line_of({{"jsonrpc", "2.0"},
                    {"method", "notifications/progress"},
                    {"params", {{"progressToken", token}, {"progress", done}, {"total", total}}}}));
    return true;
  };
}

}  // namespace

Server::Server(Transcriber transcribe, LineSink notify)
    : transcribe_(std::move(transcribe)), notify_(std::move(notify)) {}

json Server::call_tool(const json& params) {
  const auto args = params.find("arguments");
  auto request = read_arguments(args == params.end() ? json::object() : *args);
  if (!request) return tool_result(request.error());
  return tool_result(transcribe_(*request, progress_reporter(params, notify_)));
}

std::optional<std::string> Server::handle(std::string_view line) {
  if (std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
    return std::nullopt;
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded()) return error_line(nullptr, {PARSE_ERROR, "Parse error"});
  if (!message.is_object())
    return error_line(nullptr, {INVALID_REQUEST, "Invalid Request: not a JSON object"});

  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  if (method == message.end()) {
    // A response to a request of ours: this server sends none, so there is nothing to match it with.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_line(has_id && (id->is_string() || id->is_number()) ? *id : json(nullptr),
                      {INVALID_REQUEST, "Invalid Request: no method"});
  }
  if (has_id && !id->is_string() && !id->is_number_integer())
    return error_line(nullptr, {INVALID_REQUEST, "Invalid Request: the id must be a string or an integer"});
  const json& request_id = has_id ? *id : json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0" || !method->is_string()) {
    if (!has_id) return std::nullopt;
    return error_line(request_id, {INVALID_REQUEST, "Invalid Request: not a JSON-RPC 2.0 request"});
  }
  // Notifications (initialized, cancelled, progress, ...) need nothing from this server and are never
  // answered.
  if (!has_id) return std::nullopt;

  const std::string& name = method->get_ref<const std::string&>();
  const auto params_member = message.find("params");
  if (params_member != message.end() && !params_member->is_object())
    return error_line(request_id, invalid_params("params must be an object"));
  const json params = params_member == message.end() ? json::object() : *params_member;

  try {
    Answer answer;
    if (name == "initialize") {
      answer = initialize(params);
    } else if (name == "ping") {
      answer = json::object();
    } else if (name == "tools/list") {
      answer = json{{"tools", {tool_definition()}}};
    } else if (name == "tools/call") {
      const auto tool = params.find("name");
      if (tool == params.end() || !tool->is_string())
        answer = std::unexpected(invalid_params("tools/call needs the tool's name"));
      else if (*tool != TOOL_NAME)
        answer = std::unexpected(invalid_params("unknown tool " + tool->get<std::string>()));
      else if (const auto args = params.find("arguments"); args != params.end() && !args->is_object())
        answer = std::unexpected(invalid_params("the tool's arguments must be an object"));
      else
        answer = call_tool(params);
    } else {
      answer = std::unexpected(RpcError{METHOD_NOT_FOUND, "Method not found: " + name});
    }
    return answer ? result_line(request_id, std::move(*answer)) : error_line(request_id, answer.error());
  } catch (const std::exception& e) {
    return error_line(request_id, {INTERNAL_ERROR, std::string("Internal error: ") + e.what()});
  }
}

}  // namespace mcp
