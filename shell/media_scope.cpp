#include "shell/media_scope.h"

#include <sys/stat.h>

#include <array>
#include <charconv>

namespace shell {

namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment, percent-decoded; none when it may not name a step inside the scope.
std::optional<std::string> decode_segment(std::string_view raw) {
  if (raw.empty() || raw == "." || raw == "..") return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // An encoded separator or dot could smuggle a step the segment test above would have refused.
    if (c == '/' || c == '.' || c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

bool inside(const fs::path& file, const fs::path& root) {
  const auto& f = file.native();
  const auto& r = root.native();
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && (r.back() == '/' || f[r.size()] == '/');
}

}  // namespace

int http_status(MediaRefusal refusal) {
  switch (refusal) {
    case MediaRefusal::malformed:
      return 400;
    case MediaRefusal::not_found:
      return 404;
    case MediaRefusal::forbidden:
      return 403;
  }
  return 403;
}

std::expected<fs::path, MediaRefusal> resolve_media_request(std::string_view request_path,
                                                            std::string_view token,
                                                            const fs::path& output_root) {
  if (token.empty() || !request_path.starts_with('/')) return std::unexpected(MediaRefusal::not_found);
  const auto after = request_path.substr(1);
  const auto token_end = after.find('/');
  if (token_end == std::string_view::npos || after.substr(0, token_end) != token)
    return std::unexpected(MediaRefusal::not_found);

  std::string file;
  std::string_view rest = after.substr(token_end + 1);
  if (rest.empty()) return std::unexpected(MediaRefusal::forbidden);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = decode_segment(rest.substr(0, slash));
    if (!segment) return std::unexpected(MediaRefusal::malformed);
    file += '/';
    file += *segment;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  std::error_code ec;
  const fs::path root = fs::canonical(output_root, ec);
  if (ec) return std::unexpected(MediaRefusal::not_found);
  const fs::path target = fs::canonical(file, ec);
  if (ec) return std::unexpected(MediaRefusal::not_found);
  if (!inside(target, root)) return std::unexpected(MediaRefusal::forbidden);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(MediaRefusal::not_found);
  if (!S_ISREG(st.st_mode)) return std::unexpected(MediaRefusal::forbidden);
  return target;
}

std::string_view media_content_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> TYPES{{
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".mid", "audio/midi"},
      {".musicxml", "application/vnd.recordare.musicxml+xml"},
      {".opus", "audio/ogg"},
  }};
  std::string ext = file.extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [suffix, type] : TYPES)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || !header->starts_with("bytes=")) return {};
  const auto spec = header->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // A suffix range: the last n bytes.
    const auto n = number(last_text);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeAnswer::unsatisfiable, {}};
    const std::uint64_t count = std::min(*n, size);
    return {RangeAnswer::partial, {size - count, size - 1}};
  }
  const auto first = number(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  if (*first >= size) return {RangeAnswer::unsatisfiable, {}};
  return {RangeAnswer::partial, {*first, last}};
}

}  // namespace shell
