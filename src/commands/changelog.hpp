#pragma once
// The changelog: the program's release notes, downloaded anew on every call from the maker's
// download service and checked against the records below. Nothing is cached, stored or logged.
//
//   auto notes = co_await changelog::fetch_changelog();   // expected<Changelog, std::string>
//
// A failure is the HTTP client's one-line text, nothing added:
//   "error sending request for url ({url})"  no answer (name resolution, connection, TLS)
//   "error decoding response body"           the body is not a changelog, whatever the status
//   "error following redirect", "request or response body error", "builder error"
// The download blocks a thread of the blocking pool (never a runtime worker); calls share nothing.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"

namespace vellumdock::commands::changelog {

inline constexpr std::string_view changelog_url = "https://download.vellumdock.app/changelog.json";

struct ChangelogEntry {
  std::string id;
  std::string version;
  std::string date;
  std::string body;
  std::optional<std::string> image;  // written as null when absent
};

constexpr auto codec_shape(std::type_identity<ChangelogEntry>) {
  using E = ChangelogEntry;
  return codec::record("ChangelogEntry", codec::field("id", &E::id), codec::field("version", &E::version),
                       codec::field("date", &E::date), codec::field("body", &E::body),
                       codec::field("image", &E::image));
}

struct Changelog {
  std::vector<ChangelogEntry> entries;
};

constexpr auto codec_shape(std::type_identity<Changelog>) {
  return codec::record("Changelog", codec::field("entries", &Changelog::entries));
}

// Where the changelog comes from: the constant address and the system's trust store, unless a
// test driver points the process at its own server (set before the first call).
struct ChangelogSource {
  std::string url{changelog_url};
  std::string ca_file;  // empty: the system's trust store
};
void set_changelog_source(ChangelogSource source);

// One GET of the source's address and the parsed body. Blocks.
std::expected<Changelog, std::string> download_changelog(const ChangelogSource& source);

// download_changelog of the process's source, on the blocking pool.
boost::asio::awaitable<std::expected<Changelog, std::string>> fetch_changelog();

}  // namespace vellumdock::commands::changelog
