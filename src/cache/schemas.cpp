/*
 * Turns a schema snapshot into JSON text and back, and keeps that text in one file per connection.
 * Saving takes the path's cache lock, makes the folder, encodes and passes the bytes to
 * write_atomic_bytes. Loading reads and decodes in one pool job and yields nothing on failure, so
 * callers see an absent, broken or outdated file alike. The encoder writes the outer object by
 * hand while the decoder goes through RawSnapshot, so the member names in both have to agree.
 */
#include "cache/schemas.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "cache/pool.hpp"
#include "codec/codec.hpp"
#include "codec/json_value.hpp"

namespace vellumdock::cache {

namespace fs = std::filesystem;
using db::types::IoError;

namespace {

// The file's members with the two keyed objects kept as JSON, read by the strict text reader
// (every member required, none twice).
struct RawSnapshot {
  std::uint32_t version = 0;
  std::uint64_t indexed_at = 0;
  std::vector<db::types::SchemaInfo> schemas;
  // The keys of these two objects are data rather than fixed member names, so
  // decode_schema_snapshot converts their values one by one.
  nlohmann::ordered_json tables_by_schema;
  nlohmann::ordered_json descriptions;
};
constexpr auto codec_shape(std::type_identity<RawSnapshot>) {
  return codec::record("SchemaSnapshot", codec::field("version", &RawSnapshot::version),
                       codec::field("indexedAt", &RawSnapshot::indexed_at),
                       codec::field("schemas", &RawSnapshot::schemas),
                       codec::field("tablesBySchema", &RawSnapshot::tables_by_schema),
                       codec::field("descriptions", &RawSnapshot::descriptions))
      .object_only();
}

}  // namespace

constexpr auto codec_shape(std::type_identity<DescribedTable>) {
  return codec::record("DescribedTable", codec::field("indexedAt", &DescribedTable::indexed_at),
                       codec::field("description", &DescribedTable::description))
      .object_only();
}

std::string encode_schema_snapshot(const SchemaSnapshot& snapshot) {
  std::string out;
  // An estimate that saves regrowing: three descriptions reserve 4096 + 3 * 1024 = 7168 bytes. A
  // longer text still fits, as the string grows.
  out.reserve(4096 + snapshot.descriptions.size() * 1024);
  out += "{\"version\":";
  out += std::to_string(snapshot.version);
  out += ",\"indexedAt\":";
  out += std::to_string(snapshot.indexed_at);
  out += ",\"schemas\":";
  out += codec::to_json(snapshot.schemas);
  out += ",\"tablesBySchema\":{";
  // Puts commas between entries only, so an empty map gives {}. The maps are unordered: equal
  // snapshots may list their keys in different orders.
  bool first = true;
  for (const auto& [schema, tables] : snapshot.tables_by_schema) {
    if (!first) out += ',';
    first = false;
    codec::append_json_string(out, schema);
    out += ':';
    out += codec::to_json(tables);
  }
  out += "},\"descriptions\":{";
  // Without this reset the second object would open with a comma.
  first = true;
  for (const auto& [key, described] : snapshot.descriptions) {
    if (!first) out += ',';
    first = false;
    codec::append_json_string(out, key);
    out += ':';
    out += codec::to_json(described);
  }
  out += "}}";
  return out;
}

std::optional<SchemaSnapshot> decode_schema_snapshot(std::string_view text) {
  auto raw = codec::from_json_text<RawSnapshot>(text);
  if (!raw || !raw->tables_by_schema.is_object() || !raw->descriptions.is_object()) return std::nullopt;
  SchemaSnapshot out;
  out.version = raw->version;
  out.indexed_at = raw->indexed_at;
  out.schemas = std::move(raw->schemas);
  for (const auto& [schema, tables] : raw->tables_by_schema.items()) {
    auto list = codec::from_json_value<std::vector<db::types::TableInfo>>(tables);
    // One entry of the wrong shape refuses the whole snapshot; a partial one is never returned.
    if (!list) return std::nullopt;
    out.tables_by_schema.insert_or_assign(schema, std::move(*list));
  }
  for (const auto& [key, described] : raw->descriptions.items()) {
    auto entry = codec::from_json_value<DescribedTable>(described);
    if (!entry) return std::nullopt;
    out.descriptions.insert_or_assign(key, std::move(*entry));
  }
  return out;
}

boost::asio::awaitable<std::optional<SchemaSnapshot>> load_schema_snapshot(const Cache& cache,
                                                                           std::string connection_id) {
  auto path = cache.schema_snapshot_path(connection_id);
  if (!path) co_return std::nullopt;
  // Absent or unreadable: no snapshot, the file stays. Undecodable or another version: deleted.
  enum class Outcome { Missing, Bad, Good };
  struct Read {
    Outcome outcome = Outcome::Missing;
    std::optional<SchemaSnapshot> snapshot;
  };
  auto reading = detail::on_pool([p = *path] {
    Read r;
    std::error_code ec;
    // A missing file and a failed check both leave here, before the branch that deletes.
    if (!fs::exists(p, ec) || ec) return r;
    auto text = file::read_all(p);
    if (!text) return r;
    r.snapshot = decode_schema_snapshot(*text);
    if (!r.snapshot || r.snapshot->version != schema_snapshot_version) {
      // A snapshot of another version has decoded well, so it must be cleared here or the caller
      // would receive it.
      r.snapshot.reset();
      r.outcome = Outcome::Bad;
      fs::remove(p, ec);
      return r;
    }
    r.outcome = Outcome::Good;
    return r;
  });
  auto read = co_await std::move(reading);
  co_return std::move(read.snapshot);
}

boost::asio::awaitable<Result<void>> save_schema_snapshot(const Cache& cache, std::string connection_id,
                                                          const SchemaSnapshot& snapshot) {
  auto path = cache.schema_snapshot_path(connection_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The guard lives until the coroutine ends, so making the folder and writing the file share one
  // hold. Declared after the lock, it is destroyed before it.
  auto lock = co_await cache.lock_for(*path);
  auto guard = co_await lock->lock();
  if (path->has_parent_path()) {
    auto making = detail::on_pool([dir = path->parent_path()] { return file::create_dirs(dir); });
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  // The snapshot is a reference read only here, after the waits above, so the caller has to keep
  // it alive until the save completes.
  std::string bytes = encode_schema_snapshot(snapshot);
  auto writing = write_atomic_bytes(*path, std::move(bytes));
  co_return co_await std::move(writing);
}

}  // namespace vellumdock::cache
