// The single-instance guard over real sockets and lock files: the request reader, a first process
// that silent, endless and flooding peers cannot hold up, and the data folder's lock that a second
// launch never takes from a running first one.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/file.h"
#include "tests/testing.h"

namespace {

using namespace std::chrono_literals;
using shell::InstanceClock;
using shell::RequestReader;
using testing_support::TempDir;
using testing_support::write_file;

// Only against hanging forever; nothing here waits for it in a passing run.
constexpr std::chrono::milliseconds GENEROUS = 20s;

// ---- the reader ----

struct ReaderCase {
  const char* name;
  std::vector<std::string> chunks;
  InstanceClock::duration looked_at;  // after the start; the deadline is at 1 s
  RequestReader::State state;
  std::string line;  // when complete
};

TEST(RequestReader, TakesOneBoundedLineBeforeItsDeadline) {
  using State = RequestReader::State;
  const std::string longest(shell::REQUEST_LINE_LIMIT, 'x');
  const ReaderCase cases[] = {
      {"whole", {"show\n"}, 0s, State::complete, "show"},
      {"in pieces", {"s", "ho", "w", "\n"}, 0s, State::complete, "show"},
      {"what follows the line end is ignored", {"show\nshow\n", "more"}, 0s, State::complete, "show"},
      {"an empty line", {"\n"}, 0s, State::complete, ""},
      {"not yet", {"sho"}, 999ms, State::waiting, ""},
      {"nothing by the deadline", {}, 1s, State::timed_out, ""},
      {"half a line by the deadline", {"sho"}, 2s, State::timed_out, ""},
      {"complete, looked at late", {"show\n"}, 5s, State::complete, "show"},
      {"the longest line", {longest, "\n"}, 0s, State::complete, longest},
      {"one byte more", {longest, "x\n"}, 0s, State::too_long, ""},
      {"100 kB without a line end", {std::string(100000, 'x')}, 0s, State::too_long, ""},
      {"too long stays too long", {std::string(5000, 'x'), "\n"}, 5s, State::too_long, ""},
  };
  for (const auto& c : cases) {
    const auto start = InstanceClock::now();
    RequestReader reader(start + shell::REQUEST_PATIENCE);
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    EXPECT_EQ(reader.state(start + c.looked_at), c.state) << c.name;
    if (c.state == State::complete) {
      EXPECT_EQ(reader.line(), c.line) << c.name;
    }
  }
}

// ---- the first process under attack ----

// Connects `fd` to the first process's socket.
void connect_at(int fd, const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

int connect_to(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect_at(fd, socket);
  return fd;
}

// What a peer has been sent so far, and whether the first process has closed the connection.
struct Heard {
  std::string text;
  bool closed = false;
};

Heard hear(int fd) {
  Heard heard;
  char buffer[256];
  for (;;) {
    const auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      heard.text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    heard.closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return heard;
  }
}

class Primary : public ::testing::Test {
 protected:
  void SetUp() override {
    where = shell::rendezvous_for((dir / "data").string(), dir.path().c_str(), ::getuid());
    claim.emplace(shell::claim_instance(where));
    ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(*claim));
  }
  shell::PrimaryInstance& primary() { return std::get<shell::PrimaryInstance>(*claim); }

  // Pumps at `now` until `done` holds; every pump returns with whatever it could do at once.
  template <class Done>
  void pump_until(InstanceClock::time_point now, Done done) {
    const auto give_up = InstanceClock::now() + GENEROUS;
    while (!done()) {
      ASSERT_LT(InstanceClock::now(), give_up) << "the first process never got there";
      pollfd p{primary().watch_fd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      shown += primary().pump(now);
      EXPECT_LE(primary().pending(), shell::PENDING_LIMIT);
    }
  }

  TempDir dir;
  shell::Rendezvous where;
  std::optional<shell::Claim> claim;
  std::size_t shown = 0;
};

// Time stands still for the first process here (every pump gets the same instant), so no silent peer
// ever passes its deadline: a request served meanwhile was not waiting behind them.
TEST_F(Primary, SilentPeersAnEndlessLineAndAFloodNeverHoldUpARequest) {
  const auto now = InstanceClock::now();
  std::vector<base::Fd> silent;
  for (std::size_t i = 0; i < shell::PENDING_LIMIT; ++i) {
    silent.emplace_back(connect_to(where.socket));
    pump_until(now, [&] { return primary().pending() == i + 1; });
  }

  // 100 kB with no line end, sent as fast as the first process takes it.
  base::Fd endless(connect_to(where.socket));
  std::string rest(100000, 'x');
  pump_until(now, [&] {
    const auto put = ::send(endless.get(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) rest.erase(0, static_cast<std::size_t>(put));
    return rest.empty() || (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || hear(endless.get()).closed;
  });
  pump_until(now, [&] { return hear(endless.get()).closed; });

  // A flood of connections that stay open and silent: each new one pushes the oldest out.
  std::deque<int> waiting;
  for (const auto& fd : silent) waiting.push_back(fd.get());
  std::vector<base::Fd> flood;
  for (int i = 0; i < 100; ++i) {
    flood.emplace_back(connect_to(where.socket));
    pump_until(now, [&] { return hear(waiting.front()).closed; });
    waiting.pop_front();
    waiting.push_back(flood.back().get());
  }
  for (const int fd : waiting) EXPECT_FALSE(hear(fd).closed);

  base::Fd second(connect_to(where.socket));
  ASSERT_EQ(::send(second.get(), "show\n", 5, MSG_NOSIGNAL), 5);
  pump_until(now, [&] { return hear(second.get()).closed; });
  EXPECT_EQ(shown, 1u);

  // Past their deadline the silent ones are closed with a word on why.
  pump_until(now + 2 * shell::REQUEST_PATIENCE, [&] { return primary().pending() == 0; });
  const auto last = hear(flood.back().get());
  EXPECT_TRUE(last.closed);
  EXPECT_EQ(last.text, "error: no request line in time\n");
  EXPECT_EQ(shown, 1u);
}

// One answer per connection, and the window raised once per complete "show".
TEST_F(Primary, EachPeerGetsOneAnswer) {
  struct Case {
    const char* name;
    std::string sent;
    bool then_end;
    std::string answer;
    std::size_t shown;
  };
  const Case cases[] = {
      {"show", "show\n", false, "ok\n", 1},
      {"show and end at once", "show\n", true, "ok\n", 1},
      {"two requests on one connection", "show\nshow\n", false, "ok\n", 1},
      {"unknown", "open /etc/passwd\n", false, "error: unknown request\n", 0},
      {"no line end before the end", "show", true, "", 0},
      {"an empty line", "\n", false, "error: unknown request\n", 0},
  };
  const auto now = InstanceClock::now();
  for (const auto& c : cases) {
    shown = 0;
    base::Fd peer(connect_to(where.socket));
    ASSERT_EQ(::send(peer.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    if (c.then_end) ::shutdown(peer.get(), SHUT_WR);
    Heard heard;
    pump_until(now, [&] { return (heard = hear(peer.get())).closed; });
    EXPECT_EQ(heard.text, c.answer) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
  }

  // Several launches at once: as many raises.
  shown = 0;
  std::vector<base::Fd> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back(connect_to(where.socket));
    ASSERT_EQ(::send(peers.back().get(), "show\n", 5, MSG_NOSIGNAL), 5);
  }
  pump_until(now, [&] { return shown == 3; });
  for (const auto& peer : peers) EXPECT_EQ(hear(peer.get()).text, "ok\n");
}

// The process has no descriptor left while a launch knocks: rather than keep the event loop calling
// for pumps that can accept nothing, the watch goes quiet for a pause at a time, and the launch is
// answered once there is room.
TEST_F(Primary, AFullFileTableQuietsTheWatchUntilThereIsRoom) {
  const int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Taken before the table fills: the sanitizers' check of a call on the fixture opens a pipe.
  auto& instance = primary();
  std::size_t raised = 0;
  testing_support::FullFileTable full;
  connect_at(launch, where.socket);
  ASSERT_EQ(::send(launch, "show\n", 5, MSG_NOSIGNAL), 5);

  // What a main loop does with the watch for half a second.
  int calls = 0;
  const auto until = InstanceClock::now() + 500ms;
  for (auto now = InstanceClock::now(); now < until; now = InstanceClock::now()) {
    pollfd p{instance.watch_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count())) !=
        1)
      continue;
    ++calls;
    raised += instance.pump();
  }
  // A pause of about a tenth of a second each time; a spinning loop makes thousands of calls.
  EXPECT_LE(calls, 20);
  EXPECT_EQ(raised, 0u);

  full.release();
  pump_until(InstanceClock::now() + 1s, [&] { return hear(launch).closed; });
  EXPECT_EQ(shown, 1u);
  ::close(launch);
}

// ---- claims ----

// A first process that answers every launch until it is told to stop.
class Answering {
 public:
  explicit Answering(shell::PrimaryInstance& primary)
      : thread_([this, &primary] {
          while (!stop_) {
            pollfd p{primary.watch_fd(), POLLIN, 0};
            ::poll(&p, 1, 10);
            shown_ += primary.pump();
          }
        }) {}
  ~Answering() { stop(); }
  // How many times it raised the window, counting a pump that was still going on.
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return shown_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> shown_ = 0;  // written by the thread only
  std::thread thread_;
};

TEST(SingleInstance, RendezvousIsPerDataFolderAndUser) {
  const auto a = shell::rendezvous_for("/home/u/.local/share/com.tovarel.brellin", "/run/user/1000", 1000);
  const auto b = shell::rendezvous_for("/tmp/other/com.tovarel.brellin", "/run/user/1000", 1000);
  EXPECT_EQ(a.data_dir, "/home/u/.local/share/com.tovarel.brellin");
  EXPECT_EQ(a.lock.parent_path(), "/run/user/1000");
  EXPECT_TRUE(a.lock.filename().string().starts_with("com.tovarel.brellin-"));
  EXPECT_EQ(a.lock.extension(), ".lock");
  EXPECT_EQ(a.socket.extension(), ".sock");
  EXPECT_NE(a.lock, b.lock);
  const auto tmp = shell::rendezvous_for("/k", nullptr, 1000);
  const auto relative = shell::rendezvous_for("/k", "run", 1000);
  EXPECT_EQ(tmp.lock.parent_path(), "/tmp");
  EXPECT_TRUE(tmp.lock.filename().string().starts_with("com.tovarel.brellin-1000-"));
  EXPECT_EQ(relative.lock, tmp.lock);
  // Without a data folder (or with one that is not absolute) there is no folder to lock.
  EXPECT_TRUE(shell::rendezvous_for("", "/run/user/1000", 1000).data_dir.empty());
  EXPECT_TRUE(shell::rendezvous_for("data", "/run/user/1000", 1000).data_dir.empty());
}

TEST(SingleInstance, ASecondClaimHandsItsRequestToTheFirst) {
  TempDir dir;
  const auto where = shell::rendezvous_for((dir / "data").string(), dir.path().c_str(), ::getuid());
  auto first = shell::claim_instance(where);
  ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(first));
  EXPECT_TRUE(shell::owns_data_folder(first));
  // The folder itself is locked: nothing is put into it for that.
  EXPECT_TRUE(std::filesystem::is_empty(where.data_dir));
  Answering answering(std::get<shell::PrimaryInstance>(first));
  const auto second = shell::claim_instance(where, "show", GENEROUS);
  EXPECT_TRUE(std::holds_alternative<shell::HandedOver>(second));
  EXPECT_FALSE(shell::owns_data_folder(second));
  EXPECT_EQ(answering.stop(), 1u);
}

TEST(SingleInstance, AFirstProcessThatNeverAnswersDoesNotHangTheSecond) {
  TempDir dir;
  const auto where = shell::rendezvous_for((dir / "data").string(), dir.path().c_str(), ::getuid());
  auto first = shell::claim_instance(where);
  ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(first));
  const auto second = shell::claim_instance(where, "show", std::chrono::milliseconds(300));
  ASSERT_TRUE(std::holds_alternative<shell::Unguarded>(second));
  EXPECT_TRUE(std::get<shell::Unguarded>(second).other_running);
  EXPECT_FALSE(shell::owns_data_folder(second));
}

TEST(SingleInstance, TheLockIsFreedWhenTheFirstEndsAndAStaleSocketIsReplaced) {
  TempDir dir;
  const auto where = shell::rendezvous_for((dir / "data").string(), dir.path().c_str(), ::getuid());
  {
    auto first = shell::claim_instance(where);
    ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(first));
  }
  write_file(where.socket, "left over by a crash");
  auto again = shell::claim_instance(where);
  ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(again));
  EXPECT_TRUE(shell::owns_data_folder(again));
}

// No file is what a second launch goes by: whatever became of the runtime folder's files, or of a
// file in the data folder that a sync or restore tool replaced, a data folder in use stays the first
// process's, which still answers afterwards.
TEST(SingleInstance, ASecondClaimNeverOwnsADataFolderInUse) {
  struct Case {
    const char* name;
    bool remove_lock;
    bool remove_socket;
    bool other_runtime_folder;
    bool handed_over;
    bool replace_lock_files_in_data = false;
  };
  const Case cases[] = {
      {"runtime lock file removed", true, false, false, true},
      {"runtime lock file and socket removed", true, true, false, false},
      {"another login session's runtime folder", false, false, true, false},
      {"runtime lock file removed and the data folder's files replaced", true, false, false, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "run");
    std::filesystem::create_directory(dir / "other-run");
    const auto data = (dir / "data").string();
    const auto where = shell::rendezvous_for(data, (dir / "run").c_str(), ::getuid());
    auto first = shell::claim_instance(where);
    ASSERT_TRUE(std::holds_alternative<shell::PrimaryInstance>(first)) << c.name;
    Answering answering(std::get<shell::PrimaryInstance>(first));

    if (c.remove_lock) std::filesystem::remove(where.lock);
    if (c.remove_socket) std::filesystem::remove(where.socket);
    if (c.replace_lock_files_in_data) {
      for (const char* name : {".instance.lock", ".lock", "lock"}) {
        std::filesystem::remove(where.data_dir / name);
        write_file(where.data_dir / name, "");
      }
    }
    const auto second_where =
        c.other_runtime_folder ? shell::rendezvous_for(data, (dir / "other-run").c_str(), ::getuid()) : where;
    const auto second = shell::claim_instance(second_where, "show", c.handed_over ? GENEROUS : 300ms);
    EXPECT_FALSE(std::holds_alternative<shell::PrimaryInstance>(second)) << c.name;
    EXPECT_FALSE(shell::owns_data_folder(second)) << c.name;
    EXPECT_EQ(std::holds_alternative<shell::HandedOver>(second), c.handed_over) << c.name;
    if (const auto* unguarded = std::get_if<shell::Unguarded>(&second)) {
      EXPECT_TRUE(unguarded->other_running) << c.name;
      EXPECT_NE(unguarded->reason.find("data folder " + data + " is in use"), std::string::npos)
          << unguarded->reason;
    }
    // Nothing of the first process's was taken over: no lock file made again, its socket untouched.
    EXPECT_EQ(std::filesystem::exists(where.lock), !c.remove_lock) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "other-run")) << c.name;
    if (!c.remove_socket) {
      EXPECT_TRUE(std::holds_alternative<shell::HandedOver>(shell::claim_instance(where, "show", GENEROUS)))
          << c.name;
    }
  }
}

TEST(SingleInstance, UnusablePlacesRunUnguarded) {
  TempDir dir;
  const auto data = (dir / "data").string();
  const auto missing = shell::rendezvous_for(data, (dir / "no-such-folder").c_str(), ::getuid());
  EXPECT_TRUE(std::holds_alternative<shell::Unguarded>(shell::claim_instance(missing)));
  const auto too_long = shell::rendezvous_for(data, ("/" + std::string(200, 'x')).c_str(), ::getuid());
  EXPECT_TRUE(std::holds_alternative<shell::Unguarded>(shell::claim_instance(too_long)));
  // A link planted where the runtime lock file goes is not followed.
  const auto where = shell::rendezvous_for(data, dir.path().c_str(), ::getuid());
  write_file(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", where.lock);
  EXPECT_TRUE(std::holds_alternative<shell::Unguarded>(shell::claim_instance(where)));
}

// A data folder whose lock cannot be taken for a reason other than a running first process: the
// window may still open, but it owns nothing to clear. A folder that does not exist yet is made.
TEST(SingleInstance, ADataFolderThatCannotBeLockedIsNotOwned) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& data);
    bool owned;
  };
  const Case cases[] = {
      {"missing, then made", [](const std::filesystem::path&) {}, true},
      {"a link to a folder, followed",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data.parent_path() / "elsewhere");
         std::filesystem::create_directory_symlink(data.parent_path() / "elsewhere", data);
       },
       true},
      {"a file where the data folder goes",
       [](const std::filesystem::path& data) { write_file(data, "not a folder"); }, false},
      {"a link to a file where the data folder goes",
       [](const std::filesystem::path& data) {
         write_file(data.parent_path() / "target", "");
         std::filesystem::create_symlink(data.parent_path() / "target", data);
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto data = dir / "share" / "com.tovarel.brellin";
    std::filesystem::create_directories(data.parent_path());
    c.prepare(data);
    auto claim = shell::claim_instance(shell::rendezvous_for(data.string(), dir.path().c_str(), ::getuid()));
    EXPECT_TRUE(std::holds_alternative<shell::PrimaryInstance>(claim)) << c.name;
    EXPECT_EQ(shell::owns_data_folder(claim), c.owned) << c.name;
  }
  // Without the socket, a process that holds the folder's lock still owns it.
  TempDir dir;
  const auto unguarded = shell::claim_instance(
      shell::rendezvous_for((dir / "data").string(), (dir / "no-such-folder").c_str(), ::getuid()));
  ASSERT_TRUE(std::holds_alternative<shell::Unguarded>(unguarded));
  EXPECT_TRUE(shell::owns_data_folder(unguarded));
}

}  // namespace
