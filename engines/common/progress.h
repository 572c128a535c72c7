// What the runs of both engines share: the progress and cancellation hook, and the refusal of a
// recording without samples.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace common {

// Called with (done, total) step counts before each step and once more with (total, total) at the
// end, whose answer is not consulted. Answering false cancels the operation. Borrowed for one call,
// always called on the calling thread.
using ProgressCallback = std::function<bool(std::uint64_t done, std::uint64_t total)>;

inline constexpr std::string_view EMPTY_INPUT = "empty input";

}  // namespace common
