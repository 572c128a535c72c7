// Secrets: values that guard something (a token in a URL, a key between two scripts) and must not be
// guessed, so they come from the operating system's random source and from nothing weaker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace base {

// `bytes` random bytes as lower-case hexadecimal, from getrandom, or from /dev/urandom where the call
// is refused (an old kernel, a sandbox's filter). None when neither gives them.
std::optional<std::string> random_token(std::size_t bytes);

}  // namespace base
