#include "shell/events.h"

namespace shell {

namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool EventQueue::push(std::string_view name, const nlohmann::ordered_json& payload) {
  // A listener that throws must not keep the events behind it from the page.
  std::string call = "try{b.emit(" + json_text(std::string(name)) + "," + json_text(payload) + ")}catch(e){}";
  std::lock_guard lock(mutex_);
  const bool was_empty = calls_.empty();
  calls_ += call;
  return was_empty;
}

std::string EventQueue::take_script() {
  std::string calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  if (calls.empty()) return calls;
  return "(function(b){if(!b||typeof b.emit!=='function')return;" + calls + "})(window.__BRELLIN__);";
}

}  // namespace shell
