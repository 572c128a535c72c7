/*
 * Exercises net::get, net::post_json and net::get_stream against one local HttpServer that all
 * tests share, with its recorded requests cleared before each test. Whole-body calls are checked
 * for several things: status and body whatever the status, the exact body and headers sent,
 * failures that keep libcurl's text, returning as soon as the head arrives when read_body is
 * false, and refusing bodies over max_body_bytes. Streaming calls are watched through a Recorder
 * of callback calls. It checks that the head comes first and only once, that a redirect shows only
 * the final response, that StreamEnd tells a failed request from a broken body, and that any
 * callback can abort.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;

// Builds the bytes the /file route is compared against at offsets from up to to, each byte being
// its offset mod 251, so any slice can be rebuilt without keeping the whole file; pattern(1000,
// 100000) is the tail a Range of bytes=1000- must return.
std::string pattern(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += static_cast<char>(i % 251);
  return out;
}

class Http : public ::testing::Test {
 protected:
  // The server is shared by every test, so its log is emptied here and requests() then holds only
  // what the current test sent.
  void SetUp() override { server_.clear_requests(); }
  static std::string url(const std::string& path) { return server_.base_url() + path; }
  // Bound once to HttpServer::shared() when the class is initialised; every test in this file
  // talks to the same server.
  static inline HttpServer& server_ = HttpServer::shared();
};

TEST_F(Http, GetReturnsStatusAndWholeBodyWhateverTheStatus) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // Statuses 404 and 500 still count as success and carry their bodies, the 70000-byte body must
  // arrive whole, and the redirect case must return the final 201 response, not the redirect
  // itself.
  const Case cases[] = {
      {"/hello", 200, "ok"},
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/file?size=70000", 200, pattern(0, 70000)},
      {"/redirect?to=/status/201", 201, "status 201"},
  };
  for (const auto& c : cases) {
    auto r = net::get(url(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

TEST_F(Http, PostSendsExactJsonBodyAndHeaders) {
  // Over 1 KiB, where libcurl would otherwise wait for "100 Continue" first.
  std::string body = R"({"events":[)" + std::string(3000, ' ') + R"(],"os":"macos","x":"é"})";
  // The extra X-Test header must reach the server next to the Content-Type that post_json sets
  // itself.
  auto r = net::post_json(url("/api/telemetry"), body, {.timeout = 10s, .headers = {{"X-Test", "yes"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/telemetry");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Test"), "yes");
  // header() of an absent name compares equal to an empty string, so this passes only if no Expect
  // value reached the server.
  EXPECT_EQ(requests[0].header("Expect"), "");
}

TEST_F(Http, FailuresCarryLibcurlsText) {
  struct Case {
    std::string url;
    std::string text_contains;
  };
  // A closed port fails to connect, a truncated body, a server that never sends its head, a
  // malformed response, and file URLs refused both directly and when reached through a redirect.
  const Case cases[] = {
      {testing_support::closed_port_url() + "/x", "Failed to connect"},
      {url("/truncate?size=2000"), "transfer closed"},
      {url("/stall-head"), "timed out"},
      {url("/garbage"), "HTTP"},
      {"file:///etc/passwd", "not supported"},
      {url("/redirect?to=file:///etc/passwd"), "not supported"},
  };
  for (const auto& c : cases) {
    // The 1 s timeout bounds the stall-head case, which otherwise never ends.
    auto r = net::get(c.url, {.timeout = 1s});
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message().find(c.text_contains), std::string::npos)
        << c.url << ": " << r.error().message();
  }
}

TEST_F(Http, WithoutBodyTheRequestEndsWhenTheHeadIsIn) {
  // Each path sends its head and then stalls or closes; with read_body false both calls must
  // return on the head and never wait for the body.
  const std::pair<const char*, long> cases[] = {
      {"/status/200/then-stall", 200},
      {"/status/404/then-close", 404},
      {"/redirect?to=/status/201/then-stall", 201},
  };
  for (const auto& [path, status] : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = net::get(url(path), {.timeout = 5s, .read_body = false});
    const auto posted = net::post_json(url(path), "{}", {.timeout = 5s, .read_body = false});
    // Both calls together must finish under 4 s, less than one 5 s timeout, which shows neither
    // waited on the stalled body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << path;
    for (const auto* r : {&got, &posted}) {
      ASSERT_TRUE(*r) << path << ": " << r->error().message();
      EXPECT_EQ((*r)->status, status) << path;
      EXPECT_EQ((*r)->body, "") << path;
    }
  }
}

TEST_F(Http, OversizedBodyIsRefusedNotBuffered) {
  // The 5000-byte body is over the 4096 limit, so the call fails with the limit in its message
  // rather than returning part of the body.
  auto r = net::get(url("/file?size=5000"), {.max_body_bytes = 4096});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body larger than 4096 bytes");
}

// Everything a streaming GET reported, in order.
struct Recorder {
  // Callback names in call order, used to check that "head" comes first and appears exactly once.
  std::vector<std::string> calls;
  net::StreamHead head;
  std::string body;
  int keep_going_calls = 0;
  // Each lambda captures this, so the Recorder must outlive the get_stream call that uses them;
  // all three return true, so aborts never come from here.
  net::StreamHandlers handlers() {
    return {
        .on_head =
            [this](const net::StreamHead& h) {
              calls.push_back("head"), head = h;
              return true;
            },
        .on_data =
            [this](std::string_view chunk) {
              calls.push_back("data"), body += chunk;
              return true;
            },
        .keep_going = [this] { return ++keep_going_calls, true; },
    };
  }
};

TEST_F(Http, StreamDeliversHeadBeforeBodyAndHonoursRange) {
  Recorder rec;
  // On the 100000-byte file, bytes=1000- must give a 206 whose content_length is 100000 - 1000 =
  // 99000 and whose body is pattern(1000, 100000).
  auto r = net::get_stream(url("/file?size=100000"), rec.handlers(), {.headers = {{"Range", "bytes=1000-"}}});
  EXPECT_EQ(r.end, net::StreamEnd::complete) << r.error;
  EXPECT_EQ(r.head.status, 206);
  EXPECT_EQ(r.head.content_length, 99000u);
  ASSERT_FALSE(rec.calls.empty());
  EXPECT_EQ(rec.calls.front(), "head");
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "head"), 1);
  EXPECT_EQ(rec.body, pattern(1000, 100000));
  EXPECT_EQ(server_.requests().at(0).header("Range"), "bytes=1000-");
}

TEST_F(Http, StreamOfEmptyBodyStillDeliversHead) {
  Recorder rec;
  auto r = net::get_stream(url("/file?size=0"), rec.handlers());
  EXPECT_EQ(r.end, net::StreamEnd::complete);
  // With a zero-length body on_head still runs, while on_data is never called.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"head"});
  EXPECT_EQ(rec.head.status, 200);
  EXPECT_EQ(rec.head.content_length, 0u);
}

TEST_F(Http, StreamFollowsRedirectAndReportsOnlyFinalResponse) {
  Recorder rec;
  auto r = net::get_stream(url("/redirect?to=/status/404"), rec.handlers());
  EXPECT_EQ(r.end, net::StreamEnd::complete);
  EXPECT_EQ(rec.head.status, 404);
  EXPECT_EQ(rec.body, "status 404");
}

TEST_F(Http, StreamOutcomesTellRequestFailureFromBrokenBody) {
  struct Case {
    std::string url;
    net::StreamEnd end;
    std::string text_contains;
  };
  // The first three fail before any head arrives and end as request_failed; the last three get a
  // head, then lose the body and end as body_failed. The stall cases name the 700 ms limit in
  // their text.
  const Case cases[] = {
      {testing_support::closed_port_url() + "/x", net::StreamEnd::request_failed, "Failed to connect"},
      {url("/garbage"), net::StreamEnd::request_failed, "HTTP"},
      {url("/stall-head"), net::StreamEnd::request_failed, "no data received for 700 ms"},
      {url("/truncate?size=4000"), net::StreamEnd::body_failed, "transfer closed"},
      {url("/status/200/then-close"), net::StreamEnd::body_failed, "transfer closed"},
      {url("/stall-body"), net::StreamEnd::body_failed, "no data received for 700 ms"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = net::get_stream(c.url, rec.handlers(), {.stall_limit = 700ms});
    EXPECT_EQ(r.end, c.end) << c.url;
    EXPECT_NE(r.error.find(c.text_contains), std::string::npos) << c.url << ": " << r.error;
  }
}

TEST_F(Http, SlowButSteadyTransferIsNotAStall) {
  Recorder rec;
  // Four chunks 400 ms apart never leave 1000 ms without data, so the limit is not hit even though
  // the whole transfer takes longer.
  auto r = net::get_stream(url("/slow?chunks=4&ms=400"), rec.handlers(), {.stall_limit = 1000ms});
  EXPECT_EQ(r.end, net::StreamEnd::complete) << r.error;
  EXPECT_EQ(rec.body, pattern(0, 400));
  // About 1.6 s with nothing to do most of the time: the callback still runs several times a second.
  EXPECT_GE(rec.keep_going_calls, 4);
}

TEST_F(Http, EachCallbackCanAbort) {
  // which picks the callback that answers false: 0 is on_head, 1 is on_data, 2 is keep_going once
  // some body has arrived.
  for (int which = 0; which < 3; ++which) {
    std::string body;
    net::StreamHandlers h{
        .on_head = [&](const net::StreamHead&) { return which != 0; },
        .on_data = [&](std::string_view chunk) { return body += chunk, which != 1; },
        .keep_going = [&] { return which != 2 || body.empty(); },
    };
    auto r = net::get_stream(url("/stall-body"), h, {.stall_limit = 10s});
    EXPECT_EQ(r.end, net::StreamEnd::aborted) << which;
    // Aborting on the head leaves the body empty; the other two stop after the 10 bytes
    // /stall-body sends before it stalls.
    EXPECT_EQ(body.size(), which == 0 ? 0u : 10u) << which;
  }
}

TEST_F(Http, KeepGoingIsAskedWhileNothingArrives) {
  int calls = 0;
  // Only keep_going is set; it answers true twice and false on its third call, and with no head
  // ever arriving that is the only way the request ends.
  net::StreamHandlers h{.keep_going = [&] { return ++calls < 3; }};
  auto r = net::get_stream(url("/stall-head"), h);
  EXPECT_EQ(r.end, net::StreamEnd::aborted);
  EXPECT_EQ(calls, 3);
}

}  // namespace
