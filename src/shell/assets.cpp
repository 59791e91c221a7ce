/*
 * Serves the bundled interface files: a lookup by request path, a MIME type from the extension, a
 * fixed content policy, and gzip packing and unpacking in memory through zlib. find_asset
 * normalises the path, screens its segments and then searches the table in order. The pointer it
 * returns refers into the caller's table, so it lasts only as long as that table's storage.
 */
#include "shell/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vellumdock::shell {

namespace {

// Tests each piece between slashes. An empty piece is refused unless it ends the path: "a//b"
// fails at the second slash, while "icons/" passes and is left to the table search.
bool bad_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const Asset* find_asset(AssetTable table, std::string_view request_path) {
  // Nothing here decodes percent escapes, so "%2e%2e" is compared as an ordinary name.
  if (request_path.find_first_of("?#\\") != std::string_view::npos) return nullptr;
  // Only one slash goes: "//index.html" becomes "/index.html", whose empty first segment is then
  // refused.
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  if (bad_segment(request_path)) return nullptr;
  auto it = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == request_path; });
  return it == table.end() ? nullptr : &*it;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : types) {
    if (path.size() >= ext.size()) {
      std::string_view tail = path.substr(path.size() - ext.size());
      // Only the path's side is lowered, so table entries must be in lower case. The leading dot
      // keeps ".js" from matching "x.mjs", whose last three characters are "mjs".
      if (std::equal(tail.begin(), tail.end(), ext.begin(), ext.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b; })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> gunzip(std::span<const unsigned char> data, std::size_t limit) {
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected("inflateInit2 failed");
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that stops before the stream's end leaves inflate unable to progress, which gives
    // Z_BUF_ERROR; empty input ends here too.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected(rc == Z_BUF_ERROR ? "truncated gzip data" : "corrupt gzip data");
    }
    out.append(buffer.data(), buffer.size() - zs.avail_out);
    // Checked after each block, so memory use passes the limit by at most one 64 KiB buffer. A
    // result of exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      inflateEnd(&zs);
      return std::unexpected("inflated data exceeds its limit");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream and gives the worst-case size, so one Z_FINISH call
  // has room for the whole output; total_out then trims it.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string_view content_security_policy() {
  return "default-src 'none'; script-src vellumdock:; style-src vellumdock: 'unsafe-inline'; "
         "img-src vellumdock: data: blob:; font-src vellumdock: data:; connect-src vellumdock:; "
         "media-src vellumdock: blob:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace vellumdock::shell
