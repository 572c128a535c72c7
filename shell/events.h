// Native events, and the answers to the page's calls, on their way to the page. Any thread may push;
// the event-loop thread drains the queue into one script that calls window.__BRELLIN__.emit(name,
// payload) for each event and window.__BRELLIN__.reply(call, answer) for each answer, in the order
// they were queued. Answers travel with the events because WebKit delivers a message's own reply
// whenever it likes, often after scripts run later: only one channel keeps an answer ahead of the
// events that its command caused.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class EventQueue {
 public:
  // Queues one event. True when the queue was empty before: the caller then arranges one drain on the
  // event loop (later pushes ride along with it).
  bool push(std::string_view name, const nlohmann::ordered_json& payload);

  // A place in the stream of everything queued so far: an answer queued `at` it goes ahead of all
  // that was queued after the mark and is still waiting.
  std::uint64_t mark();

  // Queues the answer text to the page's call `call`, at the end or at a mark; true as for `push`.
  bool push_reply(std::uint64_t call, std::string_view answer,
                  std::optional<std::uint64_t> at = std::nullopt);

  // Everything queued so far as one script, and an empty queue; "" when nothing was queued.
  std::string take_script();

 private:
  // One queued call. The queue stays sorted by (place, reply first): an event's place is its number
  // among all events ever queued, an answer's the mark it was queued at (or the next event's number).
  struct Call {
    std::uint64_t place;
    bool reply;
    std::string text;
  };

  std::mutex mutex_;
  std::vector<Call> calls_;       // guarded by mutex_
  std::uint64_t next_event_ = 0;  // guarded by mutex_
};

}  // namespace shell
