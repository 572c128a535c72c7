#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <expected>
#include <system_error>
#include <utility>

#include "app/mcp_setup.h"
#include "base/json.h"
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

json result_message(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_message(const json& id, const RpcError& error) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}};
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

ToolResult argument_error(std::string text) { return {std::move(text), std::nullopt, true, {}, {}}; }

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

// Whether a request id (a string or an integer) was given in a usable form.
bool is_request_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// Reads the top-level "id" of a message too deep to be built, event by event and keeping nothing
// else, so that the refusal can still go to the request it answers.
class TopLevelId : public nlohmann::json_sax<json> {
 public:
  json id;  // null until a usable one is read

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool value) override { return scalar(json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
  bool string(string_t& value) override { return scalar(json(value)); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  // Keys at depth 1 are the top-level object's own.
  bool key(string_t& name) override {
    id_next_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(json value) {
    if (id_next_ && is_request_id(value)) id = std::move(value);
    id_next_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    id_next_ = false;
    return true;
  }
  bool close() {
    --depth_;
    id_next_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool id_next_ = false;  // the next value is the top-level object's "id"
};

// The id of a well-formed message that was refused for its depth; none when the text is not JSON.
std::optional<json> id_of_deep_message(std::string_view line) {
  TopLevelId reader;
  if (!json::sax_parse(line, &reader)) return std::nullopt;
  return reader.id;
}

}  // namespace

void ToolResult::discard() {
  commit = nullptr;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    std::filesystem::remove(*it, ec);  // fails, and so keeps, a folder that holds something else
  }
}

// The requests of one batch, answered together as one array.
struct Server::Batch {
  json answers = json::array();  // guarded by Server::mutex_
  std::size_t waiting = 0;       // guarded by Server::mutex_: its calls still queued or running
  bool sealed = false;           // guarded by Server::mutex_: every member has been read
};

struct Server::Call {
  json id;
  TranscribeRequest request;
  std::optional<json> progress_token;  // none: the client asked for no progress notifications
  std::shared_ptr<Batch> batch;        // null for a call on a line of its own
  // Set under Server::mutex_; read without it by the running call's progress callback.
  std::atomic<bool> cancelled{false};
};

Server::Server(Transcriber transcribe, LineSink send, std::function<void()> ended)
    : transcribe_(std::move(transcribe)),
      sink_(std::move(send)),
      ended_(std::move(ended)),
      worker_([this] { work(); }) {}

Server::~Server() { stop(true, true); }

void Server::close() { stop(false, false); }

void Server::finish() { stop(false, true); }

void Server::abandon() { stop(true, true); }

void Server::stop(bool cancel, bool wait) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (cancel) give_up_locked();
  }
  work_ready_.notify_all();
  if (wait && worker_.joinable()) worker_.join();
}

void Server::send(const std::string& line) {
  {
    std::lock_guard lock(write_mutex_);
    if (unreachable_) return;
    if (sink_(line)) return;
    unreachable_ = true;
  }
  // Nobody reads the answers any more: the work done for them is given up, and the worker ends.
  {
    std::lock_guard lock(mutex_);
    give_up_locked();
  }
  work_ready_.notify_all();
}

void Server::give_up_locked() {
  closing_ = abandoned_ = true;
  queue_.clear();
  if (running_) running_->cancelled = true;
}

void Server::receive(std::string_view line) {
  if (std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
    return;
  const auto message = base::read_json<json>(line, base::LENIENT_JSON);
  if (!message) {
    if (message.error() == base::JsonProblem::too_deep) {
      if (const auto id = id_of_deep_message(line))
        return send(line_of(
            error_message(*id, {INVALID_REQUEST, "Invalid Request: nested deeper than " +
                                                     std::to_string(base::MAX_JSON_DEPTH) + " levels"})));
    }
    return send(line_of(error_message(nullptr, {PARSE_ERROR, "Parse error"})));
  }
  if (message->is_array() && protocol_version_ == BATCH_PROTOCOL_VERSION) return receive_batch(*message);
  if (auto answer = dispatch(*message, nullptr)) send(line_of(*answer));
}

void Server::receive_overlong() {
  send(line_of(error_message(nullptr, {PARSE_ERROR, "Parse error: a line longer than " +
                                                        std::to_string(MAX_LINE_BYTES) + " bytes"})));
}

void Server::receive_batch(const json& members) {
  if (members.empty())
    return send(line_of(error_message(nullptr, {INVALID_REQUEST, "Invalid Request: an empty batch"})));
  const auto batch = std::make_shared<Batch>();
  for (const json& member : members) {
    std::optional<json> answer = dispatch(member, batch);
    if (!answer) continue;
    std::lock_guard lock(mutex_);
    batch->answers.push_back(std::move(*answer));
  }
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    batch->sealed = true;
    line = settle_locked(*batch);
  }
  if (line) send(*line);
}

std::optional<std::string> Server::settle_locked(Batch& batch) {
  // A batch of notifications, or of calls that were all cancelled, gets no answer at all.
  if (!batch.sealed || batch.waiting > 0 || batch.answers.empty()) return std::nullopt;
  return line_of(batch.answers);
}

std::optional<json> Server::dispatch(const json& message, const std::shared_ptr<Batch>& batch) {
  if (!message.is_object())
    return error_message(nullptr, {INVALID_REQUEST, "Invalid Request: not a JSON object"});

  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  if (method == message.end()) {
    // A response to a request of ours: this server sends none, so there is nothing to match it with.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_message(has_id && (id->is_string() || id->is_number()) ? *id : json(nullptr),
                         {INVALID_REQUEST, "Invalid Request: no method"});
  }
  if (has_id && !is_request_id(*id))
    return error_message(nullptr,
                         {INVALID_REQUEST, "Invalid Request: the id must be a string or an integer"});
  const json& request_id = has_id ? *id : json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0" || !method->is_string()) {
    if (!has_id) return std::nullopt;
    return error_message(request_id, {INVALID_REQUEST, "Invalid Request: not a JSON-RPC 2.0 request"});
  }
  const std::string& name = method->get_ref<const std::string&>();
  const auto params_member = message.find("params");
  const bool params_ok = params_member == message.end() || params_member->is_object();
  // Notifications are never answered; of those a client sends (initialized, cancelled, progress, ...)
  // only a cancellation asks anything of this server.
  if (!has_id) {
    if (name == "notifications/cancelled" && params_member != message.end() && params_ok)
      cancel(*params_member);
    return std::nullopt;
  }
  if (!params_ok) return error_message(request_id, invalid_params("params must be an object"));
  const json params = params_member == message.end() ? json::object() : *params_member;

  try {
    Answer answer;
    if (name == "initialize") {
      // Nothing else can be asked before the session's version is agreed.
      if (batch) {
        answer = std::unexpected(
            RpcError{INVALID_REQUEST, "Invalid Request: initialize cannot be part of a batch"});
      } else {
        answer = initialize(params);
        if (answer) protocol_version_ = answer->at("protocolVersion").get<std::string>();
      }
    } else if (name == "ping") {
      answer = json::object();
    } else if (name == "tools/list") {
      answer = json{{"tools", {tool_definition()}}};
    } else if (name == "tools/call") {
      const auto tool = params.find("name");
      const auto args = params.find("arguments");
      if (tool == params.end() || !tool->is_string()) {
        answer = std::unexpected(invalid_params("tools/call needs the tool's name"));
      } else if (*tool != TOOL_NAME) {
        answer = std::unexpected(invalid_params("unknown tool " + tool->get<std::string>()));
      } else if (args != params.end() && !args->is_object()) {
        answer = std::unexpected(invalid_params("the tool's arguments must be an object"));
      } else {
        auto request = read_arguments(args == params.end() ? json::object() : *args);
        if (!request) {
          answer = tool_result(request.error());
        } else {
          queue(request_id, std::move(*request), params, batch);
          return std::nullopt;
        }
      }
    } else {
      answer = std::unexpected(RpcError{METHOD_NOT_FOUND, "Method not found: " + name});
    }
    return answer ? result_message(request_id, std::move(*answer))
                  : error_message(request_id, answer.error());
  } catch (const std::exception& e) {
    return error_message(request_id, {INTERNAL_ERROR, std::string("Internal error: ") + e.what()});
  }
}

void Server::queue(json id, TranscribeRequest request, const json& params,
                   const std::shared_ptr<Batch>& batch) {
  auto call = std::make_shared<Call>();
  call->id = std::move(id);
  call->request = std::move(request);
  call->batch = batch;
  // Progress is reported only to a call that asked for it with a token.
  if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (const auto token = meta->find("progressToken");
        token != meta->end() && (token->is_string() || token->is_number_integer()))
      call->progress_token = *token;
  }
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    if (batch) ++batch->waiting;
    queue_.push_back(std::move(call));
  }
  work_ready_.notify_one();
}

void Server::cancel(const json& params) {
  // An unknown or finished request is no error: the cancellation may have crossed its answer.
  const auto target = params.find("requestId");
  if (target == params.end() || !is_request_id(*target)) return;
  std::vector<std::string> settled;
  {
    std::lock_guard lock(mutex_);
    if (running_ && running_->id == *target) running_->cancelled = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->id != *target) {
        ++it;
        continue;
      }
      if (const auto& batch = (*it)->batch) {
        --batch->waiting;
        if (auto line = settle_locked(*batch)) settled.push_back(std::move(*line));
      }
      it = queue_.erase(it);
    }
  }
  for (const std::string& line : settled) send(line);
}

void Server::work() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      call = std::move(queue_.front());
      queue_.pop_front();
      running_ = call;
    }
    run(*call);
  }
  if (ended_) ended_();
}

void Server::run(Call& call) {
  const common::ProgressCallback progress = [this, &call, sent = std::optional<std::uint64_t>()](
                                                std::uint64_t done, std::uint64_t total) mutable {
    if (call.cancelled) return false;
    // The protocol wants every notification to move forward.
    if (!call.progress_token || (sent && done <= *sent)) return true;
    sent = done;
    send(line_of(
        {{"jsonrpc", "2.0"},
         {"method", "notifications/progress"},
         {"params", {{"progressToken", *call.progress_token}, {"progress", done}, {"total", total}}}}));
    return true;
  };
  ToolResult result;
  std::optional<std::string> failure;
  try {
    result = transcribe_(call.request, progress);
  } catch (const std::exception& e) {
    failure = std::string("Internal error: ") + e.what();
  }
  // Decided under the lock, and the call's files put in place there too: a cancellation or a stop
  // that comes later finds the call finished and is ignored, one that came earlier finds the user's
  // files as they were.
  bool cancelled;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    cancelled = call.cancelled;
    if (!cancelled) {
      if (!failure && result.commit) std::exchange(result.commit, nullptr)(result);
      json answer = failure ? error_message(call.id, {INTERNAL_ERROR, *failure})
                            : result_message(call.id, tool_result(result));
      if (call.batch) {
        call.batch->answers.push_back(std::move(answer));
      } else {
        line = line_of(answer);
      }
    }
    if (call.batch) {
      --call.batch->waiting;
      line = settle_locked(*call.batch);
    }
  }
  // The client has given the call up: it keeps nothing of it and hears nothing of it.
  if (cancelled || failure) result.discard();
  if (line) send(*line);
}

}  // namespace mcp
