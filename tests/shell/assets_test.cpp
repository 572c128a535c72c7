// The embedded asset table: lookup by request path, decompression, content types.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Tests the embedded asset table: how request paths map to stored paths, exact lookup, Brotli
// decompression and content types by extension. compress makes real test payloads: it sizes the
// buffer from BrotliEncoderMaxCompressedSize plus some slack, lets the encoder write the true
// length back into size, and trims the buffer to that length. Each Asset therefore holds genuine
// compressed bytes and its plain size. The lookup test builds a table from these payloads, and the
// damage test cuts them or misstates the size to check that decompress answers with an error.
std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, RequestPathsMapToStoredFiles) {
  struct Case {
    const char* uri_path;
    const char* asset;
  };
  // Query strings and fragments are dropped, and an empty or bare-slash path becomes /index.html.
  // For example, "/assets/index-abc.js?v=2" keeps only the part before '?'.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/?x=1", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/assets/index-abc.js?v=2", "/assets/index-abc.js"},
      {"/assets/../index.html", "/assets/../index.html"},  // no normalising: not a stored path
  };
  for (const auto& c : cases) EXPECT_EQ(shell::asset_path(c.uri_path), c.asset) << c.uri_path;
}

TEST(Assets, FindsExactPathsAndDecompresses) {
  const std::string page = "<!doctype html><div id=\"app\"></div>";
  const std::string script = std::string(5000, 'x') + "console.log(1)";
  const auto page_z = compress(page);
  const auto script_z = compress(script);
  const shell::Asset files[] = {
      {"/index.html", "text/html; charset=utf-8", page_z, page.size()},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8", script_z, script.size()},
  };
  const shell::AssetTable table{files, {}};

  const auto* found = shell::find_asset(table, "/assets/index-abc.js");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(shell::decompress(*found).value(), script);
  EXPECT_EQ(shell::decompress(*shell::find_asset(table, "/index.html")).value(), page);
  // Lookup is exact: a different case, a trailing slash, a missing leading slash and the bare root
  // all miss. Mapping the root to index.html is asset_path's job, not find_asset's.
  for (const char* missing :
       {"/assets/index-abc.JS", "/assets/index-abc.js/", "/favicon.ico", "index.html", "/"})
    EXPECT_EQ(shell::find_asset(table, missing), nullptr) << missing;
}

TEST(Assets, DamagedOrMislabelledDataIsAnErrorNotACrash) {
  const std::string page = "<!doctype html>";
  auto z = compress(page);
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    std::size_t size;
  };
  // Keeps only half the stream, so the decoder runs out of input before the end.
  auto truncated = z;
  truncated.resize(z.size() / 2);
  // The last two cases keep valid data but record a size one byte short or one byte over.
  // decompress must check the output length against the recorded size and not only trust the
  // decoder.
  const Case cases[] = {
      {"truncated", truncated, page.size()},
      {"garbage", {1, 2, 3, 4, 5}, page.size()},
      {"empty", {}, page.size()},
      {"recorded too short", z, page.size() - 1},
      {"recorded too long", z, page.size() + 1},
  };
  for (const auto& c : cases) {
    const shell::Asset asset{"/index.html", "text/html", c.data, c.size};
    const auto out = shell::decompress(asset);
    ASSERT_FALSE(out.has_value()) << c.name;
    // Every kind of damage gives this same text, naming the Asset's path.
    EXPECT_EQ(out.error(), "embedded file /index.html is damaged");
  }
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Extensions match without regard to case, as in LOGO.SVG. A dot in a folder name does not
  // count, so /a.b/noext falls back to application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-2fJDAI7q.js", "text/javascript; charset=utf-8"},
      {"/assets/index-CdNGAslb.css", "text/css; charset=utf-8"},
      {"/assets/LOGO.SVG", "image/svg+xml"},
      {"/assets/noext", "application/octet-stream"},
      {"/a.b/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
