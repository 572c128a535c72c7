// Usage telemetry: the handle every thread records events through, and the thread "telemetry"
// that batches them, keeps what is unsent in a queue file between runs and posts to the maker's
// web service. Telemetry never reports its own failures: every file, network and parse error in
// it is ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"

namespace telemetry {

using Clock = std::chrono::steady_clock;

// The files telemetry keeps in its folder, each replaced whole when written (base::replace_file).
inline constexpr std::string_view ID_FILE_NAME = "telemetry-id";
inline constexpr std::string_view QUEUE_FILE_NAME = "telemetry-queue.jsonl";

// Set when the marker file "no_analytics.txt" was found at start; never cleared while the process runs.
extern std::atomic<bool> ANALYTICS_DISABLED;
// Telemetry is enabled right now (the setting allows it and the marker was not found). The crash
// hook reads it on whatever thread crashes.
extern std::atomic<bool> ANALYTICS_ENABLED;

// One usage event. As a queue-file line its keys stand in the order e, d, s, t; unset ones are left out.
struct Event {
  std::string e;                     // the event's name
  std::optional<double> d{};         // a duration in milliseconds, fractions kept
  std::optional<std::string> s{};    // the session id
  std::optional<std::uint64_t> t{};  // whole milliseconds from start to the moment the event was made
};

bool operator==(const Event& a, const Event& b);

// A duration in milliseconds as events carry it: whole seconds plus their fraction, then times 1000
// (0 for a negative duration).
double elapsed_ms(Clock::duration elapsed);

// One compact JSON line of the queue file, without the line end.
std::string event_line(const Event& event);
// Reads one event: `e` (text) is required, `d`, `s`, `t` are taken when present, other keys are
// ignored. Empty when the text is not exactly one JSON object of that shape.
std::optional<Event> parse_event(std::string_view text);

// What the handle sends to the thread.
struct SetEnabled {
  bool value;  // already combined with ANALYTICS_DISABLED
};
struct Close {};
using Msg = std::variant<Event, SetEnabled, Close>;
using Channel = base::Channel<Msg>;

// The handle, shared by reference between threads for the life of the process. Every operation
// may be called from any thread, never blocks on the network and never fails.
class Telemetry {
 public:
  Telemetry(std::shared_ptr<Channel> channel, Clock::time_point start, std::string session_id);
  // Closes the channel: a thread still running finishes as on `close`.
  ~Telemetry();
  Telemetry(Telemetry&&) = default;
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Records an event without a duration.
  void track(std::string_view name) const;
  // Records an event with `d` = ms.
  void track_dur(std::string_view name, double ms) const;
  // The record that `track` and `track_dur` send: the session id and the time since start filled in.
  Event event(std::string_view name, std::optional<double> d) const;
  // Switches telemetry on or off at once (never on while the marker file was found).
  void set_enabled(bool analytics) const;
  // Tells the thread to finish, then waits the full 400 ms it is given to do so, every time.
  void close() const;

  const std::string& session_id() const { return session_id_; }

 private:
  void send(Msg msg) const;

  std::shared_ptr<Channel> channel_;
  Clock::time_point start_;
  std::string session_id_;  // 16 lowercase hexadecimal characters
};

// `bytes` bytes from the operating system's random source as lowercase hexadecimal, two digits a
// byte; when the system refuses, a clock-seeded generator fills the rest (the values only need to differ).
std::string random_hex(std::size_t bytes);

// The maker's web-service origin, fixed at build time: "https://" and the host, no trailing "/".
extern const std::string_view DEFAULT_API_BASE;

// The web service's base address: TOVAREL_API_BASE when set (unchanged), else DEFAULT_API_BASE.
// Read afresh at every call.
std::string api_base();

// Settles whether telemetry begins enabled (the setting `analytics`, and the marker file
// "no_analytics.txt" next to the executable or in `dir`), installs the crash hook once per process
// and starts the thread "telemetry". `dir` is the application data folder holding every telemetry
// file (empty: the working directory). Never fails.
Telemetry start(const std::string& app, const std::string& version, const std::filesystem::path& dir,
                bool analytics);

// The marker test of `start`: a regular file "no_analytics.txt" in `exe_dir` (when known) or in `dir`.
bool marker_found(const std::optional<std::filesystem::path>& exe_dir, const std::filesystem::path& dir);

// The pace of the thread. The defaults are the product's; tests shorten the wake-up and move the clock.
struct Timing {
  Clock::duration wake = std::chrono::seconds(5);          // longest wait for a message
  Clock::duration flush_after = std::chrono::seconds(30);  // a quiet batch goes out after this
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The body of the thread "telemetry": uploads a crash report left by an earlier run, collects
// events from `channel`, posts them in batches and writes what is unsent to the queue file when
// it finishes (on Close, or when every handle is gone). Returns when the thread is done; closes
// `channel` so that later messages are dropped.
void run(std::shared_ptr<Channel> channel, const std::filesystem::path& dir, const std::string& app,
         const std::string& version, bool enabled, const std::string& session_id, Clock::time_point start,
         const Timing& timing = {});

}  // namespace telemetry
