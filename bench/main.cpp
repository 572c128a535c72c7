#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "bench/bench.h"

namespace bench {
namespace {

std::map<std::string, Subcommand>& table() {
  static std::map<std::string, Subcommand> t;
  return t;
}

}  // namespace

Register::Register(const std::string& name, Subcommand run) { table()[name] = std::move(run); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;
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
