// The protocol layer of the MCP server with a stand-in for the transcription: the answer to each line,
// and how the tool's calls run on the server's worker while further lines keep arriving.
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing_support::TempDir;

// Far beyond what a loaded machine needs: only there so that a broken server fails the test instead
// of hanging it.
constexpr auto HANG = std::chrono::seconds(120);

using Tool = std::function<mcp::ToolResult(const mcp::TranscribeRequest&, const common::ProgressCallback&)>;

// A fixed success after a few progress steps, some repeated.
mcp::ToolResult quick_success(const mcp::TranscribeRequest&, const common::ProgressCallback& progress) {
  for (std::uint64_t k = 0; k < 3; ++k) progress(k, 3);
  progress(3, 3);
  progress(3, 3);
  return {"done", json{{"notes", 1}}, false, {}, {}};
}

// Holds the calls of a stand-in tool until the test opens it.
class Gate {
 public:
  // Counts the call in and waits until the gate opens. A call that heeds its progress callback asks it
  // meanwhile whether it is still wanted and gives up (false) once it is not.
  bool pass(const common::ProgressCallback* heeded) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    while (!open_) {
      if (heeded != nullptr && !(*heeded)(0, 1)) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  void wait_entered(int calls) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, HANG, [&] { return entered_ >= calls; }));
  }

  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;    // guarded by mutex_
  bool open_ = false;  // guarded by mutex_
};

// A stand-in tool that writes `file` beside its name (when given), where it takes the name when the
// call is committed, and waits at the gate.
Tool held(Gate& gate, std::optional<fs::path> file, bool heed_progress) {
  return
      [&gate, file, heed_progress](const mcp::TranscribeRequest&, const common::ProgressCallback& progress) {
        mcp::ToolResult result{"done", json{{"notes", 1}}, false, {}, {}};
        if (file) {
          const fs::path pending = file->string() + ".pending";
          testing_support::write_file(pending, "notes");
          result.created.push_back(pending);
          result.commit = [pending, file = *file](mcp::ToolResult& committed) {
            fs::rename(pending, file);
            committed.created.clear();
          };
        }
        if (!gate.pass(heed_progress ? &progress : nullptr))
          return mcp::ToolResult{"cancelled", {}, true, result.created, {}};
        return result;
      };
}

// A server around a stand-in tool, whose client side keeps every line sent and notes whether two
// threads ever wrote at once.
struct Harness {
  explicit Harness(Tool t = quick_success) : tool(std::move(t)) {}

  Tool tool;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<mcp::TranscribeRequest> requests;  // guarded by mutex
  std::vector<std::string> lines;                // guarded by mutex
  bool reachable = true;                         // guarded by mutex
  std::atomic<int> writing = 0;
  std::atomic<bool> overlapped = false;
  // Last, so that it ends (with its worker) before what it uses.
  mcp::Server server{[this](const mcp::TranscribeRequest& request, const common::ProgressCallback& progress) {
                       {
                         std::lock_guard lock(mutex);
                         requests.push_back(request);
                       }
                       return tool(request, progress);
                     },
                     [this](const std::string& line) {
                       if (writing.fetch_add(1) > 0) overlapped = true;
                       std::this_thread::yield();  // a wider window for another writer to show up in
                       bool sent;
                       {
                         std::lock_guard lock(mutex);
                         sent = reachable;
                         if (sent) lines.push_back(line);
                       }
                       changed.notify_all();
                       writing.fetch_sub(1);
                       return sent;
                     }};

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::size_t calls() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  // Every line sent for `line`, once the calls it started have been answered.
  std::vector<std::string> exchange(std::string_view line) {
    server.receive(line);
    server.finish();
    return sent();
  }

  // Opens a session on `version` and forgets its answer.
  void initialize(const std::string& version) {
    server.receive(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                   version + R"("}})");
    std::lock_guard lock(mutex);
    lines.clear();
  }

  // Waits until a line that `wanted` picks has been sent.
  void wait_line(const std::function<bool(const json&)>& wanted) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, HANG, [&] {
      return std::ranges::any_of(lines, [&](const std::string& line) { return wanted(json::parse(line)); });
    }));
  }

  // The ids of the responses sent, in order; notifications are left out.
  std::vector<json> answered_ids() {
    std::vector<json> ids;
    for (const std::string& line : sent()) {
      const json message = json::parse(line);
      if (message.contains("id")) ids.push_back(message["id"]);
    }
    return ids;
  }
};

struct Case {
  const char* name;
  std::string line;
  std::optional<std::string> answer;  // none: no answer at all
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Protocol : public ::testing::TestWithParam<Case> {};

TEST_P(Protocol, AnswersTheLineExactly) {
  Harness h;
  const std::vector<std::string> sent = h.exchange(GetParam().line);
  if (GetParam().answer) {
    EXPECT_THAT(sent, ElementsAre(*GetParam().answer));
  } else {
    EXPECT_THAT(sent, ElementsAre());
  }
  EXPECT_EQ(h.calls(), 0u);
}

const std::string PARSE_ERROR =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

std::string initialized(const std::string& version) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + version +
         R"(","capabilities":{"tools":{}},"serverInfo":{"name":"brellin-mcp","version":"0.8.0"}}})";
}

std::string tool_error(const std::string& id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + text +
         R"("}],"isError":true}})";
}

std::string tool_done(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"result":{"content":[{"type":"text","text":"done"}],"structuredContent":{"notes":1},"isError":false}})";
}

std::string rpc_error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})";
}

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }

std::string pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

std::string call(const std::string& arguments, const std::string& id = "4") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"transcribe_audio","arguments":)" + arguments + "}}";
}

std::string cancel(const std::string& params) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + params + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Protocol,
    ::testing::Values(
        Case{"blank_line", " \r", std::nullopt}, Case{"not_json", "{\"jsonrpc\":\"2.0\",", PARSE_ERROR},
        Case{"invalid_utf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", PARSE_ERROR},
        Case{"batch_array", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
             rpc_error("null", -32600, "Invalid Request: not a JSON object")},
        // Nesting past the bound is refused before any value is built, by the id where it is readable.
        Case{"deeply_nested", std::string(200000, '[') + std::string(200000, ']'),
             rpc_error("null", -32600, "Invalid Request: nested deeper than 512 levels")},
        Case{"deeply_nested_params",
             R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(100000, '[') +
                 std::string(100000, ']') + "}}",
             rpc_error("2", -32600, "Invalid Request: nested deeper than 512 levels")},
        Case{"deeply_nested_and_broken", R"({"jsonrpc":"2.0","id":2,"params":)" + std::string(100000, '['),
             PARSE_ERROR},
        Case{"nested_to_the_bound",
             R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":)" + std::string(510, '[') +
                 std::string(510, ']') + "}}",
             R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        Case{"ping_with_string_id", R"({"jsonrpc":"2.0","id":"x-1","method":"ping"})",
             R"({"jsonrpc":"2.0","id":"x-1","result":{}})"},
        Case{"unknown_method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
             rpc_error("5", -32601, "Method not found: resources/list")},
        Case{"notification_of_unknown_method", R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
        Case{"initialized_notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             std::nullopt},
        Case{"notification_with_bad_params", R"({"jsonrpc":"2.0","method":"tools/call","params":[1]})",
             std::nullopt},
        Case{"cancellation_of_nothing", cancel(R"({"requestId":3,"reason":"gone"})"), std::nullopt},
        Case{"cancellation_without_params", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
             std::nullopt},
        Case{"response_from_the_client", R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
        Case{"no_method", R"({"jsonrpc":"2.0","id":9})",
             rpc_error("9", -32600, "Invalid Request: no method")},
        Case{"object_id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
             rpc_error("null", -32600, "Invalid Request: the id must be a string or an integer")},
        Case{"wrong_jsonrpc_version", R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
             rpc_error("2", -32600, "Invalid Request: not a JSON-RPC 2.0 request")},
        Case{"initialize_latest",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
             initialized("2025-11-25")},
        Case{"initialize_older_known",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
             initialized("2024-11-05")},
        Case{"initialize_unknown_version",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2031-01-01"}})",
             initialized("2025-11-25")},
        Case{"initialize_without_params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
             rpc_error("1", -32602,
                       "Invalid params: initialize needs the client's protocolVersion as a string")},
        Case{"params_not_an_object", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":[]})",
             rpc_error("3", -32602, "Invalid params: params must be an object")},
        Case{"call_without_name", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
             rpc_error("4", -32602, "Invalid params: tools/call needs the tool's name")},
        Case{"call_of_unknown_tool",
             R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"separate"}})",
             rpc_error("4", -32602, "Invalid params: unknown tool separate")},
        Case{"arguments_not_an_object", call("[\"a.wav\"]"),
             rpc_error("4", -32602, "Invalid params: the tool's arguments must be an object")},
        Case{"no_arguments",
             R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"transcribe_audio"}})",
             tool_error("4", "path must be a string naming the audio file to transcribe")},
        Case{"path_not_a_string", call(R"({"path":7})"),
             tool_error("4", "path must be a string naming the audio file to transcribe")},
        Case{"empty_path", call(R"({"path":""})"),
             tool_error("4", "path must be a string naming the audio file to transcribe")},
        Case{"path_with_nul", call(R"({"path":"/tmp/a.wav\u0000.mp3"})"),
             tool_error("4", "path must not contain a NUL character")},
        Case{"output_dir_not_a_string", call(R"({"path":"a.wav","outputDir":false})"),
             tool_error("4", "outputDir must be a string naming a folder")},
        Case{"output_dir_with_nul", call(R"({"path":"a.wav","outputDir":"/tmp\u0000/x"})"),
             tool_error("4", "outputDir must not contain a NUL character")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsList, OffersTheOneToolWithItsSchemas) {
  Harness h;
  const auto sent = h.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(sent.size(), 1u);
  const json answer = json::parse(sent[0]);
  ASSERT_EQ(answer["result"]["tools"].size(), 1u);
  const json& tool = answer["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "transcribe_audio");
  EXPECT_EQ(tool["inputSchema"]["required"], json::array({"path"}));
  EXPECT_EQ(tool["inputSchema"]["properties"]["outputDir"]["type"], "string");
  EXPECT_EQ(tool["outputSchema"]["required"],
            json::array({"midiPath", "musicxmlPath", "tempo", "key", "notes"}));
}

TEST(ToolsCall, PassesTheArgumentsAndWrapsTheResult) {
  Harness h;
  h.server.receive(call(R"({"path":"/m/song.flac","outputDir":"/out","extra":1})"));
  h.server.receive(call(R"({"path":"a.wav","outputDir":null})", "5"));
  h.server.finish();
  // Without a progress token, nothing is sent besides the answers, which come in the calls' order.
  EXPECT_THAT(h.sent(), ElementsAre(tool_done("4"), tool_done("5")));
  ASSERT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.requests[0].path, "/m/song.flac");
  EXPECT_EQ(h.requests[0].output_dir, "/out");
  EXPECT_EQ(h.requests[1].output_dir, std::nullopt);
}

TEST(ToolsCall, ReportsProgressForATokenAndOnlyForward) {
  Harness h;
  std::vector<std::string> expected;
  for (int k = 0; k <= 3; ++k)
    expected.push_back(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t",)"
                       R"("progress":)" +
                       std::to_string(k) + R"(,"total":3}})");
  expected.push_back(tool_done("6"));
  EXPECT_EQ(h.exchange(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"transcribe_audio",)"
                       R"("arguments":{"path":"a.wav"},"_meta":{"progressToken":"t"}}})"),
            expected);
}

TEST(ToolsCall, AFailureInsideTheToolIsAnInternalErrorAndTheServerGoesOn) {
  Harness h([](const mcp::TranscribeRequest&, const common::ProgressCallback&) -> mcp::ToolResult {
    throw std::runtime_error("boom");
  });
  h.server.receive(call(R"({"path":"a.wav"})"));
  h.server.receive(ping("7"));
  h.server.receive(call(R"({"path":"b.wav"})", "8"));
  h.server.finish();
  EXPECT_THAT(h.sent(), UnorderedElementsAre(rpc_error("4", -32603, "Internal error: boom"), pong("7"),
                                             rpc_error("8", -32603, "Internal error: boom")));
}

TEST(Answers, TextThatIsNotUtf8GoesOutReplaced) {
  Harness h([](const mcp::TranscribeRequest&, const common::ProgressCallback&) {
    return mcp::ToolResult{"opening /tmp/bad\xff.wav", std::nullopt, true, {}, {}};
  });
  EXPECT_THAT(h.exchange(call(R"({"path":"x"})")),
              ElementsAre(tool_error("4", "opening /tmp/bad\xEF\xBF\xBD.wav")));
}

// A call (id `id`, of "a.wav") that has written "song.mid" into a fresh folder, listed it as made, and
// now waits at its gate; when it heeds its progress it stops as soon as it is cancelled.
struct RunningCall {
  explicit RunningCall(bool heed_progress, const std::string& id = "1")
      : h(held(gate, dir / "song.mid", heed_progress)) {
    h.server.receive(call(R"({"path":"a.wav"})", id));
    gate.wait_entered(1);
  }
  // Whether the call's file took its name: the call was committed.
  bool file_kept() const { return fs::exists(dir / "song.mid"); }
  // Whether anything of the call is left: a call given up leaves nothing.
  bool anything_left() const { return !fs::is_empty(dir.path()); }

  TempDir dir;
  Gate gate;
  Harness h;
};

TEST(WhileACallRuns, PingListAndAnotherCallAreAnsweredEachWithItsOwnId) {
  RunningCall running(false);
  Harness& h = running.h;
  // Answered before receive() returns, while the call still waits at the gate.
  h.server.receive(ping("2"));
  h.server.receive(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  h.server.receive(call(R"({"path":"next.wav"})", "4"));
  EXPECT_THAT(h.answered_ids(), ElementsAre(2, 3));
  // The second call waits for the first: there is one network session.
  EXPECT_EQ(running.gate.entered(), 1);
  running.gate.open();
  h.server.finish();
  EXPECT_THAT(h.answered_ids(), ElementsAre(2, 3, 1, 4));
  EXPECT_EQ(h.sent()[2], tool_done("1"));
  EXPECT_EQ(h.sent()[3], tool_done("4"));
}

TEST(WhileACallRuns, LinesFromBothThreadsNeverMix) {
  std::atomic<bool> pinged = false;
  Harness h([&](const mcp::TranscribeRequest&, const common::ProgressCallback& progress) {
    // Reports progress for as long as the reading thread answers pings.
    for (std::uint64_t k = 0; !pinged; ++k) progress(k, k + 1);
    return mcp::ToolResult{"done", std::nullopt, false, {}, {}};
  });
  h.server.receive(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"transcribe_audio",)"
                   R"("arguments":{"path":"a.wav"},"_meta":{"progressToken":1}}})");
  h.wait_line([](const json& line) { return line.value("method", "") == "notifications/progress"; });
  for (int k = 0; k < 500; ++k) h.server.receive(ping(std::to_string(k)));
  pinged = true;
  h.server.finish();
  EXPECT_FALSE(h.overlapped);
  int pongs = 0;
  for (const std::string& line : h.sent()) {
    const json message = json::parse(line, nullptr, false);
    ASSERT_FALSE(message.is_discarded()) << line;
    pongs += message.contains("result") && message["result"].empty();
  }
  EXPECT_EQ(pongs, 500);
}

TEST(Cancellation, ARunningCallStopsAnswersNothingAndLeavesNothing) {
  RunningCall running(true, R"("a")");
  ASSERT_TRUE(running.anything_left());
  running.h.server.receive(cancel(R"({"requestId":"a","reason":"the user changed their mind"})"));
  // The call notices through its progress callback, without the gate ever opening.
  running.h.server.finish();
  EXPECT_THAT(running.h.sent(), ElementsAre());
  EXPECT_FALSE(running.anything_left());
}

TEST(Cancellation, ACallWhoseWorkWasDoneIsUndoneAndNotAnswered) {
  // The tool no longer asks its progress (it is writing its files) when the cancellation comes.
  RunningCall running(false, "7");
  running.h.server.receive(cancel(R"({"requestId":7})"));
  running.gate.open();
  running.h.server.finish();
  EXPECT_THAT(running.h.sent(), ElementsAre());
  // Never committed: nothing took a name, and what was written beside it is gone.
  EXPECT_FALSE(running.anything_left());
  EXPECT_TRUE(fs::is_directory(running.dir.path()));
}

TEST(Commit, RunsBeforeTheAnswerWhichSaysWhatItMade) {
  std::atomic<bool> placed = false;
  Harness h([&](const mcp::TranscribeRequest&, const common::ProgressCallback&) {
    mcp::ToolResult result{"written beside", json{{"notes", 1}}, false, {}, {}};
    result.commit = [&](mcp::ToolResult& committed) {
      placed = true;
      committed.text = "done";
    };
    return result;
  });
  EXPECT_THAT(h.exchange(call(R"({"path":"a.wav"})", "1")), ElementsAre(tool_done("1")));
  EXPECT_TRUE(placed);
}

TEST(Cancellation, AQueuedCallNeverStarts) {
  RunningCall running(false);
  Harness& h = running.h;
  h.server.receive(call(R"({"path":"second.wav"})", "2"));
  h.server.receive(cancel(R"({"requestId":2})"));
  running.gate.open();
  h.server.finish();
  EXPECT_EQ(running.gate.entered(), 1);
  ASSERT_EQ(h.calls(), 1u);
  EXPECT_EQ(h.requests[0].path, "a.wav");
  EXPECT_THAT(h.sent(), ElementsAre(tool_done("1")));
}

TEST(Cancellation, OfAnUnknownAFinishedOrAMalformedRequestIsIgnored) {
  RunningCall running(true);
  Harness& h = running.h;
  for (const char* params : {R"({"requestId":99})", R"({"requestId":"1"})", R"({"requestId":{"id":1}})",
                             R"({"requestId":1.5})", R"({"reason":"no id"})", "[1]"})
    h.server.receive(cancel(params));
  running.gate.open();
  h.wait_line([](const json& line) { return line.value("id", json()) == 1; });
  // Finished: cancelling it now changes nothing.
  h.server.receive(cancel(R"({"requestId":1})"));
  h.server.finish();
  EXPECT_THAT(h.sent(), ElementsAre(tool_done("1")));
  EXPECT_TRUE(running.file_kept());
}

TEST(Shutdown, AbandonStopsTheRunningCallAndDropsTheQueued) {
  RunningCall running(true);
  running.h.server.receive(call(R"({"path":"b.wav"})", "2"));
  running.h.server.abandon();
  EXPECT_EQ(running.h.calls(), 1u);
  EXPECT_THAT(running.h.sent(), ElementsAre());
  EXPECT_FALSE(running.anything_left());
}

TEST(Shutdown, AClientThatNoLongerReadsIsTreatedAsGone) {
  RunningCall running(true);
  Harness& h = running.h;
  h.server.receive(call(R"({"path":"b.wav"})", "2"));
  {
    std::lock_guard lock(h.mutex);
    h.reachable = false;
  }
  h.server.receive(ping("3"));  // its answer cannot be written
  h.server.finish();
  EXPECT_EQ(h.calls(), 1u);
  EXPECT_FALSE(running.anything_left());
}

struct BatchCase {
  const char* name;
  std::string version;  // negotiated by the session before the batch
  std::string batch;
  std::vector<std::string> sent;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class Batches : public ::testing::TestWithParam<BatchCase> {};

// The lines with each batch answer's entries in one order: a batch may be answered in any.
std::vector<std::string> in_any_order(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    json message = json::parse(line);
    if (!message.is_array()) continue;
    std::sort(message.begin(), message.end(),
              [](const json& a, const json& b) { return a.dump() < b.dump(); });
    line = message.dump();
  }
  return lines;
}

TEST_P(Batches, AreAnsweredAsOneArrayOnlyInTheSessionsThatHaveThem) {
  Harness h;
  h.initialize(GetParam().version);
  EXPECT_EQ(in_any_order(h.exchange(GetParam().batch)), in_any_order(GetParam().sent));
}

const std::string NOT_AN_OBJECT = rpc_error("null", -32600, "Invalid Request: not a JSON object");
const std::string PINGS = "[" + ping("1") + "," + ping(R"("b")") + "]";

INSTANTIATE_TEST_SUITE_P(
    Versions, Batches,
    ::testing::Values(
        BatchCase{"pings_and_a_notification",
                  "2025-03-26",
                  "[" + ping("1") + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                      ping(R"("b")") + "]",
                  {"[" + pong("1") + "," + pong(R"("b")") + "]"}},
        BatchCase{"only_notifications",
                  "2025-03-26",
                  R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                      cancel(R"({"requestId":1})") + "]",
                  {}},
        BatchCase{
            "empty", "2025-03-26", "[]", {rpc_error("null", -32600, "Invalid Request: an empty batch")}},
        BatchCase{"members_that_are_not_requests",
                  "2025-03-26",
                  R"([1,[],{"jsonrpc":"2.0","id":2,"method":"nope"}])",
                  {"[" + NOT_AN_OBJECT + "," + NOT_AN_OBJECT + "," +
                   rpc_error("2", -32601, "Method not found: nope") + "]"}},
        BatchCase{
            "initialize_inside",
            "2025-03-26",
            R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])",
            {"[" + rpc_error("1", -32600, "Invalid Request: initialize cannot be part of a batch") + "]"}},
        // The array goes out once the call has ended: the ping's answer waits for the call's.
        BatchCase{"with_a_call",
                  "2025-03-26",
                  "[" + call(R"({"path":"a.wav"})") + "," + ping("5") + "]",
                  {"[" + pong("5") + "," + tool_done("4") + "]"}},
        BatchCase{"with_a_call_whose_arguments_are_wrong",
                  "2025-03-26",
                  "[" + call(R"({"path":3})") + "]",
                  {"[" + tool_error("4", "path must be a string naming the audio file to transcribe") + "]"}},
        BatchCase{"refused_in_2024_11_05", "2024-11-05", PINGS, {NOT_AN_OBJECT}},
        BatchCase{"refused_in_2025_06_18", "2025-06-18", PINGS, {NOT_AN_OBJECT}},
        BatchCase{"refused_in_2025_11_25", "2025-11-25", PINGS, {NOT_AN_OBJECT}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Batch, ACallCancelledWhileQueuedLeavesTheRestOfItsBatchToBeAnswered) {
  RunningCall running(false);
  Harness& h = running.h;
  h.initialize("2025-03-26");
  h.server.receive("[" + call(R"({"path":"second.wav"})", "2") + "," + cancel(R"({"requestId":2})") + "," +
                   ping("3") + "]");
  // Nothing of the batch waits for the running call any more.
  EXPECT_THAT(h.sent(), ElementsAre("[" + pong("3") + "]"));
  running.gate.open();
  h.server.finish();
  EXPECT_EQ(running.gate.entered(), 1);
  EXPECT_THAT(h.sent(), ElementsAre("[" + pong("3") + "]", tool_done("1")));
}

}  // namespace
