/*
 * Turns a request's URI path into a stored asset path, finds that asset in a table by exact match,
 * brotli-decompresses it against its recorded length, and picks a content type from the file
 * name's extension. asset_path yields the "/index.html" form that find_asset compares with stored
 * paths, and find_asset answers null rather than failing. decompress and content_type_for each
 * need only their argument.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

std::string asset_path(std::string_view uri_path) {
  // Everything from the first '?' or '#' on is dropped, so "/app.js?v=2#x" becomes "/app.js" and
  // "?x" becomes empty, which then means the page.
  const auto cut = uri_path.find_first_of("?#");
  if (cut != std::string_view::npos) uri_path = uri_path.substr(0, cut);
  if (uri_path.empty() || uri_path == "/") return "/index.html";
  return std::string(uri_path);
}

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  const auto found =
      std::find_if(table.files.begin(), table.files.end(), [&](const Asset& a) { return a.path == path; });
  return found == table.files.end() ? nullptr : &*found;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  // One byte of room beyond the recorded length tells a longer stream from one of exactly that length.
  std::string out(asset.size + 1, '\0');
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &written,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Success alone is not enough: a stream that decodes to fewer bytes than recorded, or would need
  // more room than the spare byte, is reported as damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
    return std::unexpected("embedded file " + std::string(asset.path) + " is damaged");
  out.resize(written);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last path segment is searched for a dot, so "/a.b/c" has no extension, and the suffix
  // starts at the last dot, making "x.min.JS" match ".js".
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    // Only the request's letters are lowercased (ASCII), since every suffix in the table is
    // lowercase, and the lengths must be equal, so ".jsx" does not match ".js".
    for (const auto& [suffix, type] : TYPES)
      if (std::equal(ext.begin(), ext.end(), suffix.begin(), suffix.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
        return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
