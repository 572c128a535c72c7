// The protocol layer of the MCP server: one line in, at most one line out, with a stand-in for the
// transcription so that every case runs in microseconds.
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// A server whose tool records its requests and answers a fixed success, or throws when asked to.
struct Harness {
  std::vector<mcp::TranscribeRequest> requests;
  std::vector<std::string> notifications;
  bool throw_in_tool = false;
  mcp::Server server{[this](const mcp::TranscribeRequest& request, const common::ProgressCallback& progress) {
                       requests.push_back(request);
                       if (throw_in_tool) throw std::runtime_error("boom");
                       for (std::uint64_t k = 0; k < 3; ++k) progress(k, 3);
                       progress(3, 3);
                       progress(3, 3);
                       return mcp::ToolResult{"done", json{{"notes", 1}}, false};
                     },
                     [this](const std::string& line) { notifications.push_back(line); }};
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
  EXPECT_EQ(h.server.handle(GetParam().line), GetParam().answer);
  EXPECT_TRUE(h.requests.empty());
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

std::string rpc_error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})";
}

std::string call(const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"transcribe_audio","arguments":)" +
         arguments + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Protocol,
    ::testing::Values(
        Case{"blank_line", " \r", std::nullopt}, Case{"not_json", "{\"jsonrpc\":\"2.0\",", PARSE_ERROR},
        Case{"invalid_utf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", PARSE_ERROR},
        Case{"batch_array", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
             rpc_error("null", -32600, "Invalid Request: not a JSON object")},
        Case{"deeply_nested", std::string(200000, '[') + std::string(200000, ']'),
             rpc_error("null", -32600, "Invalid Request: not a JSON object")},
        Case{"ping_with_string_id", R"({"jsonrpc":"2.0","id":"x-1","method":"ping"})",
             R"({"jsonrpc":"2.0","id":"x-1","result":{}})"},
        Case{"unknown_method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
             rpc_error("5", -32601, "Method not found: resources/list")},
        Case{"notification_of_unknown_method", R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
        Case{"initialized_notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             std::nullopt},
        Case{"notification_with_bad_params", R"({"jsonrpc":"2.0","method":"tools/call","params":[1]})",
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
  const json answer = json::parse(*h.server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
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
  const auto answer = h.server.handle(call(R"({"path":"/m/song.flac","outputDir":"/out","extra":1})"));
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"done"}],)"
                    R"("structuredContent":{"notes":1},"isError":false}})");
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].path, "/m/song.flac");
  EXPECT_EQ(h.requests[0].output_dir, "/out");
  // Without a progress token, nothing is sent besides the answer.
  EXPECT_TRUE(h.notifications.empty());

  h.server.handle(call(R"({"path":"a.wav","outputDir":null})"));
  ASSERT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.requests[1].output_dir, std::nullopt);
}

TEST(ToolsCall, ReportsProgressForATokenAndOnlyForward) {
  Harness h;
  h.server.handle(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"transcribe_audio",)"
                  R"("arguments":{"path":"a.wav"},"_meta":{"progressToken":"t"}}})");
  std::vector<std::string> expected;
  for (int k = 0; k <= 3; ++k)
    expected.push_back(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t",)"
                       R"("progress":)" +
                       std::to_string(k) + R"(,"total":3}})");
  EXPECT_EQ(h.notifications, expected);
}

TEST(ToolsCall, AFailureInsideTheToolIsAnInternalErrorAndTheServerGoesOn) {
  Harness h;
  h.throw_in_tool = true;
  EXPECT_EQ(h.server.handle(call(R"({"path":"a.wav"})")), rpc_error("4", -32603, "Internal error: boom"));
  EXPECT_EQ(h.server.handle(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(Answers, TextThatIsNotUtf8GoesOutReplaced) {
  mcp::Server server(
      [](const mcp::TranscribeRequest&, const common::ProgressCallback&) {
        return mcp::ToolResult{"opening /tmp/bad\xff.wav", std::nullopt, true};
      },
      [](const std::string&) {});
  EXPECT_EQ(server.handle(call(R"({"path":"x"})")), tool_error("4", "opening /tmp/bad\xEF\xBF\xBD.wav"));
}

}  // namespace
