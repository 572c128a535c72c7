// The native end of the page's bridge: what each message runs and the one answer it gets.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Services that record their calls and answer with what the test chose.
struct Fake {
  // Tests handle_message, which parses one page message and checks its shape. It then dispatches
  // the message by "op" to an invoke, open, save or open_url service and passes one JSON string,
  // {"ok":...} or {"error":...}, to its reply callback. Fake supplies those services: each one
  // appends a label to calls, keeps what it received and answers with the outcome the test chose.
  // answer runs a single message and fails if no reply or more than one reply arrives.
  // ServicesMayAnswerLater shows that the reply may come after handle_message has returned.
  std::vector<std::string> calls;
  // ordered_json keeps insertion order, so the serialized answer can be compared as a whole
  // string.
  shell::Outcome invoke_outcome = ordered_json{{"state", "ready"}, {"message", nullptr}};
  shell::Outcome dialog_outcome = nullptr;
  std::optional<shell::OpenRequest> open_request;
  std::optional<shell::SaveRequest> save_request;
  json last_args;

  // The lambdas capture this, so the services must not outlive the Fake. Each test keeps its Fake
  // alive across the whole call.
  shell::BridgeServices services() {
    return {
        [this](const std::string& cmd, const json& args, shell::Done done) {
          calls.push_back("invoke " + cmd);
          last_args = args;
          done(invoke_outcome);
        },
        [this](const shell::OpenRequest& r, shell::Done done) {
          calls.push_back("open");
          open_request = r;
          done(dialog_outcome);
        },
        [this](const shell::SaveRequest& r, shell::Done done) {
          calls.push_back("save");
          save_request = r;
          done(dialog_outcome);
        },
        [this](const std::string& url) -> std::expected<void, std::string> {
          calls.push_back("open_url " + url);
          // Only this exact string is accepted; any other URL is refused.
          if (url == "https://tovarel.com/") return {};
          return std::unexpected("not allowed to open " + url);
        },
    };
  }
};

// Runs one message and gives its answer, checking that there is exactly one.
std::string answer(Fake& fake, std::string_view message) {
  std::vector<std::string> answers;
  shell::handle_message(message, fake.services(), [&](std::string a) { answers.push_back(std::move(a)); });
  EXPECT_EQ(answers.size(), 1u) << message;
  // Returns an empty string when no reply arrived, after the check above has already failed.
  return answers.empty() ? "" : answers.front();
}

TEST(Bridge, BadMessagesAreAnsweredWithAnErrorAndRunNothing) {
  struct Case {
    std::string message;
    const char* expected;
  };
  // Checks come in a fixed order: valid JSON, then an object, then "op" as a string, then a known
  // op (matched with case), then the fields of that op. Arguments nested 100000 deep are expected
  // to be answered as invalid JSON.
  const Case cases[] = {
      {"", R"({"error":"bridge message is not valid JSON"})"},
      {"{op:", R"({"error":"bridge message is not valid JSON"})"},
      {"undefined", R"({"error":"bridge message is not valid JSON"})"},
      {R"({"op":"invoke","cmd":"get_status","args":{"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       R"({"error":"bridge message is not valid JSON"})"},
      {"null", R"({"error":"bridge message must be an object"})"},
      {R"("invoke")", R"({"error":"bridge message must be an object"})"},
      {"[1,2]", R"({"error":"bridge message must be an object"})"},
      {"{}", R"({"error":"bridge message has no operation"})"},
      {R"({"op":7})", R"({"error":"bridge message has no operation"})"},
      {R"({"op":"launch"})", R"({"error":"unknown bridge operation: launch"})"},
      {R"({"op":"Invoke","cmd":"get_status"})", R"({"error":"unknown bridge operation: Invoke"})"},
      {R"({"op":"invoke"})", R"({"error":"command name must be a string"})"},
      {R"({"op":"invoke","cmd":["get_status"]})", R"({"error":"command name must be a string"})"},
      {R"({"op":"invoke","cmd":"get_status","args":[]})",
       R"({"error":"command arguments must be an object"})"},
      {R"({"op":"invoke","cmd":"get_status","args":"x"})",
       R"({"error":"command arguments must be an object"})"},
      {R"({"op":"invoke","cmd":"get_status","args":3})",
       R"({"error":"command arguments must be an object"})"},
      {R"({"op":"open","multiple":"yes"})", R"({"error":"dialog options must be true or false"})"},
      {R"({"op":"open","filters":{}})", R"({"error":"dialog filters must be a list of {name, extensions}"})"},
      {R"({"op":"open","filters":[{"name":"Audio"}]})",
       R"({"error":"dialog filters must be a list of {name, extensions}"})"},
      {R"({"op":"open","filters":[{"name":"Audio","extensions":["mp3",3]}]})",
       R"({"error":"dialog filters must be a list of {name, extensions}"})"},
      {R"({"op":"save","defaultPath":5})", R"({"error":"defaultPath must be a string"})"},
      {R"({"op":"open_url"})", R"({"error":"url must be a string"})"},
      {R"({"op":"open_url","url":null})", R"({"error":"url must be a string"})"},
  };
  for (const auto& c : cases) {
    Fake fake;
    EXPECT_EQ(answer(fake, c.message), c.expected) << c.message;
    // A rejected message reaches no service, so calls stays empty.
    EXPECT_TRUE(fake.calls.empty()) << c.message;
  }
}

TEST(Bridge, InvokeAnswersWithTheResultOrTheExactErrorText) {
  Fake fake;
  // The invoke outcome is wrapped whole under "ok", keeping the Fake's key order.
  EXPECT_EQ(answer(fake, R"({"op":"invoke","cmd":"get_status","args":{}})"),
            R"({"ok":{"state":"ready","message":null}})");
  EXPECT_EQ(fake.calls, std::vector<std::string>{"invoke get_status"});

  // Missing or null arguments count as an empty object.
  answer(fake, R"({"op":"invoke","cmd":"get_status"})");
  EXPECT_EQ(fake.last_args, json::object());
  answer(fake, R"({"op":"invoke","cmd":"cancel_job","args":{"id":3}})");
  EXPECT_EQ(fake.last_args, (json{{"id", 3}}));

  // The error text travels byte for byte, quotes, line breaks and non-ASCII included.
  const std::string text = "opening /tmp/\"ä\"\nsong.mp3: No such file or directory (os error 2)";
  fake.invoke_outcome = std::unexpected(text);
  // Parsing the reply back compares the text after JSON escaping and unescaping, not the escaped
  // bytes.
  const auto reply = json::parse(answer(fake, R"({"op":"invoke","cmd":"transcribe_files","args":{}})"));
  EXPECT_EQ(reply.at("error").get<std::string>(), text);
  EXPECT_FALSE(reply.contains("ok"));

  // A null result is an ok answer holding null, not an error.
  fake.invoke_outcome = nullptr;
  EXPECT_EQ(answer(fake, R"({"op":"invoke","cmd":"onboarded","args":{}})"), R"({"ok":null})");
}

TEST(Bridge, InvalidUtf8InAnAnswerIsReplacedNotThrown) {
  Fake fake;
  fake.invoke_outcome = std::unexpected(std::string("bad \xff byte"));
  // The invalid byte is replaced in the output instead of making serialization throw, and the text
  // around it is unchanged.
  EXPECT_EQ(answer(fake, R"({"op":"invoke","cmd":"x","args":{}})"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Bridge, DialogsReadTheirOptions) {
  Fake fake;
  fake.dialog_outcome = ordered_json::array({"/a.mp3", "/b.wav"});
  EXPECT_EQ(answer(fake, R"({"op":"open","multiple":true,"directory":false,)"
                         R"("filters":[{"name":"Audio","extensions":["mp3","wav"]}]})"),
            R"({"ok":["/a.mp3","/b.wav"]})");
  ASSERT_TRUE(fake.open_request);
  EXPECT_TRUE(fake.open_request->multiple);
  EXPECT_FALSE(fake.open_request->directory);
  ASSERT_EQ(fake.open_request->filters.size(), 1u);
  EXPECT_EQ(fake.open_request->filters[0].name, "Audio");
  EXPECT_EQ(fake.open_request->filters[0].extensions, (std::vector<std::string>{"mp3", "wav"}));
  // to_json writes the request back in the message's own shape: op first, then the fields in a
  // fixed order.
  EXPECT_EQ(
      shell::to_json(*fake.open_request).dump(),
      R"({"op":"open","multiple":true,"directory":false,"filters":[{"name":"Audio","extensions":["mp3","wav"]}]})");

  // Defaults: a single file, no folder, no filters.
  fake.dialog_outcome = nullptr;
  EXPECT_EQ(answer(fake, R"({"op":"open"})"), R"({"ok":null})");
  // Each call replaces open_request, so the defaults of the second message are the ones read here.
  EXPECT_FALSE(fake.open_request->multiple);
  EXPECT_TRUE(fake.open_request->filters.empty());

  // A single path string passes through unchanged as the ok value.
  fake.dialog_outcome = "/out/song.mid";
  EXPECT_EQ(
      answer(fake,
             R"({"op":"save","defaultPath":"song.mid","filters":[{"name":"MIDI","extensions":["mid"]}]})"),
      R"({"ok":"/out/song.mid"})");
  ASSERT_TRUE(fake.save_request);
  EXPECT_EQ(fake.save_request->default_path, "song.mid");
  // The field default_path is written back under the message key defaultPath.
  EXPECT_EQ(shell::to_json(*fake.save_request).dump(),
            R"({"op":"save","defaultPath":"song.mid","filters":[{"name":"MIDI","extensions":["mid"]}]})");
}

TEST(Bridge, UrlOpenerAnswersNullOrItsRefusal) {
  Fake fake;
  EXPECT_EQ(answer(fake, R"({"op":"open_url","url":"https://tovarel.com/"})"), R"({"ok":null})");
  // A refusal becomes an error answer carrying the opener's own text.
  EXPECT_EQ(answer(fake, R"({"op":"open_url","url":"https://evil.com/"})"),
            R"({"error":"not allowed to open https://evil.com/"})");
}

TEST(Bridge, ServicesMayAnswerLater) {
  shell::Done kept;
  shell::BridgeServices services;
  // The service keeps Done instead of calling it, so handle_message returns with no answer yet.
  services.invoke = [&](const std::string&, const json&, shell::Done done) { kept = std::move(done); };
  std::vector<std::string> answers;
  shell::handle_message(R"({"op":"invoke","cmd":"check_updates","args":{}})", services,
                        [&](std::string a) { answers.push_back(std::move(a)); });
  EXPECT_TRUE(answers.empty());
  // Calling the kept Done later delivers the single answer through the same reply callback.
  kept(std::unexpected(std::string("could not reach the update server")));
  EXPECT_EQ(answers, std::vector<std::string>{R"({"error":"could not reach the update server"})"});
}

}  // namespace
