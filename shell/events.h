// Native events on their way to the page. Any thread may push; the event-loop thread drains the
// queue into one script that calls window.__BRELLIN__.emit(name, payload) for each event, in the
// order they were pushed.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

class EventQueue {
 public:
  // Queues one event. True when the queue was empty before: the caller then arranges one drain on the
  // event loop (later pushes ride along with it).
  bool push(std::string_view name, const nlohmann::ordered_json& payload);

  // Everything queued so far as one script, and an empty queue; "" when nothing was queued.
  std::string take_script();

 private:
  std::mutex mutex_;
  std::string calls_;  // guarded by mutex_: the queued emit calls, in order
};

}  // namespace shell
