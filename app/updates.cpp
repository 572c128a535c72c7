/*
 * Asks the update service for its manifest, compares it with the running version, and opens
 * addresses in the browser. check_updates builds the address from api_base, the fixed path and the
 * platform query, then streams the answer through net::get_stream with three callbacks: one
 * records the status, one gathers the body up to a cap, one checks a deadline. The way the stream
 * ended becomes one of three kinds of error, or the body goes through read_manifest and both
 * version comparisons go through semver. open_update_url checks the scheme before handing the
 * address to an opener, by default open_in_browser, which spawns xdg-open and waits for it only a
 * bounded time.
 */
#include "app/updates.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/json_util.h"
#include "base/error.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/utf8.h"
#include "net/http.h"
#include "telemetry/telemetry.h"

// Handed to posix_spawnp so that xdg-open inherits this process's environment.
extern char** environ;

namespace app::updates {

namespace {

constexpr std::string_view UPDATE_PATH = "/api/updates/brellin";
// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t MAX_MANIFEST_BYTES = 1 << 20;

std::string_view default_host() {
  std::string_view host = telemetry::DEFAULT_API_BASE;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  return host.substr(0, host.find_first_of("/:"));
}

std::string could_not_reach(const std::string& detail) {
  return "could not reach " + std::string(default_host()) + ": " + detail;
}
std::string unexpected_response(const std::string& detail) {
  return "unexpected response from " + std::string(default_host()) + ": " + detail;
}

// One part of a version: a single leading "+" is dropped ("++1" fails on the second "+"), an empty
// part fails, and any non-digit fails. value*10+digit fits exactly when value <=
// (UINT64_MAX-digit)/10, so "18446744073709551615" is read and "18446744073709551616" gives none.
std::optional<std::uint64_t> read_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Each text is set only when its key is present and not null.
struct UpdateManifest {
  std::optional<std::string> latest, notes, url, min_supported;
};

// The manifest, or why it is not one.
base::Result<UpdateManifest> read_manifest(std::string_view body) {
  const auto value = base::parse_json_strict(body);
  if (!value) return base::fail(std::string("error decoding response body: not valid JSON"));
  if (!value->is_object()) return base::fail(std::string("error decoding response body: not a JSON object"));
  UpdateManifest m;
  // The four keys are read in turn; a missing or null key leaves its text empty, while any other
  // non-text value fails the whole manifest and names the key.
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"latest", &m.latest}, {"notes", &m.notes}, {"url", &m.url}, {"minSupported", &m.min_supported}};
  for (const auto& [key, out] : fields) {
    const auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::fail("error decoding response body: \"" + std::string(key) + "\" is not a text");
    }
    *out = it->get<std::string>();
  }
  return m;
}

// Whether `running` is below `other`; an unreadable text on either side never counts as below.
bool is_below(const std::optional<Version>& running, const std::optional<std::string>& other) {
  // std::array compares part by part, so 1.10.0 is below 2.0.0, and 1.2.3 is below 1.2.10 because
  // 3 < 10.
  if (!running || !other) return false;
  const auto target = semver(*other);
  return target && *running < *target;
}

std::string update_url() {
  std::string url = api_base();
  url += UPDATE_PATH;
  // The query is joined with "&" when api_base already holds a "?".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "platform=";
  url += base::platform::NAME;
  return url;
}

}  // namespace

std::string api_base() { return telemetry::api_base(); }

std::optional<Version> semver(std::string_view text) {
  text = base::trim_white_space(text);
  Version v{};
  size_t index = 0;
  for (;;) {
    const size_t dot = text.find('.');
    if (index == v.size()) return std::nullopt;
    const auto number = read_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    v[index++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != v.size()) return std::nullopt;
  return v;
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["latest"] = or_null(info.latest);
  out["url"] = or_null(info.url);
  out["notes"] = or_null(info.notes);
  out["updateAvailable"] = info.update_available;
  out["updateRequired"] = info.update_required;
  return out;
}

std::string status_text(long status) {
  struct Reason {
    long code;
    const char* phrase;
  };
  static constexpr Reason reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear search over the table; a code that is not listed keeps its number, as in "299 <unknown
  // status code>".
  std::string code = std::to_string(status);
  for (const auto& r : reasons) {
    if (r.code == status) return code + " " + r.phrase;
  }
  return code + " <unknown status code>";
}

base::Result<UpdateInfo> check_updates(std::string_view running_version, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::optional<long> status;
  std::string body;
  bool too_large = false;
  bool timed_out = false;

  net::StreamHandlers handlers;
  handlers.on_head = [&](const net::StreamHead& head) {
    status = head.status;
    // A status outside 2xx answers false, which stops the stream before any body is read.
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    // Remembered so that the aborted case below can tell the size cap from the deadline.
    too_large = body.size() > MAX_MANIFEST_BYTES;
    return !too_large;
  };
  handlers.keep_going = [&] {
    // The overall deadline; stall_limit below applies the same duration to a connection that goes
    // quiet.
    timed_out = Clock::now() >= deadline;
    return !timed_out;
  };
  net::StreamOptions options;
  options.stall_limit = timeout;
  // Whole seconds, rounded down: 1500 ms reads "1 s" and anything under 1000 ms reads "0 s".
  const auto timeout_text = "no answer within " + std::to_string(timeout.count() / 1000) + " s";

  const net::StreamResult result = net::get_stream(update_url(), handlers, options);
  // Checked before result.end, because a rejected head also ends the stream early and its status
  // is the more useful text.
  if (status && (*status < 200 || *status > 299))
    return base::fail("update check failed (" + status_text(*status) + ")");
  switch (result.end) {
    case net::StreamEnd::request_failed:
      return base::fail(could_not_reach(result.error));
    case net::StreamEnd::body_failed:
      return base::fail(unexpected_response(result.error));
    case net::StreamEnd::aborted:
      if (too_large) return base::fail(unexpected_response("response body too large"));
      // An abort that is not the size cap is the deadline: if a status came, the server answered
      // and then stalled; if none came, it was never reached.
      return base::fail(status ? unexpected_response(timeout_text) : could_not_reach(timeout_text));
    case net::StreamEnd::complete:
      break;
  }

  const auto manifest = read_manifest(body);
  if (!manifest) return base::fail(unexpected_response(manifest.error().message()));
  // An unreadable running version makes both flags false. The manifest texts are passed on as they
  // are, even when they are not versions.
  const auto running = semver(running_version);
  UpdateInfo info;
  info.latest = manifest->latest;
  info.url = manifest->url;
  info.notes = manifest->notes;
  info.update_available = is_below(running, manifest->latest);
  info.update_required = is_below(running, manifest->min_supported);
  return info;
}

base::Status open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  // argv needs mutable char pointers, so it points into local copies rather than string literals.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno.
  if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return base::fail("xdg-open: " + base::os_error(rc).message());
  }
  // xdg-open hands the address to the browser and exits; a few desktops keep it running as long as
  // the browser does, and the event loop must not wait for that.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int wstatus = 0;
    // Polled with WNOHANG every 20 ms. After 5 s the call reports success without knowing the exit
    // status.
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {};
      if (WIFEXITED(wstatus))
        return base::fail("xdg-open exited with status " + std::to_string(WEXITSTATUS(wstatus)));
      return base::fail(std::string("xdg-open was ended by a signal"));
    }
    // An interrupted wait just goes round again.
    if (done < 0 && errno != EINTR) return base::fail("xdg-open: " + base::os_error(errno).message());
    if (std::chrono::steady_clock::now() >= give_up) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Status open_update_url(const std::string& url,
                             const std::function<base::Status(const std::string&)>& opener) {
  if (!url.starts_with("https://")) return base::fail(std::string("refusing to open a non-https url"));
  if (auto opened = opener(url); !opened)
    return base::fail("could not open the browser: " + opened.error().message());
  return {};
}

}  // namespace app::updates
