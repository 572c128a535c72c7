#include "base/error.h"

#include <cstring>

namespace base {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::full() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!out.empty()) out += ": ";
    out += e->message();
  }
  return out;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace base
