/*
 * Keeps brellin-bench's subcommand table and the timing and memory helpers its subcommands share.
 * Each subcommand's source file registers itself through a static Register object, and main hands
 * the named one the remaining arguments.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "bench/bench.h"

namespace bench {
namespace {

std::map<std::string, Subcommand>& table() {
  // A function-local static is built on first use, so registrations made by other files' static
  // initialisers find it ready whatever their order.
  static std::map<std::string, Subcommand> t;
  return t;
}

}  // namespace

// A repeated name replaces the earlier entry.
Register::Register(const std::string& name, Subcommand run) { table()[name] = std::move(run); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Example: {4,1,3,2} sorts to {1,2,3,4}, n=4, giving (2+3)/2 = 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

long long peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes.
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

long long current_rss_bytes() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // The second field of statm counts resident pages; if the file is unreadable, the result is 0.
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace bench

int main(int argc, char** argv) {
  auto& commands = bench::table();
  if (argc < 2 || !commands.contains(argv[1])) {
    std::fprintf(stderr, "usage: brellin-bench COMMAND ARGS...\ncommands:");
    for (const auto& [name, _] : commands) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  return commands.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
}

// ONNX Runtime loses a few bytes inside CreateEnv; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
