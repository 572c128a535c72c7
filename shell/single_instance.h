// One running application per data folder. The first process holds an exclusive lock on the data
// folder itself for as long as it runs, so that only it deletes or rewrites what lies there (a lock on
// a file inside would not do: a sync or restore tool may replace the file, and with it the lock); it also
// holds a lock in the runtime folder and listens on a local socket next to it. A later launch finds
// the folder's lock taken, tells the first process to present its window, waits for its
// acknowledgement and ends. Works without a session bus.
//
// The request arrives on the event loop's thread from any local process, so the first process reads
// it without ever waiting: every connection is non-blocking, its line is bounded and it has a
// deadline, and there is a cap on connections waiting at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/file.h"

namespace shell {

using InstanceClock = std::chrono::steady_clock;

inline constexpr const char* SHOW_REQUEST = "show";
// The longest request line taken, its line end not counted.
inline constexpr std::size_t REQUEST_LINE_LIMIT = 4096;
// How long a connection may take to send its line.
inline constexpr std::chrono::milliseconds REQUEST_PATIENCE{1000};
// Connections waiting for their line at once; one more drops the oldest.
inline constexpr std::size_t PENDING_LIMIT = 16;

struct Rendezvous {
  std::filesystem::path data_dir;  // locked itself; empty without an absolute data folder
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// Where the processes of one data folder meet: the folder `data_dir` itself when it is absolute, and
// "<runtime dir>/com.tovarel.brellin-<hash>.lock" and ".sock", <hash> naming
// `data_dir`. Without an absolute XDG_RUNTIME_DIR (`runtime_dir` null or relative) the runtime files
// go to /tmp with the user id in their names.
Rendezvous rendezvous_for(const std::string& data_dir, const char* runtime_dir, uid_t uid);

// One connection's request line as its bytes trickle in. Knows nothing of sockets or clocks but the
// deadline it was given.
class RequestReader {
 public:
  enum class State { waiting, complete, too_long, timed_out };

  explicit RequestReader(InstanceClock::time_point deadline) : deadline_(deadline) {}

  // Takes bytes as they arrived; whatever follows the line end is ignored. A line that is complete
  // stays complete, however late it is looked at.
  State feed(std::string_view bytes);
  // Where the reader stands at `now`: still waiting turns into timed out at the deadline.
  State state(InstanceClock::time_point now) const;
  // The request without its line end, once complete.
  const std::string& line() const { return line_; }
  InstanceClock::time_point deadline() const { return deadline_; }

 private:
  InstanceClock::time_point deadline_;
  std::string line_;
  State state_ = State::waiting;
};

// The first process: holds the locks and the listening socket until it ends.
class PrimaryInstance {
 public:
  // Made by claim_instance, which has set up the watch over `listener` and `timer`.
  PrimaryInstance(base::Fd folder_lock, base::Fd lock, base::Fd listener, std::filesystem::path socket,
                  base::Fd epoll, base::Fd timer)
      : folder_lock_(std::move(folder_lock)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_(std::move(socket)),
        epoll_(std::move(epoll)),
        timer_(std::move(timer)) {}
  PrimaryInstance(PrimaryInstance&& other) noexcept = default;
  PrimaryInstance& operator=(PrimaryInstance&&) = delete;
  ~PrimaryInstance();

  // Whether this process holds the data folder's lock, and so may clear what earlier runs left there.
  bool owns_data_folder() const { return static_cast<bool>(folder_lock_); }

  // Readable whenever pump() has work: a launch knocking, bytes or an end on a waiting connection,
  // or a deadline that has passed.
  int watch_fd() const { return epoll_.get(); }

  // Never blocks. Accepts the launches that knock, reads what has arrived on every waiting
  // connection, answers each complete "show" with "ok" and returns how many there were. Closes a
  // connection once it has its answer, when it ends, sends a line that is too long or unknown, or
  // passes its deadline; the oldest waiting connection goes when a new one would pass the cap.
  // A flood is taken in batches: what is left keeps watch_fd() readable for the next call. When the
  // process has no descriptor left for a launch, the socket goes unwatched for a moment (or until a
  // waiting connection closes), so that a listener that stays readable does not call for pumps that
  // can take nothing.
  std::size_t pump(InstanceClock::time_point now = InstanceClock::now());

  // Connections waiting for their line.
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Connection {
    base::Fd fd;
    RequestReader reader;
  };

  // True once the connection is done with: answered, ended or refused.
  bool serve(Connection& connection, InstanceClock::time_point now, std::size_t& shown);
  void forget(Connection& connection);
  // Takes the listener out of the watch until `until`, or puts it back.
  void pause_accepting(InstanceClock::time_point until);
  void resume_accepting(InstanceClock::time_point now);
  void arm_timer();

  base::Fd folder_lock_;
  base::Fd lock_;
  base::Fd listener_;
  std::filesystem::path socket_;
  base::Fd epoll_;
  base::Fd timer_;
  std::deque<Connection> pending_;  // oldest first
  // While set, the listener is out of the watch: the process had no descriptor for a connection.
  std::optional<InstanceClock::time_point> accept_paused_until_;
};

// A later launch whose request the first process acknowledged.
struct HandedOver {};
// Neither a hand-over nor a socket of its own worked (no writable place, a foreign file in the way, a
// first process that does not answer): the caller runs on without the socket, or gives up, as it
// sees fit.
struct Unguarded {
  std::string reason;
  bool other_running = false;  // another process holds a lock and did not answer
  base::Fd folder_lock;        // held when this process owns the data folder all the same
};

using Claim = std::variant<PrimaryInstance, HandedOver, Unguarded>;

// Whether the process that made `claim` holds its data folder's lock.
bool owns_data_folder(const Claim& claim);

// Takes the data folder's lock, then the runtime lock and the socket; or hands `request` to the
// process that holds them, waiting up to `patience` for a first process that has a lock but is not
// listening yet. A process that finds the data folder's lock taken never takes the runtime lock,
// whatever became of its file: it hands over or reports the other process.
Claim claim_instance(const Rendezvous& where, const std::string& request = SHOW_REQUEST,
                     std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace shell
