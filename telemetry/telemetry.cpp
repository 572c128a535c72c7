#include "telemetry/telemetry.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/utf8.h"
#include "net/http.h"
#include "telemetry/crash.h"

#ifndef DEFAULT_API_BASE_VALUE
#error "DEFAULT_API_BASE_VALUE is set by the build (telemetry/CMakeLists.txt)"
#endif

namespace telemetry {

const std::string_view DEFAULT_API_BASE = DEFAULT_API_BASE_VALUE;

std::atomic<bool> ANALYTICS_DISABLED{false};
std::atomic<bool> ANALYTICS_ENABLED{false};

namespace fs = std::filesystem;

namespace {

constexpr char MARKER_FILE[] = "no_analytics.txt";
constexpr std::string_view OS_NAME = base::platform::NAME;
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(400);
constexpr std::size_t BATCH_SIZE = 20;
constexpr std::size_t MAX_KEPT_AFTER_FAILURE = 500;
// Far beyond a queue of a few hundred events, an id or a crash report.
constexpr std::size_t MAX_FILE_BYTES = 16 << 20;

std::uint64_t whole_ms_since(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A file of ours in the data folder; something else standing there (a pipe, a link to a device, a
// file far beyond what we write) reads as missing rather than blocking or filling memory.
std::optional<std::string> read_whole(const fs::path& path) {
  auto text = base::read_file(path, MAX_FILE_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// An event inside an upload: the keys sorted (d, e, s, t), a duration that is not finite as null.
nlohmann::json upload_event(const Event& ev) {
  nlohmann::json j = nlohmann::json::object();
  if (ev.d) j["d"] = std::isfinite(*ev.d) ? nlohmann::json(*ev.d) : nlohmann::json(nullptr);
  j["e"] = ev.e;
  if (ev.s) j["s"] = *ev.s;
  if (ev.t) j["t"] = *ev.t;
  return j;
}

// The install id in "telemetry-id" when it is acceptable (at least 16 hexadecimal digits once
// trimmed), else a new one, written back for later runs.
std::string install_id(const fs::path& dir) {
  if (auto text = read_whole(dir / ID_FILE_NAME)) {
    std::string id(base::trim_white_space(*text));
    bool hex = id.size() >= 16 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hex) {
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return id;
    }
  }
  std::string id = random_hex(16);
  // A failed write only means a new id next time.
  (void)base::create_dir_all(dir);
  (void)base::replace_file(dir / ID_FILE_NAME, id);
  return id;
}

class Sender {
 public:
  Sender(const fs::path& dir, std::string app, std::string version, bool enabled, std::string session_id,
         Clock::time_point start, const Timing& timing)
      : endpoint_(api_base() + "/api/telemetry"),
        app_(std::move(app)),
        version_(std::move(version)),
        install_id_(install_id(dir)),
        queue_file_(dir / QUEUE_FILE_NAME),
        crash_file_(dir / CRASH_FILE_NAME),
        session_id_(std::move(session_id)),
        start_(start),
        enabled_(enabled),
        timing_(timing) {
    http_.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT);
    // The status decides every upload; a server that answers and then stalls must not make the
    // same events or crash report go out again.
    http_.read_body = false;
  }

  void run(Channel& channel) {
    if (enabled_) {
      load_queue();
      upload_crash();
    }
    remove_quietly(queue_file_);
    Clock::time_point last_flush = timing_.now();
    while (true) {
      Clock::time_point waited_from = Clock::now();
      std::optional<Msg> msg = channel.receive_for(timing_.wake);
      if (msg) {
        if (std::holds_alternative<Close>(*msg)) break;
        if (auto* ev = std::get_if<Event>(&*msg)) {
          if (enabled_) pending_.push_back(std::move(*ev));
        } else {
          set_enabled(std::get<SetEnabled>(*msg).value);
        }
      } else if (Clock::now() - waited_from < timing_.wake) {
        // Empty before the time was up: the channel is closed and drained (every handle gone).
        break;
      }
      Clock::time_point now = timing_.now();
      bool quiet_too_long = now - last_flush >= timing_.flush_after && !pending_.empty();
      if (pending_.size() >= BATCH_SIZE || quiet_too_long) {
        flush();
        last_flush = timing_.now();
      }
    }
    finish();
  }

 private:
  Event lifecycle_event(std::string name) const {
    return Event{std::move(name), std::nullopt, session_id_, whole_ms_since(start_, timing_.now())};
  }

  void load_queue() {
    auto text = read_whole(queue_file_);
    if (!text) return;
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto ev = parse_event(line)) pending_.push_back(std::move(*ev));
      pos = end + 1;
    }
  }

  void upload_crash() {
    auto text = read_whole(crash_file_);
    if (!text) return;
    auto report = parse_crash_report(*text);
    if (!report) {
      remove_quietly(crash_file_);
      return;
    }
    nlohmann::json body = {
        {"app", app_},
        {"backtrace", report->backtrace},
        {"installId", install_id_},
        {"location", report->location},
        {"message", report->message},
        {"os", OS_NAME},
        {"thread", report->thread},
        {"version", version_},
    };
    // Any answer at all means the server has seen the report; only an unreachable one keeps it.
    if (net::post_json(api_base() + "/api/crash", body.dump(), http_)) remove_quietly(crash_file_);
  }

  void set_enabled(bool value) {
    if (!enabled_ && value) {
      pending_.push_back(lifecycle_event("analytics_on"));
      enabled_ = true;
      return;
    }
    if (enabled_ && !value) {
      pending_.push_back(lifecycle_event("analytics_off"));
      flush();
    }
    if (!value) {
      enabled_ = false;
      pending_.clear();
      remove_quietly(queue_file_);
      remove_quietly(crash_file_);
    }
  }

  void flush() {
    if (pending_.empty() || !enabled_) return;
    nlohmann::json events = nlohmann::json::array();
    for (const Event& ev : pending_) events.push_back(upload_event(ev));
    nlohmann::json body = {
        {"app", app_},   {"events", std::move(events)}, {"installId", install_id_},
        {"os", OS_NAME}, {"version", version_},
    };
    auto response = net::post_json(endpoint_, body.dump(), http_);
    if (response && response->status >= 200 && response->status <= 299) {
      pending_.clear();
    } else if (pending_.size() > MAX_KEPT_AFTER_FAILURE) {
      pending_.erase(pending_.begin(), pending_.end() - MAX_KEPT_AFTER_FAILURE);
    }
  }

  void finish() {
    if (!enabled_) return;
    Event close = lifecycle_event("app_close");
    Clock::time_point now = timing_.now();
    close.d = elapsed_ms(now - start_);
    pending_.push_back(std::move(close));
    flush();
    if (pending_.empty()) return;
    std::string lines;
    for (const Event& ev : pending_) lines += event_line(ev) + '\n';
    (void)base::replace_file(queue_file_, lines);
  }

  std::string endpoint_;
  net::RequestOptions http_;
  std::string app_;
  std::string version_;
  std::string install_id_;
  fs::path queue_file_;
  fs::path crash_file_;
  std::string session_id_;
  Clock::time_point start_;
  bool enabled_;
  Timing timing_;
  std::vector<Event> pending_;  // oldest first
};

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // No system random source (a sandbox may refuse the call): ids only need to differ, so the
      // clock seeds a generator for the rest rather than waiting for ever.
      std::mt19937_64 fallback(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
      while (got < bytes) buf[got++] = static_cast<unsigned char>(fallback());
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

double elapsed_ms(Clock::duration elapsed) {
  if (elapsed < Clock::duration::zero()) return 0.0;
  // Seconds plus their fraction, then scaled: dividing the nanoseconds once would round differently
  // in the last bit, and the uploaded value is fixed to the bit.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return seconds * 1000.0;
}

bool operator==(const Event& a, const Event& b) {
  return a.e == b.e && a.d == b.d && a.s == b.s && a.t == b.t;
}

std::string event_line(const Event& event) {
  nlohmann::ordered_json j;
  j["e"] = event.e;
  if (event.d) j["d"] = *event.d;
  if (event.s) j["s"] = *event.s;
  if (event.t) j["t"] = *event.t;
  return j.dump();
}

std::optional<Event> parse_event(std::string_view text) {
  const auto read = base::read_json(text, base::LENIENT_JSON);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& j = *read;
  auto e = j.find("e");
  if (e == j.end() || !e->is_string()) return std::nullopt;
  Event ev;
  ev.e = e->get<std::string>();
  // A key that is present must have its type; null stands for unset.
  if (auto d = j.find("d"); d != j.end() && !d->is_null()) {
    if (!d->is_number()) return std::nullopt;
    ev.d = d->get<double>();
  }
  if (auto s = j.find("s"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    ev.s = s->get<std::string>();
  }
  if (auto t = j.find("t"); t != j.end() && !t->is_null()) {
    if (!t->is_number_unsigned()) return std::nullopt;
    ev.t = t->get<std::uint64_t>();
  }
  return ev;
}

Telemetry::Telemetry(std::shared_ptr<Channel> channel, Clock::time_point start, std::string session_id)
    : channel_(std::move(channel)), start_(start), session_id_(std::move(session_id)) {}

Telemetry::~Telemetry() {
  if (channel_) channel_->close();
}

Event Telemetry::event(std::string_view name, std::optional<double> d) const {
  return Event{std::string(name), d, session_id_, whole_ms_since(start_, Clock::now())};
}

void Telemetry::send(Msg msg) const {
  // A handle that was moved from has no channel: its messages are dropped like any undeliverable one.
  if (channel_) channel_->send(std::move(msg));
}

void Telemetry::track(std::string_view name) const { send(event(name, std::nullopt)); }

void Telemetry::track_dur(std::string_view name, double ms) const { send(event(name, ms)); }

void Telemetry::set_enabled(bool analytics) const {
  bool value = analytics && !ANALYTICS_DISABLED.load(std::memory_order_relaxed);
  ANALYTICS_ENABLED.store(value, std::memory_order_relaxed);
  send(SetEnabled{value});
}

void Telemetry::close() const {
  send(Close{});
  std::this_thread::sleep_for(CLOSE_WAIT);
}

std::string api_base() {
  const char* env = std::getenv("TOVAREL_API_BASE");
  return env != nullptr && base::is_utf8(env) ? std::string(env) : std::string(DEFAULT_API_BASE);
}

bool marker_found(const std::optional<fs::path>& exe_dir, const fs::path& dir) {
  std::error_code ec;
  if (exe_dir && fs::is_regular_file(*exe_dir / MARKER_FILE, ec)) return true;
  return fs::is_regular_file(dir / MARKER_FILE, ec);
}

Telemetry start(const std::string& app, const std::string& version, const fs::path& dir, bool analytics) {
  std::optional<fs::path> exe_dir;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) exe_dir = exe.parent_path();
  if (marker_found(exe_dir, dir)) ANALYTICS_DISABLED.store(true, std::memory_order_relaxed);
  bool enabled = analytics && !ANALYTICS_DISABLED.load(std::memory_order_relaxed);
  set_crash_dir(dir);
  ANALYTICS_ENABLED.store(enabled, std::memory_order_relaxed);
  install_crash_hook();

  auto channel = std::make_shared<Channel>();
  std::string session_id = random_hex(8);
  Clock::time_point start_instant = Clock::now();
  try {
    std::thread([=] {
      set_thread_name("telemetry");
      run(channel, dir, app, version, enabled, session_id, start_instant);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread nothing reads the channel; closing it drops every later message.
    channel->close();
  }
  return Telemetry(channel, start_instant, session_id);
}

void run(std::shared_ptr<Channel> channel, const fs::path& dir, const std::string& app,
         const std::string& version, bool enabled, const std::string& session_id, Clock::time_point start,
         const Timing& timing) {
  Sender sender(dir, app, version, enabled, session_id, start, timing);
  sender.run(*channel);
  channel->close();
}

}  // namespace telemetry
