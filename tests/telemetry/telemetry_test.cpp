/*
 * Tests the telemetry pieces one at a time: the queue line format and its reader, the Telemetry
 * handle's timestamps and close, the millisecond arithmetic, the service address, and the marker
 * check. The Sender fixture runs `telemetry::run` on a test thread. It feeds the loop through a
 * fresh Channel, with a clock that moves only when the test calls advance, against one local HTTP
 * server shared by all Sender tests. Tests call begin before sending, and finish (Close plus join)
 * before inspecting the server's requests and the files in the data folder.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "telemetry/crash.h"
#include "tests/testing.h"

namespace telemetry {
// gtest finds PrintTo by argument-dependent lookup in Event's namespace, so a failing comparison
// prints the event as its queue line.
void PrintTo(const Event& e, std::ostream* os) { *os << event_line(e); }
}  // namespace telemetry

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telemetry::Event;
using testing_support::HttpServer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr char SESSION[] = "0123456789abcdef";
// 32 lower-case hex characters, the shape of id the loop writes when it makes a new one.
constexpr char INSTALL_ID[] = "00112233445566778899aabbccddeeff";

// Waits up to thirty seconds (a loaded machine runs the local server slowly) for a condition that
// another thread brings about.
template <class F>
bool eventually(F condition) {
  // 3000 tries of 10ms make about thirty seconds. The last check after the loop still counts a
  // condition that came true during the final sleep.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// "e7" and the like. (Built with += because g++ 12 warns falsely on "e" + std::to_string(i).)
std::string numbered(const char* prefix, int i) {
  std::string out = prefix;
  out += std::to_string(i);
  return out;
}

// Splits on '\n' without keeping the separators. A last line without a newline is kept, a trailing
// newline adds no empty element, and an empty line inside gives "": "a\n\nb\n" gives {"a", "",
// "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // When no newline is left, end is npos and substr takes the rest of the text.
    out.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Keys come out in the order e, d, s, t. An unset optional is left out entirely, not written as
// null.
TEST(Event, QueueLineKeepsKeyOrderAndLeavesOutUnsetKeys) {
  EXPECT_EQ(telemetry::event_line({"transcribe_run", 1534.25, "abc", 42}),
            R"({"e":"transcribe_run","d":1534.25,"s":"abc","t":42})");
  EXPECT_EQ(telemetry::event_line({"app_open", std::nullopt, "abc", 0}),
            R"({"e":"app_open","s":"abc","t":0})");
  EXPECT_EQ(telemetry::event_line({"x", std::nullopt, std::nullopt, std::nullopt}), R"({"e":"x"})");
}

// From the cases: key order in the input does not matter and unknown keys are ignored. "d":null
// reads as unset, and an integer d reads as a double. A missing or non-string e, a negative or
// fractional t, a string d, two objects in one text, an array, an empty text and very deep nesting
// all give nullopt.
TEST(Event, ReaderRequiresNameAndTypedKeys) {
  struct Case {
    std::string text;
    std::optional<Event> expected;
  };
  const Case cases[] = {
      {R"({"e":"a","d":1.5,"s":"x","t":7})", Event{"a", 1.5, "x", 7}},
      {R"({"t":7,"e":"a","other":[1]})", Event{"a", std::nullopt, std::nullopt, 7}},
      {R"({"e":"a","d":null})", Event{"a", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"e":"a","d":3})", Event{"a", 3.0, std::nullopt, std::nullopt}},
      {R"({"d":1.5})", std::nullopt},
      {R"({"e":5})", std::nullopt},
      {R"({"e":"a","t":-1})", std::nullopt},
      {R"({"e":"a","t":1.5})", std::nullopt},
      {R"({"e":"a","d":"slow"})", std::nullopt},
      {R"({"e":"a"} {"e":"b"})", std::nullopt},
      {R"(["e","a"])", std::nullopt},
      {"", std::nullopt},
      {"{\"e\":\"\xff\"}", std::nullopt},
      {R"({"e":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::parse_event(c.text), c.expected) << c.text;
}

// t is whole milliseconds since the handle's start. Both events are made before elapsed is
// measured, so the second t cannot exceed it. A start 2500ms in the past gives at least 2500, and
// a start in the future gives 0 instead of wrapping the unsigned value.
TEST(Handle, EventsCarrySessionAndTimeAndKeepFractions) {
  auto channel = std::make_shared<telemetry::Channel>();
  auto begin = telemetry::Clock::now();
  telemetry::Telemetry t(channel, begin, SESSION);
  t.track("settings_open");
  t.track_dur("transcribe_run", 1534.25);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(telemetry::Clock::now() - begin);
  // try_receive gives an optional message; std::get<Event> throws if the message is not an Event,
  // which fails the test.
  auto first = std::get<Event>(*channel->try_receive());
  auto second = std::get<Event>(*channel->try_receive());
  // Whole milliseconds, rounded down: 0 when made at once.
  ASSERT_TRUE(first.t && second.t);
  EXPECT_LE(*second.t, static_cast<std::uint64_t>(elapsed.count()));
  EXPECT_EQ(first, (Event{"settings_open", std::nullopt, SESSION, first.t}));
  EXPECT_EQ(second, (Event{"transcribe_run", 1534.25, SESSION, second.t}));

  telemetry::Telemetry late(channel, telemetry::Clock::now() - 2500ms, SESSION);
  EXPECT_GE(late.event("x", std::nullopt).t, 2500u);
  telemetry::Telemetry future(channel, telemetry::Clock::now() + 1h, SESSION);
  EXPECT_EQ(future.event("x", std::nullopt).t, 0u);
}

TEST(Handle, DurationsAreSecondsPlusFractionThenScaled) {
  // Seconds from one division of the nanoseconds would give 1282.1869749999998 and 2269.8413839999998.
  const std::pair<telemetry::Clock::duration, double> cases[] = {
      {1282186975ns, 1282.1869750000001},
      {2269841384ns, 2269.8413840000003},
      {10s + 10ns, 10000.000010000002},
      {0ns, 0.0},
      {-1ns, 0.0},
  };
  // The comparison is exact equality on doubles, so the order of the arithmetic inside elapsed_ms
  // decides the pass. A negative duration gives 0.0.
  for (const auto& [elapsed, ms] : cases) EXPECT_EQ(telemetry::elapsed_ms(elapsed), ms) << elapsed.count();
}

// On a closed channel, track drops the event. close still waits at least 400ms, and it does so
// again on a second call, because nothing on the other side answers.
TEST(Handle, CloseWaitsTheFullTimeEvenWhenNobodyListens) {
  auto channel = std::make_shared<telemetry::Channel>();
  channel->close();
  telemetry::Telemetry t(channel, telemetry::Clock::now(), SESSION);
  t.track("dropped");  // never fails, never blocks
  for (int i = 0; i < 2; ++i) {
    auto begin = std::chrono::steady_clock::now();
    t.close();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
  }
}

TEST(ApiBase, EnvironmentWinsUnchanged) {
  setenv("TOVAREL_API_BASE", "http://example.test/base/", 1);
  EXPECT_EQ(telemetry::api_base(), "http://example.test/base/");
  unsetenv("TOVAREL_API_BASE");
  EXPECT_EQ(telemetry::api_base().rfind("https://", 0), 0u);
}

// A regular file named no_analytics.txt counts in either folder, and a directory of that name does
// not. With nullopt for the executable's folder, only the data folder is checked.
TEST(Marker, OnlyARegularFileCounts) {
  TempDir exe, data;
  EXPECT_FALSE(telemetry::marker_found(exe.path(), data.path()));
  fs::create_directory(data / "no_analytics.txt");
  EXPECT_FALSE(telemetry::marker_found(exe.path(), data.path()));
  write_file(exe / "no_analytics.txt", "");
  EXPECT_TRUE(telemetry::marker_found(exe.path(), data.path()));
  EXPECT_FALSE(telemetry::marker_found(std::nullopt, data.path()));
  fs::remove(data / "no_analytics.txt");
  write_file(data / "no_analytics.txt", "");
  EXPECT_TRUE(telemetry::marker_found(std::nullopt, data.path()));
}

// The thread's body on a thread of the test, against the local server, with a clock the test moves.
class Sender : public ::testing::Test {
 protected:
  // The server is shared, so earlier tests' requests are cleared. A known id is written so that
  // bodies can be compared exactly.
  void SetUp() override {
    server_.clear_requests();
    use_base(server_.base_url());
    write_file(dir_ / "telemetry-id", INSTALL_ID);
  }
  void TearDown() override {
    // A failed assertion can leave the loop running. Joining here avoids destroying a joinable
    // std::thread, which would call std::terminate.
    if (thread_.joinable()) finish();
    unsetenv("TOVAREL_API_BASE");
  }

  static void use_base(const std::string& base) { setenv("TOVAREL_API_BASE", base.c_str(), 1); }

  // Each begin makes a fresh channel, so one test can run the loop twice over the same data
  // folder.
  void begin(bool enabled) {
    channel_ = std::make_shared<telemetry::Channel>();
    telemetry::Timing timing;
    // With wake at 20ms, the 100–200ms sleeps in the tests span several wake-ups of the loop.
    timing.wake = 20ms;
    // The clock stands still unless the test moves it.
    base_ = telemetry::Clock::now();
    // offset_ is atomic because the test thread changes it while the loop's thread reads the
    // clock.
    timing.now = [this] { return base_ + offset_.load(); };
    // start_ comes from the same fake clock, so after advance(10s) the closing event's duration is
    // exactly ten seconds more.
    start_ = timing.now();
    thread_ = std::thread(telemetry::run, channel_, dir_.path(), "brellin", "1.2.3", enabled, SESSION, start_,
                          timing);
  }
  void send(telemetry::Msg msg) { channel_->send(std::move(msg)); }
  // Every tracked event has t=5 and the test session, which the exact-body test relies on.
  void track(const std::string& name) { send(Event{name, std::nullopt, SESSION, 5}); }
  // Load then store is not a single atomic step. Only the test thread writes offset_, so no write
  // is lost.
  void advance(telemetry::Clock::duration d) { offset_ = offset_.load() + d; }
  void finish() {
    // Close makes the loop do its final upload or queue write and return. After join, files and
    // requests are final.
    send(telemetry::Close{});
    thread_.join();
  }

  // Matches by suffix, because a base address with a path such as "/status/500" puts that path
  // before "/api/...".
  static std::vector<HttpServer::Request> posts_to(const std::string& suffix) {
    std::vector<HttpServer::Request> out;
    for (auto& r : server_.requests()) {
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }
  static std::vector<json> uploads() {
    std::vector<json> out;
    for (auto& r : posts_to("/api/telemetry")) out.push_back(json::parse(r.body));
    return out;
  }
  // The names of every event uploaded so far, in order.
  static std::vector<std::string> uploaded_names() {
    std::vector<std::string> names;
    for (auto& body : uploads()) {
      for (auto& ev : body["events"]) names.push_back(ev["e"]);
    }
    return names;
  }
  // Dereferences each parse, so every line in the queue file must be a valid event.
  std::vector<std::string> queued_names() {
    std::vector<std::string> names;
    for (auto& line : lines_of(read_file(dir_ / "telemetry-queue.jsonl")))
      names.push_back(telemetry::parse_event(line)->e);
    return names;
  }
  // Writes events q0 … q(count-1) with session "old" and t=1, one per line, each ending in a
  // newline.
  void write_queue(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += telemetry::event_line({numbered("q", i), std::nullopt, "old", 1}) + "\n";
    write_file(dir_ / "telemetry-queue.jsonl", text);
  }

  // A single server serves the whole suite, which is why SetUp clears its requests.
  static inline HttpServer& server_ = HttpServer::shared();
  TempDir dir_;
  std::shared_ptr<telemetry::Channel> channel_;
  std::thread thread_;
  std::atomic<telemetry::Clock::duration> offset_{telemetry::Clock::duration::zero()};
  telemetry::Clock::time_point base_;
  telemetry::Clock::time_point start_;
};

// Twenty events cause an upload without the clock moving. The body's keys come out in alphabetical
// order (app, events, installId, os, version; inside each event d, e, s, t), unlike the queue
// line. The 22-character upper-case id with a newline appears trimmed and lower-cased.
TEST_F(Sender, TwentyEventsMakeOneUploadWithTheExactBody) {
  write_file(dir_ / "telemetry-id", "0011223344556677ABCDEF\n");
  begin(true);
  send(Event{"transcribe_run", 1534.25, SESSION, 12});
  for (int i = 1; i < 20; ++i) track(numbered("e", i));
  ASSERT_TRUE(eventually([] { return uploads().size() == 1; }));
  auto posts = posts_to("/api/telemetry");
  std::string expected =
      R"({"app":"brellin","events":[{"d":1534.25,"e":"transcribe_run","s":"0123456789abcdef","t":12})";
  for (int i = 1; i < 20; ++i)
    expected += R"(,{"e":"e)" + std::to_string(i) + R"(","s":"0123456789abcdef","t":5})";
  expected += R"(],"installId":"0011223344556677abcdef","os":"linux","version":"1.2.3"})";
  EXPECT_EQ(posts[0].body, expected);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The id file keeps what it held; only the id in memory is lower-cased.
  EXPECT_EQ(read_file(dir_ / "telemetry-id"), "0011223344556677ABCDEF\n");

  // 10s + 10ns after the start: "app_close" carries the elapsed_ms of that as d and the whole
  // 10000 ms as t.
  advance(10s + 10ns);
  finish();
  // Accepted events are gone: the closing upload holds "app_close" alone, timed from the start.
  auto last = uploads().back();
  ASSERT_EQ(last["events"].size(), 1u);
  EXPECT_EQ(last["events"][0]["e"], "app_close");
  // (10 + 10e-9) s times 1000, each step rounded; one division of the nanoseconds gives 10000.00001.
  EXPECT_EQ(last["events"][0]["d"].get<double>(), 10000.000010000002);
  EXPECT_EQ(last["events"][0]["t"].get<std::uint64_t>(), 10000u);
  // Everything was accepted, so nothing is left to queue.
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
}

TEST_F(Sender, AcceptedOnceTheStatusArrivesEvenWhenTheBodyNeverDoes) {
  // The server sends status 200 and then never finishes the body. The status alone must count as
  // accepted, and close must still finish.
  use_base(server_.base_url() + "/status/200/then-stall");
  begin(true);
  for (int i = 0; i < 20; ++i) track(numbered("e", i));
  ASSERT_TRUE(eventually([] { return uploads().size() == 1; }));
  finish();
  const auto bodies = uploads();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["events"].size(), 1u) << "the accepted twenty are not sent again";
  EXPECT_EQ(bodies[1]["events"][0]["e"], "app_close");
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
}

TEST_F(Sender, QuietBatchGoesOutThirtySecondsAfterTheLastFlush) {
  begin(true);
  std::this_thread::sleep_for(100ms);  // the loop has begun and taken its first flush time
  for (int i = 0; i < 19; ++i) track(numbered("e", i));
  // Nineteen events stay below the count that triggers an upload, so only time sends them. After
  // 29s plus 999ms nothing has gone out. The final 1ms reaches exactly 30s after the loop's first
  // flush, which is enough.
  advance(29s);
  std::this_thread::sleep_for(200ms);  // several wake-ups
  EXPECT_TRUE(uploads().empty());
  advance(999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(uploads().empty());
  advance(1ms);
  ASSERT_TRUE(eventually([] { return uploads().size() == 1; }));
  EXPECT_EQ(uploads()[0]["events"].size(), 19u);
}

TEST_F(Sender, RejectedUploadKeepsTheNewestFiveHundredForTheQueueFile) {
  // Both a 404 and a 500 count as rejection.
  for (const char* mode : {"/status/404", "/status/500"}) {
    SCOPED_TRACE(mode);
    server_.clear_requests();
    use_base(server_.base_url() + mode);
    write_queue(600);
    begin(true);
    ASSERT_TRUE(eventually([] { return !uploads().empty(); }));
    finish();
    auto bodies = uploads();
    // The first upload holds all 600 queued events. After rejection the newest 500 (q100 … q599)
    // are kept and app_close is added, making 501. That upload is rejected too, so trimming to 500
    // again leaves q101 … q599 plus app_close in the file.
    EXPECT_EQ(bodies.front()["events"].size(), 600u);
    EXPECT_EQ(bodies.back()["events"].size(), 501u);  // the newest 500 and "app_close"
    auto queued = queued_names();
    ASSERT_EQ(queued.size(), 500u);
    EXPECT_EQ(queued.front(), "q101");
    EXPECT_EQ(queued[498], "q599");
    EXPECT_EQ(queued.back(), "app_close");
  }
}

// With no server, all 25 events plus app_close, 26 in all, are written to the queue in order. The
// next run sends those 26 first, then "later" and its own app_close, for 28.
TEST_F(Sender, UnreachableServerLosesNothingAcrossTwoRuns) {
  use_base(testing_support::closed_port_url());
  begin(true);
  for (int i = 0; i < 25; ++i) track(numbered("e", i));
  finish();
  auto queued = queued_names();
  ASSERT_EQ(queued.size(), 26u);
  EXPECT_EQ(queued.front(), "e0");
  EXPECT_EQ(queued.back(), "app_close");

  // The next run reads the queue, deletes it and sends it in order with its own events after it.
  use_base(server_.base_url());
  begin(true);
  // Waiting until the queue file is gone ensures the queue was read before "later" is tracked.
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir_ / "telemetry-queue.jsonl"); }));
  track("later");
  finish();
  auto names = uploaded_names();
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names[0], "e0");
  EXPECT_EQ(names[25], "app_close");
  EXPECT_EQ(names[26], "later");
  EXPECT_EQ(names[27], "app_close");
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
}

TEST_F(Sender, QueueFileKeepsOnlyLinesThatAreEvents) {
  // Only the first and last lines are events. The CRLF line is still read, and the last line
  // counts without a trailing newline. The blank, non-event, non-JSON, byte-garbage and array
  // lines are dropped.
  write_file(dir_ / "telemetry-queue.jsonl",
             "{\"e\":\"one\",\"s\":\"old\",\"t\":3}\r\n"
             "\n"
             "{\"name\":\"other json\"}\n"
             "not json at all\n"
             "\xff\xfe garbage\n"
             "[1,2,3]\n"
             "{\"e\":\"two\",\"d\":2.5}");
  begin(true);
  finish();
  auto events = uploads().at(0)["events"];
  ASSERT_EQ(events.size(), 3u);
  // These are JSON values, not text, so key order does not matter in the comparison.
  EXPECT_EQ(events[0], json::parse(R"({"e":"one","s":"old","t":3})"));
  EXPECT_EQ(events[1], json::parse(R"({"d":2.5,"e":"two"})"));
  EXPECT_EQ(events[2]["e"], "app_close");
}

// Any HTTP answer deletes the crash file: a 200, a 500, or a status with a stalled body. Only an
// unreachable service keeps it. The path carries the base's own path first. The body adds app,
// installId, os and version, with keys in alphabetical order.
TEST_F(Sender, CrashReportIsUploadedOnceAnyAnswerArrives) {
  const telemetry::CrashReport report{"boom", "src/a.cpp:1:2", "main", "#0 f"};
  struct Case {
    std::string base_suffix;
    bool reachable;
  };
  for (const Case& c :
       {Case{"", true}, Case{"/status/500", true}, Case{"/status/200/then-stall", true}, Case{"", false}}) {
    SCOPED_TRACE(c.base_suffix + (c.reachable ? "" : " down"));
    server_.clear_requests();
    use_base(c.reachable ? server_.base_url() + c.base_suffix : testing_support::closed_port_url());
    write_file(dir_ / "crash-pending.json", telemetry::crash_report_json(report));
    begin(true);
    finish();
    EXPECT_EQ(fs::exists(dir_ / "crash-pending.json"), !c.reachable);
    if (!c.reachable) continue;
    auto posts = posts_to("/api/crash");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, c.base_suffix + "/api/crash");
    EXPECT_EQ(posts[0].body,
              std::string(R"({"app":"brellin","backtrace":"#0 f","installId":")") + INSTALL_ID +
                  R"(","location":"src/a.cpp:1:2","message":"boom","os":"linux","thread":"main",)"
                  R"("version":"1.2.3"})");
  }
}

TEST_F(Sender, CrashFileThatDoesNotParseIsDeletedUnsent) {
  // A file that is not JSON, one that lacks backtrace, and one whose backtrace is a number are all
  // deleted without a POST.
  for (const char* text : {"{not json", R"({"message":"m","location":"l","thread":"t"})",
                           R"({"message":"m","location":"l","thread":"t","backtrace":5})"}) {
    server_.clear_requests();
    write_file(dir_ / "crash-pending.json", text);
    begin(true);
    finish();
    EXPECT_FALSE(fs::exists(dir_ / "crash-pending.json")) << text;
    EXPECT_TRUE(posts_to("/api/crash").empty()) << text;
  }
}

// When disabled, the loop sends nothing and deletes the queue at start, but keeps the crash file.
// It still makes an id and writes it: 32 lower-case hex characters.
TEST_F(Sender, DisabledRunSendsNothingAndKeepsTheCrashFile) {
  fs::remove(dir_ / "telemetry-id");
  write_queue(3);
  write_file(dir_ / "crash-pending.json", telemetry::crash_report_json({"m", "l", "t", "b"}));
  begin(false);
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir_ / "telemetry-queue.jsonl"); }));
  track("dropped");
  finish();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(dir_ / "crash-pending.json"));
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
  std::string id = read_file(dir_ / "telemetry-id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Events made while off are lost. Switching on records "analytics_on" first, and a second
// switch-on adds nothing.
TEST_F(Sender, SwitchingOnRecordsAnalyticsOnAndWhatFollows) {
  begin(false);
  track("before");
  send(telemetry::SetEnabled{true});
  send(telemetry::SetEnabled{true});  // already on: nothing
  track("after");
  finish();
  EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"analytics_on", "after", "app_close"}));
}

// Switching off sends the pending "a" and "b" with "analytics_off" in one body. The event in the
// queue file written after start is not included, and "c" and app_close never go out. The queue
// and crash files are both deleted.
TEST_F(Sender, SwitchingOffPostsAnalyticsOffWithPendingThenForgetsEverything) {
  begin(true);
  track("a");
  track("b");
  std::this_thread::sleep_for(100ms);  // past the start, which deletes the queue file itself
  write_file(dir_ / "telemetry-queue.jsonl", "{\"e\":\"x\"}\n");
  write_file(dir_ / "crash-pending.json", telemetry::crash_report_json({"m", "l", "t", "b"}));
  send(telemetry::SetEnabled{false});
  track("c");
  finish();
  auto bodies = uploads();
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["events"].size(), 3u);
  EXPECT_EQ(bodies[0]["events"][2]["e"], "analytics_off");
  EXPECT_EQ(bodies[0]["events"][2]["s"], SESSION);
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
  EXPECT_FALSE(fs::exists(dir_ / "crash-pending.json"));
}

// The post of "a" fails, and switching off drops it instead of writing it to the queue at close.
TEST_F(Sender, SwitchingOffAfterFailedPostDropsWhatWasKept) {
  use_base(testing_support::closed_port_url());
  begin(true);
  track("a");
  send(telemetry::SetEnabled{false});
  finish();
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
}

// The crash file survives a disabled start but is deleted by a switch-off, even though the loop
// was already off.
TEST_F(Sender, SwitchingOffWhileDisabledStillDeletesTheFiles) {
  write_file(dir_ / "crash-pending.json", telemetry::crash_report_json({"m", "l", "t", "b"}));
  begin(false);
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "telemetry-queue.jsonl"); }));
  EXPECT_TRUE(fs::exists(dir_ / "crash-pending.json"));
  send(telemetry::SetEnabled{false});
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir_ / "crash-pending.json"); }));
  finish();
  EXPECT_TRUE(server_.requests().empty());
}

// From the cases: 16 hex characters are accepted and lower-cased, and surrounding whitespace is
// trimmed. Fifteen characters, a non-hex character or junk get a new 32-character id that
// overwrites the file. An accepted file is left byte for byte.
TEST_F(Sender, InstallIdFileIsAcceptedOrReplaced) {
  struct Case {
    std::string content;
    std::string used;  // empty: a new id is made and written
  };
  const Case cases[] = {
      {"ABCDEF0123456789\n", "abcdef0123456789"},
      {"  00112233445566778899aabbccddeeff  ", INSTALL_ID},
      {"\xC2\xA0"
       "00112233445566778899aabbccddeeff\xE3\x80\x80\n",
       INSTALL_ID},  // no-break, ideographic
      {"ABCDEF012345678", ""},
      {"abcdef012345678g", ""},
      {"\xff\xfe junk \x01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    server_.clear_requests();
    write_file(dir_ / "telemetry-id", c.content);
    begin(true);
    finish();
    std::string used = uploads().at(0)["installId"];
    std::string file = read_file(dir_ / "telemetry-id");
    if (c.used.empty()) {
      EXPECT_EQ(used.size(), 32u);
      EXPECT_EQ(used.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(file, used);
    } else {
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(file, c.content);
    }
  }
}

// A link to an endless device as the id, a FIFO as the queue, and a link to a random device as the
// crash file all read as missing. The run gets a fresh id, sends app_close alone and no crash. The
// crash link itself is left in place.
TEST_F(Sender, SpecialFilesInTheDataFolderReadAsMissing) {
  fs::remove(dir_ / "telemetry-id");
  fs::create_symlink("/dev/zero", dir_ / "telemetry-id");
  ASSERT_EQ(mkfifo((dir_ / "telemetry-queue.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/urandom", dir_ / "crash-pending.json");
  begin(true);
  finish();
  const auto bodies = uploads();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["installId"].get<std::string>().size(), 32u);
  EXPECT_EQ(bodies[0]["events"].size(), 1u) << "app_close alone";
  EXPECT_TRUE(posts_to("/api/crash").empty());
  EXPECT_EQ(testing_support::fingerprint(dir_ / "crash-pending.json"), "link /dev/urandom");
}

TEST_F(Sender, UnwritableDataFolderStillSendsWithAFreshId) {
  write_file(dir_ / "a-file", "");
  fs::path dir = dir_ / "a-file" / "data";  // cannot be created, even by root
  channel_ = std::make_shared<telemetry::Channel>();
  // Timing{} means the default clock, so this loop does not use the fixture's fake time.
  thread_ = std::thread(telemetry::run, channel_, dir, "brellin", "1.2.3", true, SESSION,
                        telemetry::Clock::now(), telemetry::Timing{});
  send(Event{"a", std::nullopt, SESSION, 1});
  finish();
  auto bodies = uploads();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["installId"].get<std::string>().size(), 32u);
  EXPECT_EQ(bodies[0]["events"].size(), 2u);
  // The data folder can never be made, yet both events go out with an id held only in memory.
  EXPECT_FALSE(fs::exists(dir));
}

// No Close is sent. When the only Telemetry handle goes out of scope, the loop finishes as it
// would on Close and uploads app_close. join returns, and send then reports false.
TEST_F(Sender, ChannelClosedByTheLastHandleFinishesLikeClose) {
  begin(true);
  {
    telemetry::Telemetry handle(channel_, start_, SESSION);
    handle.track("from_handle");
  }
  thread_.join();
  EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"from_handle", "app_close"}));
  EXPECT_FALSE(channel_->send(Event{"late"}));
}

// While off, close neither posts anything nor writes the queue file.
TEST_F(Sender, CloseWhileDisabledLeavesNoTrace) {
  begin(false);
  track("a");
  finish();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "telemetry-queue.jsonl"));
}

}  // namespace
