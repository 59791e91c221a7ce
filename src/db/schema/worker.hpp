#pragma once
// A connection's background schema worker as the connection manager holds it, and the limits of
// the schema cache the manager makes for each connection.
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vellumdock::db::schema {

// The limits of a connection's schema cache; connect always passes these values.
struct SchemaCacheConfig {
  std::uint32_t descriptions_cap = 200;
  std::uint32_t resolved_columns_cap = 200;
  std::uint32_t stats_cap = 200;
  std::uint32_t definitions_cap = 200;
  std::chrono::seconds schema_list_ttl{300};
  std::chrono::seconds table_list_ttl{300};
  std::chrono::seconds description_ttl{600};
  std::chrono::seconds snapshot_description_max_age{86400};
  std::chrono::seconds stats_ttl{900};
  std::chrono::seconds definitions_ttl{900};
};

// A connection's background schema worker.
class SchemaWorker {
 public:
  virtual ~SchemaWorker() = default;
  // Queues the stop request and waits until the worker has ended. Reports nothing.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace vellumdock::db::schema
