// The media server's scope: only regular files inside the job output folder, whatever the request
// tries; and the Range header as the players send it.
#include "shell/media_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include "telemetry/telemetry.h"
#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using shell::MediaRefusal;
using testing_support::TempDir;
using testing_support::write_file;

// Percent-encodes a path as the page's convertFileSrc does: each segment with encodeURIComponent.
std::string encode(const std::string& path) {
  static const std::string KEEP = "-_.!~*'()";
  std::string out;
  char buf[4];
  for (const unsigned char c : path) {
    if (std::isalnum(c) || KEEP.find(static_cast<char>(c)) != std::string::npos || c == '/') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class MediaScope : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output / "job-1" / "deep" / "er");
    write_file(output / "job-1" / "song.wav", "RIFF");
    write_file(output / "job-1" / "a b ü%.mp3", "ID3");
    write_file(output / "job-1" / "deep" / "er" / "x.ogg", "OggS");
    write_file(data / "settings.json", "{}");
    write_file(dir / "next-to-recording.wav", "RIFF");
    fs::create_symlink(data / "settings.json", output / "job-1" / "escape.wav");
    fs::create_symlink(dir.path(), output / "job-1" / "escape-dir");
    fs::create_symlink(output / "job-1" / "song.wav", output / "job-1" / "inside-link.wav");
    fs::create_symlink(output / "job-1" / "missing.wav", output / "job-1" / "dangling.wav");
    ::mkfifo((output / "job-1" / "fifo.wav").c_str(), 0600);
  }
  std::string url(const fs::path& p, const std::string& token = "tok123") {
    return "/" + token + encode(p.string());
  }
  std::expected<fs::path, MediaRefusal> resolve(const std::string& request) {
    return shell::resolve_media_request(request, "tok123", output);
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path output = data / "output";
};

TEST_F(MediaScope, ServesRegularFilesAtAnyDepth) {
  const fs::path root = fs::canonical(output);
  const std::pair<fs::path, fs::path> cases[] = {
      {output / "job-1" / "song.wav", root / "job-1" / "song.wav"},
      {output / "job-1" / "a b ü%.mp3", root / "job-1" / "a b ü%.mp3"},
      {output / "job-1" / "deep" / "er" / "x.ogg", root / "job-1" / "deep" / "er" / "x.ogg"},
      // A link to a file inside the folder is served as that file.
      {output / "job-1" / "inside-link.wav", root / "job-1" / "song.wav"},
  };
  for (const auto& [file, expected] : cases) {
    const auto got = resolve(url(file));
    ASSERT_TRUE(got.has_value()) << url(file);
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(MediaScope, RefusesEverythingElse) {
  const std::string good = encode((output / "job-1" / "song.wav").string());
  const std::string job = encode((output / "job-1").string());
  struct Case {
    std::string request;
    MediaRefusal refusal;
  };
  const Case cases[] = {
      {url(data / "settings.json"), MediaRefusal::forbidden},
      {url(dir / "next-to-recording.wav"), MediaRefusal::forbidden},
      {url("/etc/passwd"), MediaRefusal::forbidden},
      {url(output / "job-1" / "escape.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "escape-dir" / "next-to-recording.wav"), MediaRefusal::forbidden},
      {url(output / "job-1"), MediaRefusal::forbidden},  // a folder
      {url(output), MediaRefusal::forbidden},            // the scope's root itself
      {url(output / "job-1" / "fifo.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "missing.wav"), MediaRefusal::not_found},
      {url(output / "job-1" / "dangling.wav"), MediaRefusal::not_found},
      {"/tok123" + job + "/../../settings.json", MediaRefusal::malformed},
      {"/tok123" + job + "/./song.wav", MediaRefusal::malformed},
      {"/tok123" + job + "/%2E%2E/%2E%2E/settings.json", MediaRefusal::malformed},
      {"/tok123" + job + "/%2e%2e%2f%2e%2e%2fsettings.json", MediaRefusal::malformed},
      {"/tok123" + job + "%2Fsong.wav", MediaRefusal::malformed},
      {"/tok123" + job + "/song%2ewav", MediaRefusal::malformed},
      {"/tok123" + job + "//song.wav", MediaRefusal::malformed},
      {"/tok123" + job + "/song.wav%00.txt", MediaRefusal::malformed},
      {"/tok123" + job + "/song.wav%", MediaRefusal::malformed},
      {"/tok123" + job + "/song.wav%4", MediaRefusal::malformed},
      {"/tok123" + job + "/song.wav%zz", MediaRefusal::malformed},
      {"/tok123" + good + "/", MediaRefusal::malformed},
      {"/wrong" + good, MediaRefusal::not_found},
      {"/tok12" + good, MediaRefusal::not_found},
      {"/tok1234" + good, MediaRefusal::not_found},
      {good, MediaRefusal::not_found},  // no token at all
      {"/tok123", MediaRefusal::not_found},
      {"/tok123/", MediaRefusal::forbidden},
      {"", MediaRefusal::not_found},
  };
  for (const auto& c : cases) {
    const auto got = resolve(c.request);
    ASSERT_FALSE(got.has_value()) << c.request << " gave " << got->string();
    EXPECT_EQ(got.error(), c.refusal) << c.request;
  }
  // An empty token never matches, not even an empty token segment.
  EXPECT_FALSE(shell::resolve_media_request("/" + good, "", output).has_value());
}

TEST_F(MediaScope, MissingOutputFolderServesNothing) {
  fs::remove_all(output);
  EXPECT_EQ(resolve(url(output / "job-1" / "song.wav")).error(), MediaRefusal::not_found);
}

TEST_F(MediaScope, RefusalsMapToHttpStatuses) {
  EXPECT_EQ(shell::http_status(MediaRefusal::malformed), 400);
  EXPECT_EQ(shell::http_status(MediaRefusal::not_found), 404);
  EXPECT_EQ(shell::http_status(MediaRefusal::forbidden), 403);
}

TEST(MediaContentType, AudioTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.wav", "audio/wav"},
      {"a.WAV", "audio/wav"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.flac", "audio/flac"},
      {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},
      {"a.mid", "audio/midi"},
      {"noext", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(shell::media_content_type(name), type) << name;
}

TEST(RangeHeader, ResolvesAgainstTheFileSize) {
  using K = shell::RangeAnswer::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {std::nullopt, 100, K::whole, 0, 0},
      {"bytes=0-", 100, K::partial, 0, 99},
      {"bytes=10-19", 100, K::partial, 10, 19},
      {"bytes=90-500", 100, K::partial, 90, 99},
      {"bytes=-10", 100, K::partial, 90, 99},
      {"bytes=-500", 100, K::partial, 0, 99},
      {"bytes=99-99", 100, K::partial, 99, 99},
      {"bytes=100-", 100, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::unsatisfiable, 0, 0},
      {"bytes=20-10", 100, K::whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::whole, 0, 0},
      {"items=0-1", 100, K::whole, 0, 0},
      {"bytes=a-b", 100, K::whole, 0, 0},
      {"bytes=-", 100, K::whole, 0, 0},
      {"bytes= 1-2", 100, K::whole, 0, 0},
      {"bytes=99999999999999999999999-", 100, K::whole, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = shell::parse_range(c.header, c.size);
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == K::partial) {
      EXPECT_EQ(got.range.first, c.first);
      EXPECT_EQ(got.range.last, c.last);
    }
  }
}

TEST(MediaToken, RandomHexPerCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto token = telemetry::random_hex(16);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
