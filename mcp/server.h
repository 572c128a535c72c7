// The Model Context Protocol side of the companion server: JSON-RPC 2.0 messages, one per line. It
// offers one tool, the plain-mode transcription of a recording. Lines are read on the caller's thread
// and answered there at once, except the tool's calls, which run one after the other on a worker
// thread of the server's own: a ping or a list of the tools is answered while a call runs, and a call
// can be cancelled.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engines/common/progress.h"

namespace mcp {

inline constexpr std::string_view TOOL_NAME = "transcribe_audio";

// The protocol versions this server speaks, newest first; the first is offered to clients that ask
// for one it does not know.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};
// The one version whose sessions send JSON-RPC batches: the revision after it dropped them again.
inline constexpr std::string_view BATCH_PROTOCOL_VERSION = "2025-03-26";

// The longest line taken, its line break not counted: far above any real call. A longer one is
// answered with PARSE_ERROR and skipped up to the next line break.
inline constexpr std::size_t MAX_LINE_BYTES = 64 << 20;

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
  // What the call made that nobody had before, oldest first: the folders it created (none that existed
  // before) and any file of its own.
  std::vector<std::filesystem::path> created;
  // Puts what the call wrote in place of what stood at its names (the user's earlier files stay whole
  // until then). The server runs it once the call is sure to be answered, and only then; it may turn
  // the result into an error (a file that could not take its name), having undone the call itself.
  // Empty when there is nothing to put in place. Holds the call's output until it runs or is dropped.
  std::function<void(ToolResult&)> commit;

  // Undoes the call: drops what commit would have put in place, and removes what it made, newest
  // first. A folder that something else has put an entry into since is left standing.
  void discard();
};

// Does the work of one call, on the server's worker thread. `progress` takes the engine's
// (done, total) network windows and answers false once the call has been cancelled.
using Transcriber = std::function<ToolResult(const TranscribeRequest&, const common::ProgressCallback&)>;
// Sends one protocol line (no line break) to the client; false when the client can no longer be
// reached. Never called by two threads at once.
using LineSink = std::function<bool(const std::string&)>;

class Server {
 public:
  // Starts the worker thread. `ended`, when given, is called on the worker thread as it ends.
  Server(Transcriber transcribe, LineSink send, std::function<void()> ended = {});
  // Cancels what is still queued or running, as abandon() does.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes one line from the client. Everything but a call of the tool is answered before this returns
  // (a notification, a response or a blank line gets no answer; malformed input a JSON-RPC error, a
  // line that is not JSON -32700 with id null, one nested deeper than base::MAX_JSON_DEPTH -32600 with
  // its id where that can be read); a call is queued for the worker and answered when it
  // ends, a failing tool with a tool result flagged isError. A batch (an array), accepted only in a
  // session that negotiated BATCH_PROTOCOL_VERSION, is answered with one array once every request in
  // it is answered. Never blocks on a running call; never throws. Not called after finish().
  void receive(std::string_view line);
  // Answers a line longer than MAX_LINE_BYTES, which the reader skipped: -32700 with id null.
  void receive_overlong();

  // The client has no more to say: the calls received so far run and are answered, then the worker
  // thread ends. close() returns at once, finish() when the worker has ended.
  void close();
  void finish();

  // The client is gone: queued calls never start, a running call is stopped and what it made is
  // removed, and the worker thread ends. Returns when it has.
  void abandon();

 private:
  struct Batch;
  struct Call;

  std::optional<nlohmann::ordered_json> dispatch(const nlohmann::ordered_json& message,
                                                 const std::shared_ptr<Batch>& batch);
  void receive_batch(const nlohmann::ordered_json& members);
  void queue(nlohmann::ordered_json id, TranscribeRequest request, const nlohmann::ordered_json& params,
             const std::shared_ptr<Batch>& batch);
  void cancel(const nlohmann::ordered_json& params);
  std::optional<std::string> settle_locked(Batch& batch);
  void work();
  void run(Call& call);
  void send(const std::string& line);
  void stop(bool cancel, bool wait);
  void give_up_locked();

  Transcriber transcribe_;
  LineSink sink_;
  std::function<void()> ended_;
  // The version agreed by the last initialize; touched only by the thread that calls receive().
  std::string protocol_version_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<Call>> queue_;  // guarded by mutex_
  std::shared_ptr<Call> running_;            // guarded by mutex_; null between calls
  bool closing_ = false;                     // guarded by mutex_: the worker ends once the queue is empty
  bool abandoned_ = false;                   // guarded by mutex_: no call is queued any more

  // Held for each line written, so that lines from the reading thread and the worker never mix.
  std::mutex write_mutex_;
  bool unreachable_ = false;  // guarded by write_mutex_: a write has failed, nothing more is sent

  std::thread worker_;  // started last, once everything it reads exists
};

}  // namespace mcp
