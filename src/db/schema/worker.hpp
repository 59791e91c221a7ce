#pragma once
// A connection's background schema worker as the connection manager holds it, and the limits of
// the schema cache the manager makes for each connection.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vellumdock::db::schema {

// The limits of a connection's schema cache (db/schema/cache.hpp); connect always passes these
// values. Ages count on the monotonic clock, except snapshot_max_age, which bounds the wall-clock
// age of a description's indexed_at.
struct SchemaCacheConfig {
  std::uint32_t max_descriptions = 200;
  std::uint32_t max_resolved_columns = 200;
  std::uint32_t max_stats = 200;
  std::uint32_t max_definitions = 200;
  std::chrono::seconds schemas_ttl{300};
  std::chrono::seconds tables_ttl{300};
  std::chrono::seconds description_ttl{600};
  std::chrono::seconds snapshot_max_age{86400};
  std::chrono::seconds stats_ttl{900};
  std::chrono::seconds definitions_ttl{900};
};

// A connection's background schema worker.
class SchemaWorker {
 public:
  virtual ~SchemaWorker() = default;
  // Queues the stop request and waits until the worker has ended. Reports nothing.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Offers a priority description of the table (schema, table, unchanged) to the request queue
  // without waiting: it takes a free slot at once, or is dropped when the queue is full or the
  // worker has ended (false). Callable from several threads at once.
  virtual bool hint_table(std::string schema, std::string table) = 0;
};

}  // namespace vellumdock::db::schema
