/*
 * Collects page-bound script calls under one mutex and drains them as one script. Events take
 * increasing numbers, and answers take a mark as their place. take_script swaps the whole vector
 * out and joins the texts in queue order.
 */
#include "shell/events.h"

#include <algorithm>

namespace shell {

namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool EventQueue::push(std::string_view name, const nlohmann::ordered_json& payload) {
  // A listener that throws must not keep the events behind it from the page.
  std::string text = "try{b.emit(" + json_text(std::string(name)) + "," + json_text(payload) + ")}catch(e){}";
  std::lock_guard lock(mutex_);
  const bool was_empty = calls_.empty();
  calls_.push_back({next_event_++, false, std::move(text)});
  return was_empty;
}

std::uint64_t EventQueue::mark() {
  std::lock_guard lock(mutex_);
  return next_event_;
}

bool EventQueue::push_reply(std::uint64_t call, std::string_view answer, std::optional<std::uint64_t> at) {
  std::string text =
      "try{b.reply(" + std::to_string(call) + "," + json_text(std::string(answer)) + ")}catch(e){}";
  std::lock_guard lock(mutex_);
  const bool was_empty = calls_.empty();
  // A mark past the current count is clamped. No mark means after everything queued so far.
  const std::uint64_t place = std::min(at.value_or(next_event_), next_event_);
  // After every event queued before the mark and every answer already queued there.
  const auto where = std::find_if(calls_.begin(), calls_.end(), [place](const Call& c) {
    return c.place > place || (c.place == place && !c.reply);
  });
  calls_.insert(where, {place, true, std::move(text)});
  return was_empty;
}

std::string EventQueue::take_script() {
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short; the script is built outside it.
    calls.swap(calls_);
  }
  if (calls.empty()) return {};
  std::string script = "(function(b){if(!b||typeof b.emit!=='function')return;";
  for (const Call& c : calls) script += c.text;
  return script + "})(window.__BRELLIN__);";
}

}  // namespace shell
