#pragma once
// The connection manager. So far only the opening of an engine's pool.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::types {
struct ConnectParams;
}

namespace vellumdock::db::manager {

class ConnectionManager {
 public:
  // Opens the pool of the engine named by `params.driver` (one connection made before it returns)
  // and keeps `schema_cache` in the engine record. The engine's error comes back unchanged.
  static boost::asio::awaitable<Result<DriverConnection>> open_driver(
      const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache);
};

}  // namespace vellumdock::db::manager
