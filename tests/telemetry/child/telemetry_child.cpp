// A process for the telemetry tests to start: it starts telemetry like the application does, then
// either plays a list of actions or crashes in the way it is asked to.
//
//   telemetry_child run DIR ANALYTICS ACTION...   ACTION: track:NAME | enable | disable | close
//   telemetry_child crash DIR ANALYTICS HOW
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "telemetry/crash.h"
#include "telemetry/telemetry.h"

namespace {

volatile int zero = 0;
volatile int seven = 7;

// Each call keeps a page of its own alive so the stack runs out quickly.
__attribute__((noinline)) int recurse(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  return depth > 0 ? recurse(depth + 1) + page[0] : 0;
}
volatile int* volatile null_pointer = nullptr;

// Sanitizers would report these faults themselves before the signal comes; the tests want the signal.
__attribute__((no_sanitize("undefined", "address"))) void fault(const std::string& how, const char* dir) {
  if (how == "segv") *null_pointer = 1;
  if (how == "fpe") std::printf("%d\n", seven / zero);
  if (how == "ill") __builtin_trap();
  if (how == "bus") {
    // Reading a mapped page beyond the end of a file is a bus error.
    std::string path = std::string(dir) + "/empty-file";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    std::printf("%d\n", page[0]);
  }
  if (how == "abrt") std::abort();
  if (how == "overflow") std::printf("%d\n", recurse(1));
}

[[noreturn]] void crash(const std::string& how, const char* dir) {
  if (how == "throw")
    throw std::runtime_error(std::string("could not open ") + std::getenv("HOME") + "/Music/a.wav");
  if (how == "throw-int") throw 42;
  if (how == "throw-long") throw std::runtime_error(std::string(1999, 'x') + "\xc3\xa9" + "tail");
  if (how == "thread-unnamed" || how == "thread-named") {
    std::thread t([how] {
      if (how == "thread-named") telemetry::set_thread_name("telemetry");
      throw std::logic_error("worker failed");
    });
    t.join();
  }
  if (how == "overflow-unnamed") {
    // A worker-like thread: no name, but a signal stack of its own.
    std::thread t([dir] {
      telemetry::use_signal_stack();
      fault("overflow", dir);
    });
    t.join();
  }
  if (how == "internal") telemetry::internal_error("queue out of order");
  fault(how, dir);
  std::fprintf(stderr, "unknown crash %s\n", how.c_str());
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  const char* dir = argv[2];
  telemetry::Telemetry t = telemetry::start("brellin", "1.2.3", dir, std::strcmp(argv[3], "1") == 0);
  if (mode == "crash" && argc == 5) crash(argv[4], dir);
  if (mode != "run") return 2;
  for (int i = 4; i < argc; ++i) {
    std::string action = argv[i];
    if (action.rfind("track:", 0) == 0) t.track(action.substr(6));
    if (action == "enable") t.set_enabled(true);
    if (action == "disable") t.set_enabled(false);
    if (action == "close") t.close();
  }
  std::printf("enabled=%d disabled=%d\n", telemetry::ANALYTICS_ENABLED.load(),
              telemetry::ANALYTICS_DISABLED.load());
  return 0;
}
