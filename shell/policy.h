// What the page may do: the content security policy served with it, which addresses the window may
// show and reach the bridge from, and which addresses the URL opener hands to the browser.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// "http://127.0.0.1:PORT": where the job output folder is served to the page's players.
std::string media_origin(std::uint16_t port);

// The policy served with the page: "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src
// 'self' asset: <media origin>", then, only when the page has inline scripts the build hashed, a
// script-src allowing 'self' and exactly those hashes. The bridge needs nothing more: the shell's own
// scripts are injected by the web view, outside the page's policy.
std::string content_security_policy(std::string_view media_origin,
                                    std::span<const std::string_view> script_hashes);

// True when `uri` is a document of the site at `origin` ("brellin://app" or the development server):
// the origin itself or any address below it. Another port, host or scheme, or an origin that merely
// starts with the same letters ("brellin://application"), is not.
bool is_page_of(std::string_view uri, std::string_view origin);

// The URL opener's allow list: the maker's site origin itself and every address below it (the two
// patterns "<origin>" and "<origin>/*"). Scheme and host letter case do not matter; user
// information, another port, another host or scheme, and addresses holding blanks or control
// characters are refused.
bool opener_allows(std::string_view url, std::string_view site_origin);

}  // namespace shell
