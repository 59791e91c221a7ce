#pragma once
// The interface bundle: files compressed with gzip at build time and linked into the binary.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumdock::shell {

struct Asset {
  std::string_view path;  // relative to ui/, with "/" separators: "index.html", "icons/app.png"
  std::span<const unsigned char> gzip;
  std::size_t size;  // uncompressed
};
using AssetTable = std::span<const Asset>;

// The bundle built from ui/ (defined by the generated source).
AssetTable embedded_assets();

// The asset a request path names: "/" and "" are "index.html"; a leading "/" is dropped; a path
// with a "." or ".." segment, or a query or fragment, names nothing.
const Asset* find_asset(AssetTable table, std::string_view request_path);

// The MIME type by file extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

// Inflates gzip data; an error text on corrupt input or when the result exceeds `limit` bytes.
std::expected<std::string, std::string> gunzip(std::span<const unsigned char> data, std::size_t limit);
// Compresses with gzip (tests and the build tool).
std::string gzip(std::string_view data);

// The Content-Security-Policy sent with every asset: scripts only from the app scheme.
std::string_view content_security_policy();

}  // namespace vellumdock::shell
