// Secrets come from the system's random source: getrandom, else /dev/urandom, else nothing at all.
// The fall-backs are met for real in a child process whose getrandom a seccomp filter refuses, and
// whose /dev/urandom gives nothing.
#include "base/random.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

// What a child process that ran `body` exited with.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// From here on getrandom fails with ENOSYS, as behind a sandbox's filter that does not know it.
bool refuse_getrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool is_token(const std::optional<std::string>& token, std::size_t bytes) {
  return token && token->size() == 2 * bytes &&
         token->find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr int PASSED = 0, FAILED = 1, CANNOT = 77;

TEST(RandomToken, IsHexFromTheSystemAndNeverRepeats) {
  const auto a = base::random_token(16), b = base::random_token(16);
  EXPECT_TRUE(is_token(a, 16));
  EXPECT_TRUE(is_token(b, 16));
  EXPECT_NE(a, b);
  EXPECT_EQ(base::random_token(0), "");
}

TEST(RandomToken, ComesFromDevUrandomWhenGetrandomIsRefused) {
  EXPECT_EQ(in_child([] {
              if (!refuse_getrandom()) return CANNOT;
              const auto a = base::random_token(16), b = base::random_token(16);
              return is_token(a, 16) && is_token(b, 16) && a != b ? PASSED : FAILED;
            }),
            PASSED);
}

TEST(RandomToken, IsNoneWithoutAnySource) {
  const int outcome = in_child([] {
    // /dev/urandom as a device that gives nothing, seen by this process alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
      return CANNOT;
    if (!refuse_getrandom()) return CANNOT;
    return base::random_token(16) ? FAILED : PASSED;
  });
  if (outcome == CANNOT) GTEST_SKIP() << "needs a mount namespace of its own";
  EXPECT_EQ(outcome, PASSED);
}

}  // namespace
