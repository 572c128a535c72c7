// brellin-bench: benchmark and driver subcommands, one source file each.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// A subcommand gets its arguments after its name and returns the process's exit code.
using Subcommand = std::function<int(const std::vector<std::string>& args)>;

// Registers a subcommand at start-up: `static bench::Register r("decode", run_decode);`
struct Register {
  Register(const std::string& name, Subcommand run);
};

// Seconds on a monotonic clock since an arbitrary origin.
double now_seconds();

// The median of some timings (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values);

// Peak resident memory of this process in bytes, and the resident memory now.
long long peak_rss_bytes();
long long current_rss_bytes();

}  // namespace bench
