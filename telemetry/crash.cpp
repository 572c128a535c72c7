#include "telemetry/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {

// Everything below the public functions may run inside a signal handler: fixed buffers, no
// allocation, no locks, only async-signal-safe calls (plus the backtrace and symbol lookup that
// every C and C++ crash handler relies on).

constexpr std::size_t MESSAGE_LIMIT = 2000;
constexpr std::size_t BACKTRACE_LIMIT = 8000;
// Texts are scrubbed before they are cut, and scrubbing only shortens them; what lies beyond this
// much could not have been kept anyway unless scrubbing removed most of the text.
constexpr std::size_t RAW_TEXT_CAP = 16 * 1024;
constexpr int MAX_FRAMES = 64;
constexpr std::size_t PATH_CAP = 4096;
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
constexpr char NON_STRING_PAYLOAD[] = "non-string panic payload";
constexpr char NO_EXCEPTION[] = "terminate called without an active exception";
constexpr const char* SCRUBBED_HOMES[] = {"USERPROFILE", "HOME"};
constexpr const char* SCRUBBED_USERS[] = {"USERNAME", "USER"};
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct SignalName {
  int sig;
  const char* name;
  const char* meaning;
};
constexpr SignalName SIGNAL_NAMES[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGFPE, "SIGFPE", "arithmetic exception"},
    {SIGABRT, "SIGABRT", "aborted"},
};

// Set once by set_crash_dir before the flag is raised; read by the hook after it sees the flag.
std::atomic<bool> crash_dir_set{false};
char crash_dir[PATH_CAP];
char crash_path[PATH_CAP];
char crash_temp_path[PATH_CAP];

std::once_flag install_once;
std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_actions[NSIG];

// The first crash claims the buffers below; a crash on another thread meanwhile waits for it.
std::atomic<bool> report_claimed{false};
std::atomic<bool> report_done{false};
char message_buf[RAW_TEXT_CAP];
char backtrace_buf[RAW_TEXT_CAP];
char location_buf[PATH_CAP];
char scratch_buf[PATH_CAP];

thread_local char thread_name[64];

struct AltStack {
  std::unique_ptr<char[]> memory;
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};
thread_local AltStack alt_stack;

// A stack overflow can only be reported from a stack of its own; keep one that is already there
// (a sanitizer's, say).
void ensure_alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  alt_stack.memory = std::make_unique<char[]>(ALT_STACK_BYTES);
  stack_t ss{};
  ss.ss_sp = alt_stack.memory.get();
  ss.ss_size = ALT_STACK_BYTES;
  sigaltstack(&ss, nullptr);
}

// Invalid bytes would make the report unreadable JSON; each becomes "?".
void sanitize_utf8(char* s, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    done += base::utf8_valid_prefix(std::string_view(s + done, n - done));
    if (done < n) s[done++] = '?';
  }
}

// The longest prefix of at most `limit` bytes that does not end inside a multi-byte character.
std::size_t cut_length(const char* s, std::size_t n, std::size_t limit) {
  if (n <= limit) return n;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Replaces every occurrence of `from` by `to`, left to right, not overlapping. `to` is never longer
// than `from`, so the text only shrinks and the work is done in place.
std::size_t replace_all(char* s, std::size_t n, const char* from, std::size_t from_len, const char* to,
                        std::size_t to_len) {
  if (from_len == 0) return n;
  std::size_t r = 0, w = 0;
  while (r < n) {
    if (n - r >= from_len && std::memcmp(s + r, from, from_len) == 0) {
      std::memmove(s + w, to, to_len);
      w += to_len;
      r += from_len;
    } else {
      s[w++] = s[r++];
    }
  }
  return w;
}

// `scratch` holds the patterns made from the variables' values; a value that does not fit is skipped.
std::size_t scrub_in_place(char* s, std::size_t n, char* scratch, std::size_t scratch_cap) {
  for (const char* var : SCRUBBED_HOMES) {
    const char* value = std::getenv(var);
    if (value == nullptr) continue;
    std::size_t len = std::strlen(value);
    if (len <= 3 || len > scratch_cap || !base::is_utf8(std::string_view(value, len))) continue;
    n = replace_all(s, n, value, len, "~", 1);
    for (std::size_t i = 0; i < len; ++i) scratch[i] = value[i] == '\\' ? '/' : value[i];
    n = replace_all(s, n, scratch, len, "~", 1);
  }
  for (const char* var : SCRUBBED_USERS) {
    const char* value = std::getenv(var);
    if (value == nullptr) continue;
    std::size_t len = std::strlen(value);
    if (len <= 2 || len + 2 > scratch_cap || !base::is_utf8(std::string_view(value, len))) {
      continue;
    }
    for (char sep : {'\\', '/'}) {
      scratch[0] = sep;
      std::memcpy(scratch + 1, value, len);
      scratch[len + 1] = sep;
      const char replacement[] = {sep, '~', sep};
      n = replace_all(s, n, scratch, len + 2, replacement, 3);
    }
  }
  return n;
}

// Copies, scrubs, cuts and repairs one text of the report into `buf`; returns its length.
std::size_t prepare_text(char* buf, std::size_t n, std::size_t limit) {
  n = scrub_in_place(buf, n, scratch_buf, sizeof scratch_buf);
  n = cut_length(buf, n, limit);
  sanitize_utf8(buf, n);
  return n;
}

std::size_t copy_capped(char* dst, std::size_t cap, std::string_view src) {
  std::size_t n = src.size() < cap ? src.size() : cap;
  std::memcpy(dst, src.data(), n);
  return n;
}

// The glibc rendering of the given frames ("binary(symbol+0x1f) [0x55d...]", one a line), read back
// through an in-memory file because backtrace_symbols would allocate.
std::size_t render_frames(void* const* frames, int count, char* out, std::size_t cap) {
  int fd = memfd_create("brellin-backtrace", MFD_CLOEXEC);
  if (fd < 0) return 0;
  backtrace_symbols_fd(frames, count, fd);
  std::size_t n = 0;
  if (lseek(fd, 0, SEEK_SET) == 0) {
    while (n < cap) {
      ssize_t got = read(fd, out + n, cap - n);
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
  }
  close(fd);
  return n;
}

// One frame's rendering without its line end.
std::size_t render_frame(void* frame, char* out, std::size_t cap) {
  std::size_t n = render_frames(&frame, 1, out, cap);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
  return n;
}

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

const char* current_thread_name() {
  if (thread_name[0] != '\0') return thread_name;
  return is_main_thread() ? "main" : "unnamed";
}

// Small buffered writes to a file descriptor, remembering whether any failed.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void json_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    put('"');
    for (char c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\'), put(c);
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\t') {
        put("\\t");
      } else if (c == '\r') {
        put("\\r");
      } else if (u < 0x20 || u == 0x7F) {
        put("\\u00"), put(hex[u >> 4]), put(hex[u & 15]);
      } else {
        put(c);
      }
    }
    put('"');
  }
  bool flush() {
    std::size_t done = 0;
    while (done < used_) {
      ssize_t n = write(fd_, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return ok_;
  }

 private:
  int fd_;
  char buf_[4096];
  std::size_t used_ = 0;
  bool ok_ = true;
};

void make_dirs(const char* dir) {
  std::size_t n = copy_capped(scratch_buf, sizeof scratch_buf - 1, dir);
  scratch_buf[n] = '\0';
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || scratch_buf[i] == '/') {
      char saved = scratch_buf[i];
      scratch_buf[i] = '\0';
      mkdir(scratch_buf, 0755);
      scratch_buf[i] = saved;
    }
  }
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_report_claimed(std::string_view message, std::string_view location) {
  std::size_t message_len =
      prepare_text(message_buf, copy_capped(message_buf, RAW_TEXT_CAP, message), MESSAGE_LIMIT);
  // Scrubbed too: a symbolised frame names the executable by its path, which may lie in the home folder.
  std::size_t location_len = prepare_text(
      location_buf, copy_capped(location_buf, sizeof location_buf, location), sizeof location_buf);
  void* frames[MAX_FRAMES];
  int count = backtrace(frames, MAX_FRAMES);
  std::size_t trace_len =
      prepare_text(backtrace_buf, render_frames(frames, count, backtrace_buf, RAW_TEXT_CAP), BACKTRACE_LIMIT);

  // Written aside and renamed into place: the thread "telemetry" may be reading the crash folder
  // right now, and it deletes a report that does not parse.
  make_dirs(crash_dir);
  int fd = open(crash_temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  FdWriter out(fd);
  out.put("{\"message\":");
  out.json_string({message_buf, message_len});
  out.put(",\"location\":");
  out.json_string({location_buf, location_len});
  out.put(",\"thread\":");
  out.json_string(current_thread_name());
  out.put(",\"backtrace\":");
  out.json_string({backtrace_buf, trace_len});
  out.put('}');
  bool written = out.flush();
  close(fd);
  if (written && rename(crash_temp_path, crash_path) == 0) return;
  unlink(crash_temp_path);
}

// The frame that called into the C++ runtime to raise the exception (or to terminate): the thrower,
// as far as symbols tell. The runtime's own frames often carry no symbol of their own, so each
// frame is matched against the entry points' addresses instead.
std::size_t throw_site(char* out, std::size_t cap) {
  // Longer than any of these functions' bodies, shorter than the distance to their neighbours.
  constexpr std::uintptr_t REACH = 512;
  static constexpr const char* raisers[] = {"__cxa_throw", "__cxa_rethrow",
                                            "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                            "_ZSt9terminatev"};
  void* frames[MAX_FRAMES];
  int count = backtrace(frames, MAX_FRAMES);
  for (const char* raiser : raisers) {
    auto entry = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, raiser));
    if (entry == 0) continue;
    for (int i = 0; i + 1 < count; ++i) {
      auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
      if (pc > entry && pc - entry < REACH) return render_frame(frames[i + 1], out, cap);
    }
  }
  return 0;
}

// Nothing here allocates: the program may be ending because memory ran out. The texts point into
// the exception object, which `current` keeps alive.
void on_terminate() {
  std::string_view message = NO_EXCEPTION;
  std::exception_ptr current = std::current_exception();
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s != nullptr ? std::string_view(s) : std::string_view(NON_STRING_PAYLOAD);
    } catch (...) {
      message = NON_STRING_PAYLOAD;
    }
  }
  char location[1024];
  write_crash_report(message, {location, throw_site(location, sizeof location)});
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// Writes "0x" and the hexadecimal digits of `value` into `out`.
std::size_t format_hex(std::uintptr_t value, char* out) {
  char digits[2 * sizeof value];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  out[0] = '0', out[1] = 'x';
  for (std::size_t i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
  return n + 2;
}

// Where the signal struck, from the registers saved for the handler; null where unknown.
void* faulting_instruction(void* context) {
  if (context == nullptr) return nullptr;
  const auto& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(machine.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(machine.pc);
#else
  (void)machine;
  return nullptr;
#endif
}

void on_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  char message[160];
  std::size_t n = 0;
  auto append = [&](std::string_view s) { n += copy_capped(message + n, sizeof message - n, s); };
  append("fatal signal ");
  for (const SignalName& s : SIGNAL_NAMES) {
    if (s.sig == sig) append(s.name), append(" ("), append(s.meaning), append(")");
  }
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
    append(" at address ");
    n += format_hex(reinterpret_cast<std::uintptr_t>(info->si_addr), message + n);
  }
  char location[1024];
  std::size_t location_len = 0;
  if (void* pc = faulting_instruction(context)) location_len = render_frame(pc, location, sizeof location);
  write_crash_report({message, n}, {location, location_len});

  // Hand over to what was there before: a handler of someone else's, or the default end of the
  // process, which the raised signal brings about as soon as this handler returns.
  const struct sigaction& previous = previous_actions[sig];
  sigaction(sig, &previous, nullptr);
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void write_crash_report(std::string_view message, std::string_view location) {
  if (!ANALYTICS_ENABLED.load(std::memory_order_relaxed) || !crash_dir_set.load(std::memory_order_acquire))
    return;
  struct stat st;
  if (stat(crash_path, &st) == 0) return;
  if (report_claimed.exchange(true)) {
    // Another thread is writing the first report; give it a moment before this one ends the process.
    for (int i = 0; i < 100 && !report_done.load(); ++i) sleep_ms(10);
    return;
  }
  write_report_claimed(message, location);
  report_done.store(true);
}

std::string crash_report_json(const CrashReport& report) {
  nlohmann::ordered_json j = {
      {"message", report.message},
      {"location", report.location},
      {"thread", report.thread},
      {"backtrace", report.backtrace},
  };
  return j.dump();
}

std::optional<CrashReport> parse_crash_report(std::string_view text) {
  const auto read = base::read_json(text, base::LENIENT_JSON);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& j = *read;
  CrashReport report;
  std::pair<const char*, std::string*> fields[] = {{"message", &report.message},
                                                   {"location", &report.location},
                                                   {"thread", &report.thread},
                                                   {"backtrace", &report.backtrace}};
  for (auto [key, field] : fields) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return report;
}

std::string scrub(std::string_view text) {
  std::string out(text);
  std::string scratch(PATH_CAP, '\0');
  out.resize(scrub_in_place(out.data(), out.size(), scratch.data(), scratch.size()));
  return out;
}

void set_crash_dir(const std::filesystem::path& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::string d = dir.string();
    std::string p = (dir / CRASH_FILE_NAME).string();
    std::string temp = p + ".tmp";
    if (temp.size() >= PATH_CAP) return;
    std::memcpy(crash_dir, d.c_str(), d.size() + 1);
    std::memcpy(crash_path, p.c_str(), p.size() + 1);
    std::memcpy(crash_temp_path, temp.c_str(), temp.size() + 1);
    crash_dir_set.store(true, std::memory_order_release);
  });
}

void install_crash_hook() {
  std::call_once(install_once, [] {
    // The first backtrace loads the unwinder, which allocates; better here than in a crash.
    void* warm_up[1];
    backtrace(warm_up, 1);
    ensure_alt_stack();
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : FATAL_SIGNALS) sigaction(sig, &action, &previous_actions[sig]);
  });
}

void use_signal_stack() { ensure_alt_stack(); }

void set_thread_name(std::string_view name) {
  std::size_t n = cut_length(name.data(), name.size(), sizeof thread_name - 1);
  std::memcpy(thread_name, name.data(), n);
  thread_name[n] = '\0';
  char os_name[16];
  std::size_t os_len = cut_length(name.data(), n, sizeof os_name - 1);
  std::memcpy(os_name, name.data(), os_len);
  os_name[os_len] = '\0';
  pthread_setname_np(pthread_self(), os_name);
  ensure_alt_stack();
}

void internal_error(std::string_view message, std::source_location where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column());
  write_crash_report(message, location);
  std::fprintf(stderr, "internal error at %s: %.*s\n", location.c_str(), static_cast<int>(message.size()),
               message.data());
  std::abort();
}

}  // namespace telemetry
