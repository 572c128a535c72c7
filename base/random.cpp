#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {

namespace {

// Fills `out` from `read_some`, which answers how many bytes it gave or -1 with errno set; false at
// the first failure that is not an interruption, or at an end.
template <class ReadSome>
bool fill(std::vector<unsigned char>& out, ReadSome read_some) {
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = read_some(out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool from_getrandom(std::vector<unsigned char>& out) {
  return fill(out, [](unsigned char* at, std::size_t size) { return ::getrandom(at, size, 0); });
}

bool from_urandom(std::vector<unsigned char>& out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A character device, or whatever stands there is not the random source.
  const bool device = [&] {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  }();
  const bool filled =
      device && fill(out, [fd](unsigned char* at, std::size_t size) { return ::read(fd, at, size); });
  ::close(fd);
  return filled;
}

}  // namespace

std::optional<std::string> random_token(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (!from_getrandom(buf) && !from_urandom(buf)) return std::nullopt;
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : buf) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

}  // namespace base
