/*
 * Validates and trims UTF-8 text. utf8_sequence checks one sequence strictly, and
 * utf8_valid_prefix walks it until the first bad byte. trim_white_space instead reads code points
 * with the lenient decode_at and strips Unicode white space from both ends.
 */
#include "base/utf8.h"

#include <utility>

namespace base {

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `s[i]` and its length in bytes (a stray byte counts as itself).
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  // The length comes from the lead byte alone: 0xC3 0xA9 gives len 2 and (0x03 << 6) | 0x29 =
  // 0xE9.
  size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of s is read as its lead byte alone.
  if (i + len > s.size()) return {b0, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {b0, 1};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return {c, len};
}

}  // namespace

int utf8_sequence(std::string_view s, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int len;
  // lo and hi bound only the second byte: E0 needs A0 or more, ED at most 9F, F0 at least 90, F4
  // at most 8F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 0x80–0xC1 and 0xF5–0xFF never start a sequence.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // -k: byte i+k is missing or out of range, so the k bytes before it stand invalid.
    if (i + k >= s.size()) return -k;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
  }
  return len;
}

std::size_t utf8_valid_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = utf8_sequence(s, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto [c, len] = decode_at(s, 0);
    if (!is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the last character's start. The
    // character is trimmed only if it decodes to exactly the end of s.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const auto [c, len] = decode_at(s, start);
    if (start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace base
