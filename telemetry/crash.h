// Crash reports: when the program ends on an unrecoverable internal error (an exception nothing
// catches, a broken invariant reported through `internal_error`, or a fatal signal), the first such
// crash is kept in "crash-pending.json" for the next run to upload; then the handling that was
// installed before takes over (the usual message and the end of the process).
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr char CRASH_FILE_NAME[] = "crash-pending.json";

struct CrashReport {
  std::string message;    // scrubbed, at most 2000 bytes
  std::string location;   // file:line:col, or the symbolised faulting frame where no source position is known
  std::string thread;     // the registered name, "main", or "unnamed"
  std::string backtrace;  // the crashing thread's stack as text, scrubbed, at most 8000 bytes
};

// Compact JSON with the keys in the order message, location, thread, backtrace.
std::string crash_report_json(const CrashReport& report);
// Requires the four keys, each a string; ignores other keys. Empty when the text does not parse.
std::optional<CrashReport> parse_crash_report(std::string_view text);

// Takes the user's home folder (USERPROFILE, HOME) and user name (USERNAME, USER) out of a text.
std::string scrub(std::string_view text);

// Sets the folder of the crash file; the first call wins, later ones are ignored.
void set_crash_dir(const std::filesystem::path& dir);

// Installs the crash handling once per process (later calls do nothing): the terminate handler and
// the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, each passing on to what it replaced.
void install_crash_hook();

// Gives the calling thread a separate stack for handling a stack overflow, so that an overflow on it
// still ends in a crash report; the thread keeps its name ("unnamed" in reports unless it has one).
void use_signal_stack();

// Names the calling thread for crash reports (and for debuggers, cut to 15 bytes there). Every thread
// we start calls it first; it also gives the thread a separate stack for handling a stack overflow.
void set_thread_name(std::string_view name);

// Ends the program on a broken invariant: keeps a crash report with `message` at the caller's source
// position, prints "internal error at {file:line:col}: {message}" on the error output and aborts.
[[noreturn]] void internal_error(std::string_view message,
                                 std::source_location where = std::source_location::current());

// Keeps a crash report of the calling thread unless telemetry is disabled, no crash folder was set
// or a crash file already exists. Allocates nothing and takes no lock, so it may run in a signal
// handler; texts longer than 16 KiB are cut before scrubbing.
void write_crash_report(std::string_view message, std::string_view location);

}  // namespace telemetry
