#include "shell/policy.h"

#include <algorithm>
#include <optional>

namespace shell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct SplitUrl {
  std::string origin;     // scheme "://" authority, lower-cased
  std::string_view rest;  // from the first "/", "?" or "#" after the authority; may be empty
};

std::optional<SplitUrl> split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  const auto head = url.substr(0, authority_end);
  SplitUrl out;
  out.origin.resize(head.size());
  std::transform(head.begin(), head.end(), out.origin.begin(), lower);
  out.rest = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  return out;
}

}  // namespace

std::string media_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string content_security_policy(std::string_view media_origin,
                                    std::span<const std::string_view> script_hashes) {
  std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: ";
  csp += media_origin;
  if (!script_hashes.empty()) {
    csp += "; script-src 'self'";
    for (const auto hash : script_hashes) {
      csp += ' ';
      csp += hash;
    }
  }
  return csp;
}

bool is_page_of(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool opener_allows(std::string_view url, std::string_view site_origin) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      }))
    return false;
  const auto wanted = split_url(site_origin);
  const auto given = split_url(url);
  if (!wanted || !given || given->origin != wanted->origin) return false;
  // An authority with user information ("site@evil") never equals the site's, so the origin test
  // above already refuses it; what is left is the path, which may be anything below the origin.
  return given->rest.empty() || given->rest.front() == '/';
}

}  // namespace shell
