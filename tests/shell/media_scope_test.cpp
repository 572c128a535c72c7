// The media server's scope: only regular files inside the job output folder, whatever the request
// tries; and the Range header as the players send it.
#include "shell/media_scope.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using shell::MediaRefusal;
using testing_support::TempDir;
using testing_support::write_file;

// Percent-encodes a path as the page's convertFileSrc does: each segment with encodeURIComponent.
std::string encode(const std::string& path) {
  // Tests resolve_media_request, which takes a request of the form /token followed by a
  // percent-encoded absolute path. It checks the token, decodes and validates the path, and opens
  // the target only when it is a regular file below the scope root. On success it returns the
  // descriptor, path and size, and otherwise a MediaRefusal. The MediaScope fixture builds real
  // files, symbolic and hard links, a FIFO, a socket and, when allowed, a device node, and every
  // case runs under both MediaOpen ways. The remaining tests cover HTTP statuses, audio content
  // types and parse_range.
  static const std::string KEEP = "-_.!~*'()";
  std::string out;
  char buf[4];
  for (const unsigned char c : path) {
    // Slashes stay literal so segment boundaries survive. Every other byte outside letters, digits
    // and KEEP is escaped on its own, so in "a b ü%.mp3" each space becomes %20, '%' becomes %25
    // and each byte of ü gets its own escape.
    if (std::isalnum(c) || KEEP.find(static_cast<char>(c)) != std::string::npos || c == '/') {
      out += static_cast<char>(c);
    } else {
      // c is unsigned, so %02X always gives two hex digits, and buf holds the three characters
      // plus the terminating zero.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Everything the file behind a descriptor holds, from its start.
std::string contents(const base::Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // pread reads at an explicit offset, so the descriptor's file position is neither used nor
    // moved. The loop stops at end of file or on an error.
    const auto got = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(out.size()));
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// Both ways of opening below the root see the same scope.
class MediaScope : public ::testing::TestWithParam<shell::MediaOpen> {
 protected:
  void SetUp() override {
    fs::create_directories(output / "job-1" / "deep" / "er");
    write_file(output / "job-1" / "song.wav", "RIFF");
    write_file(output / "job-1" / "a b ü%.mp3", "ID3");
    write_file(output / "job-1" / "deep" / "er" / "x.ogg", "OggS");
    write_file(data / "settings.json", "{}");
    write_file(dir / "next-to-recording.wav", "RIFF");
    // escape.wav and escape-dir lead outside the scope, inside-link and inside-dir lead back
    // inside it, and dangling.wav leads nowhere. The tests expect all of them to be refused alike.
    fs::create_symlink(data / "settings.json", output / "job-1" / "escape.wav");
    fs::create_symlink(dir.path(), output / "job-1" / "escape-dir");
    fs::create_symlink(output / "job-1" / "song.wav", output / "job-1" / "inside-link.wav");
    fs::create_symlink(output / "job-1" / "deep", output / "job-1" / "inside-dir");
    fs::create_symlink(output / "job-1" / "missing.wav", output / "job-1" / "dangling.wav");
    // These links sit at or above the scope and are used to test roots reached through a link.
    fs::create_symlink(output, data / "linked-output");
    fs::create_symlink(data, dir / "data-alias");
    // hard.wav is a regular file inside the folder by name, but it shares its file with
    // settings.json outside the scope, and the tests expect it to be refused.
    fs::create_hard_link(data / "settings.json", output / "job-1" / "hard.wav");
    ::mkfifo((output / "job-1" / "fifo.wav").c_str(), 0600);
    // A socket file exists only while it is bound, so the descriptor stays open until TearDown. If
    // the path is too long to bind, the socket case is skipped.
    socket_made = bind_socket(output / "job-1" / "socket.wav");
    // A device node needs root (or CAP_MKNOD); without it that case is left out.
    device_made = ::mknod((output / "job-1" / "zero.wav").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  }
  void TearDown() override {
    if (socket_fd >= 0) ::close(socket_fd);
  }
  bool bind_socket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zeroed address already supplies, so
    // the path must be strictly shorter than the field.
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket_fd >= 0 && ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  std::string url(const fs::path& p, const std::string& token = "tok123") {
    // The encoded absolute path begins with '/', so it follows the token directly, as in
    // /tok123/....
    return "/" + token + encode(p.string());
  }
  std::expected<shell::MediaFile, MediaRefusal> resolve(const std::string& request) {
    return resolve(request, output);
  }
  std::expected<shell::MediaFile, MediaRefusal> resolve(const std::string& request, const fs::path& root) {
    // The expected token is always "tok123", and GetParam picks the MediaOpen way used to open the
    // file.
    return shell::resolve_media_request(request, "tok123", root, GetParam());
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path output = data / "output";
  int socket_fd = -1;
  bool socket_made = false;
  bool device_made = false;
};

// Each TEST_P runs twice, with the suffix Automatic or Walk after the way under test.
INSTANTIATE_TEST_SUITE_P(OpenWays, MediaScope,
                         ::testing::Values(shell::MediaOpen::automatic, shell::MediaOpen::walk),
                         [](const auto& info) {
                           return info.param == shell::MediaOpen::walk ? "Walk" : "Automatic";
                         });

TEST_P(MediaScope, ServesRegularFilesAtAnyDepth) {
  struct Case {
    fs::path file;
    fs::path root;
    std::string bytes;
  };
  const Case cases[] = {
      {output / "job-1" / "song.wav", output, "RIFF"},
      {output / "job-1" / "a b ü%.mp3", output, "ID3"},
      {output / "job-1" / "deep" / "er" / "x.ogg", output, "OggS"},
      // The folders above "output" may be links: the scope is the folder they lead to.
      {output / "job-1" / "song.wav", dir / "data-alias" / "output", "RIFF"},
      {dir / "data-alias" / "output" / "job-1" / "song.wav", dir / "data-alias" / "output", "RIFF"},
  };
  for (const auto& c : cases) {
    auto got = resolve(url(c.file), c.root);
    ASSERT_TRUE(got.has_value()) << url(c.file);
    // The returned path is the one named in the request, while the size and bytes come from the
    // opened descriptor.
    EXPECT_EQ(got->path, c.file);
    EXPECT_EQ(got->size, c.bytes.size());
    EXPECT_EQ(contents(got->fd), c.bytes);
  }
}

TEST_P(MediaScope, RefusesEverythingElse) {
  const std::string good = encode((output / "job-1" / "song.wav").string());
  const std::string job = encode((output / "job-1").string());
  struct Case {
    std::string request;
    MediaRefusal refusal;
    fs::path root = {};  // the scope, when not `output`
  };
  // forbidden covers targets that exist but are outside the scope, are links, are not regular
  // files, or are the root itself, including "/tok123/". not_found covers missing files, a path
  // through a file, and a wrong or absent token. malformed covers dot segments, escapes the page's
  // encoder never makes (%2E, %2F), empty segments, NUL and broken escapes. A root that is itself
  // a link, as with linked-output, is refused, unlike links above the root.
  std::vector<Case> cases = {
      {url(data / "settings.json"), MediaRefusal::forbidden},
      {url(dir / "next-to-recording.wav"), MediaRefusal::forbidden},
      {url("/etc/passwd"), MediaRefusal::forbidden},
      // No symbolic link is followed, at any depth, wherever it leads.
      {url(output / "job-1" / "escape.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "escape-dir" / "next-to-recording.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "inside-link.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "inside-dir" / "er" / "x.ogg"), MediaRefusal::forbidden},
      {url(output / "job-1" / "dangling.wav"), MediaRefusal::forbidden},
      {url(data / "linked-output" / "job-1" / "song.wav"), MediaRefusal::forbidden, data / "linked-output"},
      // A second name for a file outside.
      {url(output / "job-1" / "hard.wav"), MediaRefusal::forbidden},
      {url(output / "job-1"), MediaRefusal::forbidden},  // a folder
      {url(output), MediaRefusal::forbidden},            // the scope's root itself
      {url(output / "job-1" / "fifo.wav"), MediaRefusal::forbidden},
      {url(output / "job-1" / "missing.wav"), MediaRefusal::not_found},
      {url(output / "job-1" / "song.wav" / "x.wav"), MediaRefusal::not_found},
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
  // The socket and device cases are added only when the fixture could create them, and
  // RecordProperty notes in the report whether they ran.
  if (socket_made) cases.push_back({url(output / "job-1" / "socket.wav"), MediaRefusal::forbidden});
  if (device_made) cases.push_back({url(output / "job-1" / "zero.wav"), MediaRefusal::forbidden});
  RecordProperty("socket_case", socket_made ? "run" : "left out: no socket file could be made");
  RecordProperty("device_case", device_made ? "run" : "left out: mknod needs root");
  for (const auto& c : cases) {
    const auto got = resolve(c.request, c.root.empty() ? output : c.root);
    // got->path is read only when the assertion fails, which is exactly when got holds a value.
    ASSERT_FALSE(got.has_value()) << c.request << " gave " << got->path;
    EXPECT_EQ(got.error(), c.refusal) << c.request;
  }
  // An empty token never matches, not even an empty token segment.
  EXPECT_FALSE(shell::resolve_media_request("/" + good, "", output, GetParam()).has_value());
}

TEST_P(MediaScope, MissingOutputFolderServesNothing) {
  fs::remove_all(output);
  // With the root folder gone, the answer is not_found rather than forbidden.
  EXPECT_EQ(resolve(url(output / "job-1" / "song.wav")).error(), MediaRefusal::not_found);
}

TEST(MediaRefusal, MapsToHttpStatuses) {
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
  // Matching ignores case, as with a.WAV, and unknown or missing extensions fall back to
  // application/octet-stream.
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
  // Only a single bytes=first-last or bytes=-suffix range is used. The end is clamped to size-1,
  // so 90-500 on a size of 100 gives 90-99, and a suffix longer than the file gives 0-99. A start
  // at or past the size, an empty file or a zero suffix is unsatisfiable. Reversed bounds, several
  // ranges, another unit, spaces or a number too large for 64 bits make the header ignored, so the
  // whole file is served.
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
    // first and last are inclusive offsets and mean something only for partial answers.
    if (c.kind == K::partial) {
      EXPECT_EQ(got.range.first, c.first);
      EXPECT_EQ(got.range.last, c.last);
    }
  }
}

}  // namespace
