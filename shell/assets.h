// The front-end files carried inside the executable: the page, its one script module and its one
// stylesheet, each stored brotli-compressed under its request path, and decompressed when served.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
  std::string_view path;          // request path, e.g. "/assets/index-2fJDAI7q.js"
  std::string_view content_type;  // sent with the file
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // length once decompressed
};

struct AssetTable {
  std::span<const Asset> files;
  // Content-security-policy hash sources ("'sha256-…'") of the inline scripts of "/index.html",
  // recorded by the build; the policy served with the page allows exactly these.
  std::span<const std::string_view> index_hashes;
};

// The table the build embedded (defined in the generated source of the executable).
const AssetTable& embedded_assets();

// The asset path a request for `uri_path` asks for: the site root means "/index.html"; a query or
// fragment is not part of it.
std::string asset_path(std::string_view uri_path);

// The file stored under exactly `path`, or null.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// The file's bytes. Fails with a text when the stored data is damaged or of the wrong length.
std::expected<std::string, std::string> decompress(const Asset& asset);

// The type sent for a file of this name (by its extension); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace shell
