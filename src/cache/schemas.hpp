#pragma once
// A connection's schema snapshot file: what its schema worker learnt of the catalogue, version 2,
// one compact JSON object in "<cache>/schemas/<id>.json".
//
//   auto snapshot = co_await cache::load_schema_snapshot(cache, "c1");   // optional
//   auto saved = co_await cache::save_schema_snapshot(cache, "c1", *snapshot);  // Result<void>
//
// Loading takes no lock (the writer renames a complete file into place); a file that does not
// decode or carries another version is deleted, one that cannot be read is left alone. Saving
// holds the path's cache lock, creates "schemas" when missing and writes atomically; it fails with
// Io for file errors. File work runs on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/cache.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::cache {

inline constexpr std::uint32_t schema_snapshot_version = 2;

struct DescribedTable {
  std::uint64_t indexed_at = 0;  // wall-clock ms since the epoch when the description arrived
  db::types::TableDescription description;
};

struct SchemaSnapshot {
  std::uint32_t version = schema_snapshot_version;
  std::uint64_t indexed_at = 0;  // set just before each write
  std::vector<db::types::SchemaInfo> schemas;
  std::unordered_map<std::string, std::vector<db::types::TableInfo>> tables_by_schema;
  std::unordered_map<std::string, DescribedTable> descriptions;  // by the connection's cache key
};

// {"version":..,"indexedAt":..,"schemas":[..],"tablesBySchema":{..},"descriptions":{..}}
std::string encode_schema_snapshot(const SchemaSnapshot& snapshot);
// Nothing unless all five members (and both of each description) are there exactly once.
// The version is not checked here.
std::optional<SchemaSnapshot> decode_schema_snapshot(std::string_view text);

boost::asio::awaitable<std::optional<SchemaSnapshot>> load_schema_snapshot(const Cache& cache,
                                                                           std::string connection_id);
boost::asio::awaitable<Result<void>> save_schema_snapshot(const Cache& cache, std::string connection_id,
                                                          const SchemaSnapshot& snapshot);

}  // namespace vellumdock::cache
