// One running application per data folder. The first process holds an exclusive lock on a lock file
// and listens on a local socket next to it; a later launch finds the lock taken, tells the first
// process to present its window, waits for its acknowledgement and ends. Works without a session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace shell {

struct Rendezvous {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// Where the processes of one data folder meet: "<runtime dir>/com.tovarel.brellin-<hash>.lock" and
// ".sock", <hash> naming `key` (the data folder). Without an absolute XDG_RUNTIME_DIR (`runtime_dir`
// null or relative) the files go to /tmp with the user id in their names.
Rendezvous rendezvous_for(const std::string& key, const char* runtime_dir, uid_t uid);

// The first process: holds the lock and the listening socket until it ends.
class PrimaryInstance {
 public:
  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)) {}
  PrimaryInstance(PrimaryInstance&& other) noexcept;
  PrimaryInstance& operator=(PrimaryInstance&&) = delete;
  ~PrimaryInstance();

  // The listening socket, non-blocking: readable when a later launch knocks.
  int listen_fd() const { return listen_fd_; }

  // Accepts one waiting launch and reads its request line; acknowledges it. None when nobody was
  // waiting or the peer sent nothing usable within `patience`.
  std::optional<std::string> accept_request(
      std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

 private:
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_;
};

// A later launch whose request the first process acknowledged.
struct HandedOver {};
// Neither lock nor hand-over worked (no writable place, a foreign file in the way, a first process
// that does not answer): the caller runs on without the guard, or gives up, as it sees fit.
struct Unguarded {
  std::string reason;
  bool other_running = false;  // the lock is held by another process that did not answer
};

using Claim = std::variant<PrimaryInstance, HandedOver, Unguarded>;

inline constexpr const char* SHOW_REQUEST = "show";

// Takes the lock, or hands `request` to the process that holds it, waiting up to `patience` for a
// first process that has the lock but is not listening yet.
Claim claim_instance(const Rendezvous& where, const std::string& request = SHOW_REQUEST,
                     std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace shell
