#pragma once
// The tab result cache: per tab one MessagePack index ("index.bin") and one file per entry
// ("e_<n>.bin"), at most 50 entries, the smallest "stored_at" evicted first. The operations are
// Cache::put_tab_entry and Cache::load_tab_entry (cache.hpp).
//
//   auto entry = codec::from_json_value<queries::TabCacheEntry>(args["entry"]);
//   co_await cache.put_tab_entry(conn, tab, key, std::move(*entry));
//   codec::to_json(*hit);   // {"storedAt":..,"statements":[...]}
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.hpp"
#include "codec/codec.hpp"
#include "db/types/query.hpp"

namespace vellumdock::cache::queries {

namespace codec = vellumdock::codec;

inline constexpr std::uint32_t index_version = 2;
inline constexpr std::size_t max_entries = 50;
inline constexpr std::string_view index_file = "index.bin";

struct IndexEntry {
  std::string key;   // the interface's key, compared byte for byte
  std::string file;  // "e_<n>.bin", in the tab directory
  std::uint64_t stored_at = 0;
};
constexpr auto codec_shape(std::type_identity<IndexEntry>) {
  return codec::record("IndexEntry", codec::field("key", &IndexEntry::key),
                       codec::field("file", &IndexEntry::file),
                       codec::field("stored_at", &IndexEntry::stored_at));
}

struct TabIndex {
  std::uint32_t version = index_version;
  std::uint64_t next_id = 0;
  std::vector<IndexEntry> entries;
};
constexpr auto codec_shape(std::type_identity<TabIndex>) {
  return codec::record("TabIndex", codec::field("version", &TabIndex::version),
                       codec::field("next_id", &TabIndex::next_id),
                       codec::field("entries", &TabIndex::entries));
}

// What the interface stores: its own clock value (only used to order evictions) and results.
struct TabCacheEntry {
  std::uint64_t stored_at = 0;
  std::vector<db::types::QueryResult> statements;
};
constexpr auto codec_shape(std::type_identity<TabCacheEntry>) {
  return codec::record("TabCacheEntry", codec::field("storedAt", &TabCacheEntry::stored_at),
                       codec::field("statements", &TabCacheEntry::statements));
}

// "e_" + decimal digits + ".bin": the only names an index may point at.
bool is_entry_file_name(std::string_view name);

// An index of version 2 whose files are all entry file names; otherwise nothing.
std::optional<TabIndex> decode_index(std::string_view bytes);

// Leaves at most 50 entries, sorted by stored_at (stable); gives the removed entries' files.
std::vector<std::string> evict_lru(std::vector<IndexEntry>& entries);

}  // namespace vellumdock::cache::queries

namespace vellumdock::cache {

// Blocking; run on the blocking pool. The tab's index, or nothing: a missing or unreadable index
// leaves the directory alone, an undecodable one (or of another version) removes it.
std::optional<queries::TabIndex> read_index_or_wipe(const std::filesystem::path& tab_dir);

// Blocking. The file decoded as T, or nothing when it cannot be read or decoded.
template <class T>
std::optional<T> read_msgpack(const std::filesystem::path& path) {
  auto bytes = file::read_all(path);
  if (!bytes) return std::nullopt;
  auto decoded = codec::from_msgpack<T>(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace vellumdock::cache
