/*
 * Each worker thread takes tasks from one shared channel and runs them one at a time. The
 * destructor closes the channel, then joins every thread.
 */
#include "app/pool.h"

#include "telemetry/crash.h"

namespace app {

Pool::Pool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      telemetry::use_signal_stack();
      while (auto task = tasks_.receive()) (*task)();
    });
  }
}

Pool::~Pool() {
  tasks_.close();
  for (auto& t : threads_) t.join();
}

void Pool::spawn(std::function<void()> task) { tasks_.send(std::move(task)); }

}  // namespace app
