/*
 * Tests the update client. semver must read exactly three decimal numbers, and api_base must take
 * its value from the environment unchanged or fall back to the default. check_updates must fetch a
 * manifest and compare versions, and the opener helpers must pass along only https addresses. The
 * CheckUpdates fixture points the base at a local test server, and the path suffix picks the
 * reply: /body/ followed by hex-encoded bytes answers with those bytes, /status/N answers with
 * that code, and other paths stall or break the exchange. Each failure is matched by its message
 * prefix, and that message names the default host, not the base that was used.
 */
#include "app/updates.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/testing.h"

namespace {

using app::updates::semver;
using app::updates::Version;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace updates = app::updates;

// Encodes each byte as two lowercase hex digits, high nibble first. This lets any manifest bytes,
// including quotes, braces and non-ASCII text, travel inside a URL path. For example, the byte
// 0x7B becomes "7b".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char so that a byte of 0x80 or above gives an index from 8 to
  // 15 and never a negative one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Leading and trailing white space is trimmed, including Unicode spaces. Each part may carry one
// leading plus sign and leading zeros. A part may hold up to UINT64_MAX, and one more than that
// fails. A "v" prefix, a pre-release or build suffix, a missing or extra part, an empty part and a
// space inside the text are all refused.
TEST(Semver, ReadsExactlyThreeNumbers) {
  const std::pair<const char*, std::optional<Version>> cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"  1.2.3\n", Version{1, 2, 3}},
      {"\xC2\xA0"
       "1.2.3\xE3\x80\x80",
       Version{1, 2, 3}},  // no-break space, ideographic space
      {"+1.2.3", Version{1, 2, 3}},
      {"1.+2.+3", Version{1, 2, 3}},
      {"01.002.0", Version{1, 2, 0}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"1..3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2 .3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"\xE2\x80\x8B"
       "1.2.3",
       std::nullopt},  // zero-width space is not white space
  };
  // Streaming the text names the failing input in the report.
  for (const auto& [text, expected] : cases) EXPECT_EQ(semver(text), expected) << text;
}

// Any value that is valid UTF-8 is returned as it stands, even with a trailing slash, blank
// padding or no characters at all. A value that is not UTF-8 counts as absent.
TEST(ApiBase, EnvironmentWinsUnchangedElseTheDefault) {
  {
    ScopedEnv env("TOVAREL_API_BASE", std::nullopt);
    EXPECT_EQ(updates::api_base(), "https://api.tovarel.com");
  }
  for (const char* value : {"http://example.test/", " x ", ""}) {
    ScopedEnv env("TOVAREL_API_BASE", value);
    EXPECT_EQ(updates::api_base(), value);
  }
  {
    ScopedEnv env("TOVAREL_API_BASE", "http://\xff.test");  // not UTF-8
    EXPECT_EQ(updates::api_base(), "https://api.tovarel.com");
  }
}

// The reason phrase follows the code. A code without a standard phrase, such as 599, gets a
// placeholder in angle brackets.
TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(updates::status_text(404), "404 Not Found");
  EXPECT_EQ(updates::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(updates::status_text(599), "599 <unknown status code>");
}

// The update check against tests/http_server.py, which answers with the manifest given in the path.
class CheckUpdates : public ::testing::Test {
 protected:
  // The environment override lasts only for this one call, because env goes out of scope once
  // check_updates returns. The 30-second default timeout keeps a slow machine from failing the
  // test by mistake.
  base::Result<updates::UpdateInfo> check(const std::string& base_suffix, std::string_view running = "0.8.0",
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ScopedEnv env("TOVAREL_API_BASE", server_.base_url() + base_suffix);
    return updates::check_updates(running, timeout);
  }
  // Hex-encoding the manifest into a /body/ path makes the server answer with exactly these bytes.
  base::Result<updates::UpdateInfo> answer(std::string_view manifest, std::string_view running = "0.8.0") {
    return check("/body/" + hex(manifest), running);
  }
  HttpServer server_;
};

TEST_F(CheckUpdates, ComparesVersionsNumerically) {
  struct Case {
    const char* manifest;
    const char* running;
    bool available;
    bool required;
  };
  // "0.10.0" is newer than "0.9.0" because the numbers are compared as integers, not as text. A
  // latest version that cannot be parsed means no update. A minSupported above the running version
  // marks the update as required, and a minSupported that cannot be parsed is ignored. A running
  // version that cannot be parsed, such as "0.8.0-dev", gives neither flag. An empty manifest
  // gives neither flag too.
  const Case cases[] = {
      {R"({"latest":"0.9.0"})", "0.8.0", true, false},
      {R"({"latest":"0.8.0"})", "0.8.0", false, false},
      {R"({"latest":"0.10.0"})", "0.9.0", true, false},
      {R"({"latest":"v0.9.0"})", "0.8.0", false, false},
      {R"({"latest":"0.9.0","minSupported":"0.8.1"})", "0.8.0", true, true},
      {R"({"latest":"0.9.0","minSupported":"0.8.0"})", "0.8.0", true, false},
      {R"({"latest":"0.9.0","minSupported":"x"})", "0.8.0", true, false},
      {R"({"latest":"0.9.0","minSupported":"1.0.0"})", "0.8.0-dev", false, false},
      {R"({})", "0.8.0", false, false},
  };
  for (const auto& c : cases) {
    const auto info = answer(c.manifest, c.running);
    // ASSERT stops the loop at the first failed check, because reading info-> after a failure
    // would be undefined.
    ASSERT_TRUE(info) << c.manifest << ": " << info.error().message();
    EXPECT_EQ(info->update_available, c.available) << c.manifest << " running " << c.running;
    EXPECT_EQ(info->update_required, c.required) << c.manifest << " running " << c.running;
  }
}

TEST_F(CheckUpdates, PassesTheTextsOnAndAsksTheRightAddress) {
  // White space around the body and unknown keys are ignored, and a null for notes stays null in
  // to_json. The keys of to_json come out in a fixed order.
  auto info = answer(R"( {"latest":"0.9.0","extra":[1,2],"notes":null} )");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(updates::to_json(*info).dump(),
            R"({"latest":"0.9.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":false})");
  info = answer(R"({"url":"https://x/y","notes":"Faster \u00e9","latest":"1.0.0","minSupported":"0.9.0"})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(
      updates::to_json(*info).dump(),
      R"({"latest":"1.0.0","url":"https://x/y","notes":"Faster é","updateAvailable":true,"updateRequired":true})");

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  // Only the end of the path is compared, because the base carries the test server's own prefix.
  EXPECT_TRUE(requests.back().path.ends_with("/api/updates/brellin?platform=linux")) << requests.back().path;
}

TEST_F(CheckUpdates, BaseIsUsedUnchangedEvenWithATrailingSlash) {
  // (Python's server folds slashes at the very start of a path, so the base carries a folder.)
  (void)check("/base/");
  ASSERT_EQ(server_.requests().size(), 1u);
  // "/base/" plus "/api/..." keeps the doubled slash, which shows that the base is joined without
  // any normalising.
  EXPECT_EQ(server_.requests()[0].path, "/base//api/updates/brellin?platform=linux");
}

TEST_F(CheckUpdates, FailuresNameTheDefaultHost) {
  struct Case {
    std::string base_suffix;
    std::string error_prefix;
  };
  // Any status other than 200 is reported with its code and phrase, and a 302 is not followed. A
  // connection closed after a 200, malformed JSON, a wrong value type, a duplicate key, a
  // non-object body, trailing text, an empty body and a cut-short body all count as an unexpected
  // response. An unreadable reply counts as unreachable.
  const Case cases[] = {
      {"/status/404", "update check failed (404 Not Found)"},
      {"/status/500", "update check failed (500 Internal Server Error)"},
      {"/status/302", "update check failed (302 Found)"},
      {"/status/404/then-close", "update check failed (404 Not Found)"},
      {"/status/200/then-close", "unexpected response from api.tovarel.com: "},
      {"/body/" + hex("{not json"), "unexpected response from api.tovarel.com: "},
      {"/body/" + hex(R"({"latest":0.9})"), "unexpected response from api.tovarel.com: "},
      {"/body/" + hex(R"({"latest":"0.9.0","latest":"1.0.0"})"),
       "unexpected response from api.tovarel.com: "},
      {"/body/" + hex(R"(["0.9.0"])"), "unexpected response from api.tovarel.com: "},
      {"/body/" + hex(R"({"latest":"0.9.0"} x)"), "unexpected response from api.tovarel.com: "},
      {"/body/", "unexpected response from api.tovarel.com: "},
      {"/truncate/size=4000", "unexpected response from api.tovarel.com: "},
      {"/garbage", "could not reach api.tovarel.com: "},
  };
  for (const auto& c : cases) {
    const auto result = check(c.base_suffix);
    ASSERT_FALSE(result) << c.base_suffix;
    EXPECT_TRUE(result.error().message().starts_with(c.error_prefix))
        << c.base_suffix << ": " << result.error().message();
    // When a prefix ends in ": ", the client's own reason must follow it, so the message has to be
    // longer than the prefix.
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_GT(result.error().message().size(), c.error_prefix.size()) << "the client's reason follows";
    }
  }
}

TEST(CheckUpdatesUnreachable, NoServerOrAnUnusableAddress) {
  // A closed port, a string that is not a URL and an empty base all fail as unreachable. The empty
  // base is used as it is, because api_base does not replace it with the default.
  for (const std::string& base :
       {testing_support::closed_port_url(), std::string("not a url"), std::string()}) {
    ScopedEnv env("TOVAREL_API_BASE", base);
    const auto result = updates::check_updates("0.8.0");
    ASSERT_FALSE(result) << base;
    EXPECT_TRUE(result.error().message().starts_with("could not reach api.tovarel.com: "))
        << result.error().message();
  }
}

TEST_F(CheckUpdates, GivesUpOnAServerThatNeverAnswers) {
  // The server never sends its response headers. The 1-second timeout must end the call with an
  // unreachable error rather than let it hang.
  const auto result = check("/stall-head", "0.8.0", std::chrono::milliseconds(1000));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("could not reach api.tovarel.com: "))
      << result.error().message();
}

TEST(OpenUpdateUrl, OnlyHttpsAddressesReachTheOpener) {
  std::vector<std::string> opened;
  const auto opener = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return {};
  };
  for (const char* url :
       {"http://tovarel.com", "HTTPS://tovarel.com", " https://x", "file:///etc/passwd", "https:/x"}) {
    EXPECT_EQ(updates::open_update_url(url, opener).error().message(), "refusing to open a non-https url")
        << url;
  }
  EXPECT_TRUE(opened.empty());
  // A valid address reaches the opener byte for byte, shell characters included. The opener's
  // failure comes back wrapped as "could not open the browser: ...".
  EXPECT_TRUE(updates::open_update_url("https://tovarel.com/download?a=1&b=$(x)", opener));
  EXPECT_EQ(opened, std::vector<std::string>{"https://tovarel.com/download?a=1&b=$(x)"});
  const auto failing = [](const std::string&) -> base::Status { return base::fail("no browser"); };
  EXPECT_EQ(updates::open_update_url("https://x", failing).error().message(),
            "could not open the browser: no browser");
}

TEST(OpenInBrowser, RunsXdgOpenWithTheAddressAsOneArgumentAndReportsItsFailure) {
  TempDir dir;
  const fs::path log = dir / "args";
  write_file(dir / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                                   "'; done\n[ \"$1\" = https://fail ] && exit 4\nexit 0\n");
  // Makes the script executable; without that, the PATH lookup could not run it.
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", dir.path().string());
    // The address holds a space, a semicolon and $(...). It must arrive as one argument that no
    // shell has interpreted, and the missing file y below proves that nothing ran.
    EXPECT_TRUE(updates::open_in_browser("https://x.test/a b;$(touch y)"));
    EXPECT_EQ(updates::open_in_browser("https://fail").error().message(), "xdg-open exited with status 4");
  }
  EXPECT_EQ(testing_support::read_file(log), "https://x.test/a b;$(touch y)\nhttps://fail\n");
  EXPECT_FALSE(fs::exists(dir / "y"));

  TempDir empty;
  // An empty folder as PATH means xdg-open cannot be found, so the error is ENOENT with the
  // program's name in front.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(updates::open_in_browser("https://x").error().message(),
            "xdg-open: No such file or directory (os error 2)");
}

}  // namespace
