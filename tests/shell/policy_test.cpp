// Addresses: the data folder, the page's policy and origin, and the URL opener's allow list.
#include "shell/policy.h"

#include <gtest/gtest.h>

#include <array>

#include "shell/data_dir.h"

namespace {

// An absolute xdg value wins. An empty or relative xdg falls back to home plus .local/share. When
// neither value is usable, including an empty or relative home, the result is NO_DATA_DIR.
TEST(DataDir, FollowsXdgRulesAndNamesTheIdentifier) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // null: unresolved
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.tovarel.brellin"},
      {nullptr, "/home/u", "/home/u/.local/share/com.tovarel.brellin"},
      {"", "/home/u", "/home/u/.local/share/com.tovarel.brellin"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.tovarel.brellin"},  // relative: ignored
      {"/x/data", nullptr, "/x/data/com.tovarel.brellin"},
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
      {"rel", "also-relative", nullptr},
  };
  for (const auto& c : cases) {
    const auto dir = shell::resolve_data_dir(c.xdg, c.home);
    // The trace prints both inputs, with "(unset)" for null, so a failing case can be identified.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " | " + (c.home ? c.home : "(unset)"));
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), shell::NO_DATA_DIR);
    }
  }
}

TEST(ContentSecurityPolicy, ThreeDirectivesWithTheMediaOriginLast) {
  EXPECT_EQ(shell::media_origin(41234), "http://127.0.0.1:41234");
  // With no hashes the policy has three directives, and the media origin closes media-src.
  EXPECT_EQ(
      shell::content_security_policy(shell::media_origin(41234), {}),
      "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://127.0.0.1:41234");
  // Hashes are passed in already quoted, as policy tokens.
  const std::array<std::string_view, 2> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  // When hashes are given, a script-src directive is appended last, listing them in the order
  // given after 'self'.
  EXPECT_EQ(
      shell::content_security_policy("http://127.0.0.1:1", hashes),
      "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://127.0.0.1:1; "
      "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

// The checks expect the origin to be accepted either exactly or when followed by '/' or '?'. A
// host that merely starts with the same letters ("application", "app.evil") is refused.
TEST(PageOrigin, OnlyTheOriginAndWhatLiesBelowIt) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"brellin://app/index.html", true},
      {"brellin://app/", true},
      {"brellin://app", true},
      {"brellin://app/index.html?x=1#y", true},
      {"brellin://app?x", true},
      {"brellin://application/index.html", false},
      {"brellin://app.evil/index.html", false},
      {"brellin://ap/index.html", false},
      {"http://localhost:1428/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_page_of(c.uri, "brellin://app"), c.allowed) << c.uri;
  EXPECT_TRUE(shell::is_page_of("http://localhost:1428/", "http://localhost:1428"));
  // A longer port whose digits begin with the allowed port is refused the same way.
  EXPECT_FALSE(shell::is_page_of("http://localhost:14280/", "http://localhost:1428"));
}

// Unlike is_page_of, a '?' right after the host is refused here. Scheme and host compare without
// regard to case. Userinfo, an explicit port, another scheme, a subdomain, whitespace, a newline
// and a backslash are all refused.
TEST(UrlOpener, AllowsTheMakersSiteAndBelowOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://tovarel.com", true},
      {"https://tovarel.com/", true},
      {"https://tovarel.com/brellin/help?x=1#top", true},
      {"HTTPS://Tovarel.COM/Path", true},
      {"https://tovarel.com?x=1", false},  // neither the origin alone nor below it
      {"https://tovarel.com.evil.com/", false},
      {"https://tovarel.co/", false},
      {"https://evil.com/https://tovarel.com/", false},
      {"https://tovarel.com@evil.com/", false},
      {"https://user@tovarel.com/", false},
      {"https://tovarel.com:8443/", false},
      {"http://tovarel.com/", false},
      {"https://www.tovarel.com/", false},
      {"https://tovarel.com/a b", false},
      {"https://tovarel.com/\n", false},
      {"https://tovarel.com\\@evil.com", false},
      {"javascript:alert(1)", false},
      {"tovarel.com/", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::opener_allows(c.url, "https://tovarel.com"), c.allowed) << c.url;
}

}  // namespace
