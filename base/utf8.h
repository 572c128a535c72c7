// UTF-8 well-formedness, shared by everything that turns outside bytes into text. Allocation-free and
// async-signal-safe, so the crash handler can use it too.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence at `s[i]`, or the negated length of its longest valid
// prefix (at least 1) when it is malformed, so that each maximal invalid part can become one U+FFFD.
// Overlong forms, surrogates and code points above U+10FFFF are malformed.
int utf8_sequence(std::string_view s, std::size_t i) noexcept;

// Bytes of the longest well-formed prefix of `s`.
std::size_t utf8_valid_prefix(std::string_view s) noexcept;

inline bool is_utf8(std::string_view s) noexcept { return utf8_valid_prefix(s) == s.size(); }

// `s` without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace base
