// A small blocking HTTP client on libcurl: whole-body requests and a streaming GET.
//
// Every request honours the standard proxy environment variables (http_proxy, https_proxy,
// no_proxy, ...), checks certificates as libcurl does by default, follows redirects (http and
// https only) and may be made from any thread. Error texts are libcurl's own; callers put them
// after a prefix of their own ("could not reach {host}: {text}").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

// Extra request headers as (name, value) pairs, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The final response of a whole-body request (after redirects): any status, 2xx or not.
struct Response {
  long status = 0;
  std::string body;
};

// Settings of a whole-body request.
struct RequestOptions {
  // Time limit for the whole request, from connecting to the last byte of the body.
  std::chrono::milliseconds timeout{30000};
  Headers headers{};
  // A body larger than this ends the request with an error instead of filling memory.
  std::size_t max_body_bytes = 64u << 20;
  // False: the request ends as soon as the final response's status and headers are in, and the
  // response carries no body. A server that then stalls or breaks off does not matter.
  bool read_body = true;
};

// GET `url`; fails (with libcurl's text) only when no complete response arrived (with `read_body`
// false: when no head arrived).
base::Result<Response> get(const std::string& url, const RequestOptions& options = {});

// POST `body` to `url` with the content type application/json (plus `options.headers`).
base::Result<Response> post_json(const std::string& url, std::string_view body,
                                 const RequestOptions& options = {});

// The status line and headers of a streamed response, known before any of its body.
struct StreamHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // empty when the server did not say
};

// Callbacks of a streaming GET, all called on the requesting thread. Any of them may be empty.
struct StreamHandlers {
  // Called once, as soon as the final response's head is in (before any of its body); false aborts.
  std::function<bool(const StreamHead&)> on_head{};
  // Called for every chunk of the body, in order; false aborts.
  std::function<bool(std::string_view chunk)> on_data{};
  // Called at least once a second for as long as the transfer runs, data or not; false aborts.
  std::function<bool()> keep_going{};
};

struct StreamOptions {
  Headers headers{};  // e.g. {"Range", "bytes=1000-"}
  // The transfer fails when no byte arrives for this long (before or within the body).
  std::chrono::milliseconds stall_limit{60000};
};

// How a streaming GET ended.
enum class StreamEnd {
  complete,        // the whole body was delivered
  request_failed,  // the request could not be sent or the response head not read; `error` says why
  body_failed,     // the body broke off after the head; `error` says why
  aborted,         // a callback answered false
};

struct StreamResult {
  StreamEnd end = StreamEnd::request_failed;
  StreamHead head;    // valid once the head was delivered (complete, body_failed, maybe aborted)
  std::string error;  // set for request_failed and body_failed
};

// GET `url` and hand the body over chunk by chunk as it arrives. There is no total time limit;
// the stall limit and `keep_going` end a transfer that no longer makes progress.
StreamResult get_stream(const std::string& url, const StreamHandlers& handlers,
                        const StreamOptions& options = {});

}  // namespace net
