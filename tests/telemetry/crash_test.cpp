/*
 * Tests the crash side of telemetry at three levels: `scrub` under controlled environment
 * variables, the crash report's JSON writer and reader, and a separately built child program that
 * really crashes. The Child fixture copies that program into a fake home inside a temporary
 * folder. It runs the program through the shell with a chosen environment and service address,
 * then reads the exit status the shell echoes and the crash-pending.json left in the data folder.
 * Later runs of the same child against a local HTTP server check uploading, deletion and the
 * no_analytics.txt marker.
 */
#include "telemetry/crash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "tests/testing.h"

namespace {

using testing_support::HttpServer;
using testing_support::read_file;
using testing_support::shell_quote;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Sets the four variables that scrubbing reads (empty: unset) and puts them back afterwards.
class ScrubEnv {
 public:
  // Each old value is copied into a std::string before any setenv call, because the pointer getenv
  // returns may not stay valid once the environment changes.
  ScrubEnv(const char* userprofile, const char* home, const char* username, const char* user) {
    const char* values[] = {userprofile, home, username, user};
    for (int i = 0; i < 4; ++i) {
      const char* old = std::getenv(NAMES[i]);
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      if (values[i] != nullptr) {
        setenv(NAMES[i], values[i], 1);
      } else {
        unsetenv(NAMES[i]);
      }
    }
  }
  // An absent variable stays absent: a variable that was unset at construction is unset again
  // here, even if the test had set it.
  ~ScrubEnv() {
    for (int i = 0; i < 4; ++i) {
      if (saved_[i]) {
        setenv(NAMES[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(NAMES[i]);
      }
    }
  }

 private:
  // The order matters: index i pairs with the i-th constructor argument and with the i-th slot of
  // saved_.
  static constexpr const char* NAMES[] = {"USERPROFILE", "HOME", "USERNAME", "USER"};
  // An empty optional records that the variable was unset, which differs from a saved empty
  // string.
  std::optional<std::string> saved_[4];
};

// The cases show several rules. A path component equal to the home becomes "~" and the rest of the
// path is kept. A home of "/" or "/ab" changes nothing, while "/abcd" is replaced. A user name is
// replaced only when it is a whole component between separators, so "guest.txt" and a bare "guest"
// stay. In "/guest/guest/" only the first component changes. Both slash kinds count as separators.
// When all four variables are set, both homes and both names are replaced.
TEST(Scrub, TakesHomeAndUserNameOut) {
  struct Case {
    const char* userprofile;
    const char* home;
    const char* username;
    const char* user;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "/Users/guest", nullptr, nullptr, "/Users/guest/Music/a.wav", "~/Music/a.wav"},
      {nullptr, "/Users/guest", nullptr, "guest", "/Users/guest/a and /Volumes/guest/x",
       "~/a and /Volumes/~/x"},
      {nullptr, "/", nullptr, "ab", "/Users/ab/x", "/Users/ab/x"},
      {nullptr, "/ab", nullptr, nullptr, "/ab/x", "/ab/x"},
      {nullptr, "/abcd", nullptr, nullptr, "/abcd/x", "~/x"},
      {"C:\\Users\\guest", nullptr, nullptr, nullptr, "C:\\Users\\guest\\a C:/Users/guest/b", "~\\a ~/b"},
      {nullptr, nullptr, "guest", nullptr, "D:\\guest\\x D:/guest/y", "D:\\~\\x D:/~/y"},
      {nullptr, nullptr, nullptr, "guest", "/tmp/guest.txt guest /guest", "/tmp/guest.txt guest /guest"},
      {nullptr, nullptr, nullptr, "guest", "/guest/guest/", "/~/guest/"},
      {"C:\\Users\\ann", "/home/ann", "ann", "bob", "C:/Users/ann/1 /home/ann/2 /srv/ann/3 /srv/bob/4",
       "~/1 ~/2 /srv/~/3 /srv/~/4"},
      {nullptr, "/home/\xff\xfe", nullptr, nullptr, "/home/\xff\xfe/x", "/home/\xff\xfe/x"},
      {nullptr, "/Users/guest", nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    // The ScrubEnv lives only for this iteration, so each case starts from exactly its own four
    // variables, and the test's environment returns at the end.
    ScrubEnv env(c.userprofile, c.home, c.username, c.user);
    // Streaming the input text names the failing case.
    EXPECT_EQ(telemetry::scrub(c.text), c.expected) << c.text;
  }
}

// Checks that the writer keeps the key order message, location, thread, backtrace, and escapes the
// quote and newline as \" and \n. The reader accepts an extra key. It rejects a missing key, a
// non-string value, a non-object, and an extra value nested 100000 brackets deep, and it returns
// empty for that last one rather than failing the process.
TEST(CrashReport, KeyOrderAndReader) {
  telemetry::CrashReport r{"m \"q\"", "a.cpp:1:2", "main", "#0\n#1"};
  std::string text = telemetry::crash_report_json(r);
  EXPECT_EQ(text, R"({"message":"m \"q\"","location":"a.cpp:1:2","thread":"main","backtrace":"#0\n#1"})");
  auto back = telemetry::parse_crash_report(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, r.message);
  EXPECT_EQ(back->backtrace, r.backtrace);
  EXPECT_TRUE(
      telemetry::parse_crash_report(R"({"message":"m","location":"l","thread":"t","backtrace":"b","x":1})"));
  EXPECT_FALSE(telemetry::parse_crash_report(R"({"message":"m","location":"l","thread":"t"})"));
  EXPECT_FALSE(telemetry::parse_crash_report(R"({"message":1,"location":"l","thread":"t","backtrace":"b"})"));
  EXPECT_FALSE(telemetry::parse_crash_report("[]"));
  EXPECT_FALSE(
      telemetry::parse_crash_report(R"({"message":"m","location":"l","thread":"t","backtrace":"b","x":)" +
                                    std::string(100000, '[') + std::string(100000, ']') + "}"));
}

// The child program runs from a copy inside a made-up home folder, so that its own path in the
// backtrace shows the scrubbing.
class Child : public ::testing::Test {
 protected:
  // Creates the data folder as well, so tests can put files there before the child runs.
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::copy_file(testing_support::binary_dir() / "bin" / "telemetry_child", bin_dir() / "telemetry_child");
    fs::create_directories(data_);
  }
  // The home sits under the temporary root, so its full path is unique to each test.
  fs::path home() const { return root_.path() / "Users" / "guest"; }
  fs::path bin_dir() const { return home() / "bin"; }
  fs::path crash_file() const { return data_ / "crash-pending.json"; }

  // Runs the child (in `cwd` when given); the output ends with "status=N" (128 + the signal for a signal).
  testing_support::CommandResult child(const std::string& args, const std::string& api_base,
                                       const fs::path& cwd = {}) {
    // The inline variables apply only to the child. HOME is the fake home and USER is "guest".
    // USERPROFILE and USERNAME are set empty, so only those first two values feed scrubbing.
    // stderr is merged into stdout so the checks see what the handlers print. `echo status=$?`
    // runs however the child ended and shows the shell's 128-plus-signal value.
    std::string command =
        (cwd.empty() ? "" : "cd " + shell_quote(cwd.string()) + " && ") +
        "HOME=" + shell_quote(home().string()) +
        " USER=guest USERPROFILE= USERNAME= " + "TOVAREL_API_BASE=" + shell_quote(api_base) + " " +
        shell_quote((bin_dir() / "telemetry_child").string()) + " " + args + " 2>&1; echo status=$?";
    return testing_support::run_command(command);
  }
  // The child's arguments are the mode "crash", the data folder, the analytics flag 1 or 0, then
  // the kind of crash. A closed port as the service means nothing started by the child can upload.
  testing_support::CommandResult crash(const std::string& how, bool analytics = true) {
    return child("crash " + shell_quote(data_.string()) + (analytics ? " 1 " : " 0 ") + how,
                 testing_support::closed_port_url());
  }

  TempDir root_;
  // Members are initialised in declaration order, so root_ already exists when data_ uses its
  // path.
  fs::path data_ = root_.path() / "Users" / "guest" / "Library" / "data";
};

// Used for the status line, which has to be the very last output.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each kind of crash must end the child with its own signal. The earlier handler's text must still
// appear, so storing the report does not swallow it. The stored report needs the expected message
// prefix and thread, a location, and a scrubbed backtrace of at most 8000 bytes. For the signal
// cases `printed` is empty, and find("") always matches, so their output is not checked.
TEST_F(Child, EveryKindOfCrashIsKeptThenHandedOn) {
  struct Case {
    std::string how;
    std::string message;  // a prefix of the stored message
    std::string thread;
    int signal;
    std::string printed;  // what the handling installed before still prints
  };
  const Case cases[] = {
      {"throw", "could not open ~/Music/a.wav", "main", SIGABRT, "terminate called after throwing"},
      {"throw-int", "non-string panic payload", "main", SIGABRT,
       "terminate called after throwing an instance of 'int'"},
      {"thread-unnamed", "worker failed", "unnamed", SIGABRT, "what():  worker failed"},
      {"thread-named", "worker failed", "telemetry", SIGABRT, "what():  worker failed"},
      {"internal", "queue out of order", "main", SIGABRT, "internal error at "},
      {"segv", "fatal signal SIGSEGV (segmentation fault) at address 0x0", "main", SIGSEGV, ""},
      {"bus", "fatal signal SIGBUS (bus error) at address 0x", "main", SIGBUS, ""},
      {"ill", "fatal signal SIGILL (illegal instruction)", "main", SIGILL, ""},
      {"fpe", "fatal signal SIGFPE (arithmetic exception)", "main", SIGFPE, ""},
      {"abrt", "fatal signal SIGABRT (aborted)", "main", SIGABRT, ""},
      {"overflow", "fatal signal SIGSEGV (segmentation fault) at address 0x", "main", SIGSEGV, ""},
      {"overflow-unnamed", "fatal signal SIGSEGV (segmentation fault) at address 0x", "unnamed", SIGSEGV, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Removes the previous case's report, because an existing report is left untouched (see
    // FirstCrashStaysUntilUploaded).
    fs::remove(crash_file());
    auto result = crash(c.how);
#if defined(__SANITIZE_ADDRESS__)
    // Under a sanitizer its own report may end the process instead of the signal.
    EXPECT_FALSE(ends_with(result.output, "status=0\n")) << result.output;
#else
    // Example: SIGSEGV is 11 on Linux, so the output must end with "status=139\n".
    EXPECT_TRUE(ends_with(result.output, "status=" + std::to_string(128 + c.signal) + "\n")) << result.output;
#endif
    EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
    auto report = telemetry::parse_crash_report(read_file(crash_file()));
    ASSERT_TRUE(report) << read_file(crash_file());
    // rfind(prefix, 0) only looks for a match at position 0, which makes it a starts-with test.
    EXPECT_EQ(report->message.rfind(c.message, 0), 0u) << report->message;
    EXPECT_EQ(report->thread, c.thread);
    EXPECT_FALSE(report->location.empty());
    // The copied binary lives under the fake home, so its path turning up as "~/bin/..." shows
    // that scrubbing ran over the backtrace.
    EXPECT_NE(report->backtrace.find("~/bin/telemetry_child"), std::string::npos) << report->backtrace;
    EXPECT_EQ(report->backtrace.find(home().string()), std::string::npos);
    EXPECT_EQ(report->location.find(home().string()), std::string::npos) << report->location;
    EXPECT_LE(report->backtrace.size(), 8000u);
  }
}

TEST_F(Child, InternalErrorNamesTheCallersSourcePosition) {
  crash("internal");
  auto report = telemetry::parse_crash_report(read_file(crash_file()));
  ASSERT_TRUE(report);
  // file:line:col of the call in the child's source.
  const std::string& loc = report->location;
  // Everything after "telemetry_child.cpp:" must be "line:col". For example,
  // ".../telemetry_child.cpp:42:7" leaves "42:7".
  std::size_t file_end = loc.find("telemetry_child.cpp:");
  ASSERT_NE(file_end, std::string::npos) << loc;
  std::string line_col = loc.substr(file_end + std::string("telemetry_child.cpp:").size());
  std::size_t colon = line_col.find(':');
  ASSERT_NE(colon, std::string::npos) << loc;
  EXPECT_GT(std::stoi(line_col.substr(0, colon)), 0) << loc;
  EXPECT_GT(std::stoi(line_col.substr(colon + 1)), 0) << loc;
  // std::stoi stops at the first non-digit, so this check rules out trailing text that the two
  // number checks would miss.
  EXPECT_EQ(line_col.find_first_not_of("0123456789:"), std::string::npos) << loc;
}

TEST_F(Child, LongMessageIsCutOnACharacterBoundary) {
  crash("throw-long");
  auto report = telemetry::parse_crash_report(read_file(crash_file()));
  ASSERT_TRUE(report);
  // A message of exactly 1999 single-byte characters shows where the stored message is cut.
  EXPECT_EQ(report->message, std::string(1999, 'x'));
}

TEST_F(Child, NothingIsKeptWhileDisabled) {
  // With analytics flag 0 the child still dies with the usual terminate text but writes no crash
  // file.
  auto result = crash("throw", false);
  EXPECT_NE(result.output.find("terminate called after throwing"), std::string::npos);
  EXPECT_FALSE(fs::exists(crash_file()));
}

TEST_F(Child, FirstCrashStaysUntilUploaded) {
  // A report that parses: the child's own start leaves it alone while the service is unreachable.
  const std::string earlier = telemetry::crash_report_json({"earlier", "a.cpp:1:1", "main", "#0"});
  write_file(crash_file(), earlier);
  crash("segv");
  // The earlier report must come back byte for byte: the new crash did not overwrite it.
  EXPECT_EQ(read_file(crash_file()), earlier);
}

// A crash leaves a report. A "run" of the child against the local server then sends it to
// /api/crash as its first request and deletes the file.
TEST_F(Child, NextRunUploadsTheCrashAndDeletesIt) {
  crash("segv");
  ASSERT_TRUE(fs::exists(crash_file()));
  HttpServer server;
  child("run " + shell_quote(data_.string()) + " 1 close", server.base_url());
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/crash");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["thread"], "main");
  EXPECT_EQ(body["message"], "fatal signal SIGSEGV (segmentation fault) at address 0x0");
  EXPECT_FALSE(fs::exists(crash_file()));
}

TEST_F(Child, EmptyDataFolderMeansTheWorkingDirectory) {
  // Passing '' as the data folder while cd-ing into data_ makes the working directory hold the
  // queue, the id and the marker.
  const std::string actions = "run '' 1 track:first close";
  // Unreachable service: the events wait in the working directory's queue file.
  child(actions, testing_support::closed_port_url(), data_);
  ASSERT_TRUE(fs::exists(data_ / "telemetry-queue.jsonl"));
  const std::string id = read_file(data_ / "telemetry-id");
  // The first run created an id of 32 characters. The second run must send that same id together
  // with the queued event.
  EXPECT_EQ(id.size(), 32u);

  HttpServer server;
  child(actions, server.base_url(), data_);
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["installId"], id);
  EXPECT_EQ(body["events"][0]["e"], "first");
  EXPECT_FALSE(fs::exists(data_ / "telemetry-queue.jsonl"));

  server.clear_requests();
  // An empty marker file in the working directory switches the third run off.
  write_file(data_ / "no_analytics.txt", "");
  auto marked = child(actions, server.base_url(), data_);
  EXPECT_NE(marked.output.find("enabled=0 disabled=1"), std::string::npos) << marked.output;
  EXPECT_TRUE(server.requests().empty());
}

// Whether analytics is off is decided from the marker once, at start. The "enable" action in the
// middle of a run cannot override a marker, and without a marker every event goes out in order.
TEST_F(Child, MarkerFileDecidesForTheWholeRun) {
  HttpServer server;
  const std::string data = shell_quote(data_.string());
  const std::string actions = " 1 track:app_open enable track:later close";

  // A folder of that name does not count.
  fs::create_directory(data_ / "no_analytics.txt");
  auto on = child("run " + data + actions, server.base_url());
  EXPECT_NE(on.output.find("enabled=1 disabled=0"), std::string::npos) << on.output;
  std::vector<std::string> names;
  for (auto& r : server.requests()) {
    auto body = nlohmann::json::parse(r.body);
    for (auto& ev : body["events"]) names.push_back(ev["e"]);
  }
  // "app_close" comes from the closing step, after all tracked events.
  EXPECT_EQ(names, (std::vector<std::string>{"app_open", "later", "app_close"}));

  // Next to the executable: `set_enabled(true)` cannot switch it on.
  server.clear_requests();
  write_file(bin_dir() / "no_analytics.txt", "");
  auto beside = child("run " + data + actions, server.base_url());
  EXPECT_NE(beside.output.find("enabled=0 disabled=1"), std::string::npos) << beside.output;
  EXPECT_TRUE(server.requests().empty());

  // In the data folder.
  fs::remove(bin_dir() / "no_analytics.txt");
  // The directory left by the first part has to go before a file of the same name can be written.
  fs::remove(data_ / "no_analytics.txt");
  write_file(data_ / "no_analytics.txt", "");
  auto in_data = child("run " + data + actions, server.base_url());
  EXPECT_NE(in_data.output.find("enabled=0 disabled=1"), std::string::npos) << in_data.output;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
