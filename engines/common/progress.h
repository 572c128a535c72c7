// Progress and cancellation hook shared by both engines.
#pragma once

#include <cstdint>
#include <functional>

namespace common {

// Called with (done, total) step counts before each step and once more with (total, total) at the
// end, whose answer is not consulted. Answering false cancels the operation. Borrowed for one call,
// always called on the calling thread.
using ProgressCallback = std::function<bool(std::uint64_t done, std::uint64_t total)>;

}  // namespace common
