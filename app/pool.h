// A small pool of threads for the commands that must not block the event loop (the update check,
// the model download).
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace app {

class Pool {
 public:
  explicit Pool(unsigned threads = 2);
  // Lets queued tasks finish, then joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task; it runs on one of the pool's threads.
  void spawn(std::function<void()> task);

 private:
  base::Channel<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace app
