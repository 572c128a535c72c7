#include "net/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle with what every request shares, and the buffers it points into.
struct Request {
  Easy easy;
  HeaderList headers;
  char error[CURL_ERROR_SIZE] = {};

  // libcurl's detailed text when it wrote one, else the generic text of the code.
  std::string error_text(CURLcode code) const { return error[0] != '\0' ? error : curl_easy_strerror(code); }
};

base::Result<std::unique_ptr<Request>> make_request(const std::string& url, const Headers& headers) {
  global_init();
  auto req = std::make_unique<Request>();
  req->easy.reset(curl_easy_init());
  if (!req->easy) return base::fail(curl_easy_strerror(CURLE_FAILED_INIT));
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(req->headers.get(), line.c_str());
    if (grown == nullptr) return base::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    req->headers.release();
    req->headers.reset(grown);
  }
  CURL* h = req->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->error);
  // Signals would be unsafe with several threads making requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A redirect must not lead a request to file:// or any other scheme libcurl happens to know.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A proxy's answer to CONNECT is not the server's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, req->headers.get());
  return req;
}

// Watches the header lines of a transfer for the end of the final response's head: the blank line
// that closes a block which is neither informational (1xx) nor a redirect that libcurl follows.
class HeadWatch {
 public:
  explicit HeadWatch(CURL* easy) : easy_(easy) {}

  // Takes one header line (trailers included); true exactly once, when it completes the final head.
  bool completes_final_head(std::string_view line) {
    if (done_) return false;
    if (line.starts_with("HTTP/")) {
      location_ = false;
      return false;
    }
    if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) location_ = true;
    if (line != "\r\n" && line != "\n") return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || (status >= 300 && status < 400 && location_)) return false;
    done_ = true;
    return true;
  }
  bool done() const { return done_; }

 private:
  CURL* easy_;
  bool location_ = false;  // the current block names a Location
  bool done_ = false;
};

struct BodySink {
  explicit BodySink(CURL* easy) : head(easy) {}
  HeadWatch head;
  bool read_body = true;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t watch_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Without a body to read, the request is over once the final head is in: stopping here makes
  // libcurl end the transfer (reported as a write error, which perform() takes for success).
  if (sink->head.completes_final_head(std::string_view(data, n)) && !sink->read_body) return 0;
  return n;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

base::Result<Response> perform(Request& req, const RequestOptions& options) {
  CURL* h = req.easy.get();
  BodySink sink(h);
  sink.read_body = options.read_body;
  sink.limit = options.max_body_bytes;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watch_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  CURLcode code = curl_easy_perform(h);
  if (sink.too_large) {
    return base::fail("response body larger than " + std::to_string(options.max_body_bytes) + " bytes");
  }
  const bool stopped_at_head = !options.read_body && sink.head.done();
  if (code != CURLE_OK && !stopped_at_head) return base::fail(req.error_text(code));
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

struct StreamState {
  explicit StreamState(CURL* h) : easy(h), head_watch(h) {}
  CURL* easy = nullptr;
  HeadWatch head_watch;
  const StreamHandlers* handlers = nullptr;
  StreamHead head;
  bool head_delivered = false;
  bool aborted = false;
  Clock::time_point last_byte;

  // The head goes out as soon as the final response's (after any redirects) header lines are all
  // in; failing that, when its body starts or the transfer ends.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (handlers->on_head && !handlers->on_head(head)) aborted = true;
    return !aborted;
  }
};

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  size_t n = size * count;
  state->last_byte = Clock::now();
  if (!state->deliver_head()) return 0;
  if (state->handlers->on_data && !state->handlers->on_data(std::string_view(data, n))) {
    state->aborted = true;
    return 0;
  }
  return n;
}

size_t stream_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const size_t n = size * count;
  state->last_byte = Clock::now();
  if (state->head_watch.completes_final_head(std::string_view(data, n)) && !state->deliver_head()) return 0;
  return n;
}

std::string stall_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return "no data received for " + std::to_string(limit.count() / 1000) + " s";
  return "no data received for " + std::to_string(limit.count()) + " ms";
}

// Removes the easy handle from the multi handle before either is cleaned up.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

base::Result<Response> get(const std::string& url, const RequestOptions& options) {
  auto req = make_request(url, options.headers);
  if (!req) return std::unexpected(req.error());
  return perform(**req, options);
}

base::Result<Response> post_json(const std::string& url, std::string_view body,
                                 const RequestOptions& options) {
  Headers headers = options.headers;
  headers.emplace_back("Content-Type", "application/json");
  // Without this libcurl waits for a "100 Continue" before sending bodies over 1 KiB.
  headers.emplace_back("Expect", "");
  auto req = make_request(url, headers);
  if (!req) return std::unexpected(req.error());
  CURL* h = (*req)->easy.get();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  return perform(**req, options);
}

StreamResult get_stream(const std::string& url, const StreamHandlers& handlers,
                        const StreamOptions& options) {
  // How long one wait for the socket may last, so that `keep_going` and the stall limit are
  // looked at several times a second even when nothing arrives.
  constexpr int kPollMs = 200;

  StreamResult result;
  auto req = make_request(url, options.headers);
  if (!req) {
    result.error = req.error().message();
    return result;
  }
  CURL* h = (*req)->easy.get();
  StreamState state(h);
  state.handlers = &handlers;
  state.last_byte = Clock::now();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);

  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  Attached attached{multi.get(), h};

  bool stalled = false;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result.end = state.head_delivered ? StreamEnd::body_failed : StreamEnd::request_failed;
      result.head = state.head;
      result.error = curl_multi_strerror(mc);
      return result;
    }
    if (running == 0 || state.aborted) break;
    if (handlers.keep_going && !handlers.keep_going()) {
      state.aborted = true;
      break;
    }
    if (Clock::now() - state.last_byte >= options.stall_limit) {
      stalled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }

  CURLcode code = CURLE_OK;
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  if (!state.aborted && !stalled && code == CURLE_OK) state.deliver_head();
  result.head = state.head;
  if (state.aborted) {
    result.end = StreamEnd::aborted;
  } else if (stalled || code != CURLE_OK) {
    result.end = state.head_delivered ? StreamEnd::body_failed : StreamEnd::request_failed;
    result.error = stalled ? stall_text(options.stall_limit) : (*req)->error_text(code);
  } else {
    result.end = StreamEnd::complete;
  }
  return result;
}

}  // namespace net
