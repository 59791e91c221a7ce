#pragma once
// The query hook: told of every finished statement of a connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/types/log.hpp"

namespace vellumdock::db {

// The report of one finished statement. It borrows from the caller and lives only for the call.
struct QueryEvent {
  std::string_view sql;                 // the statement exactly as it ran
  std::uint64_t duration_ms = 0;        // whole milliseconds, truncated
  std::optional<std::int64_t> row_count;  // success only, for operations that count rows
  std::optional<std::string_view> error;  // failure: the error's display text
  std::span<const std::string> tables;  // the handle's table list
};

class QueryHook {
 public:
  virtual ~QueryHook() = default;
  // Runs synchronously as the statement ends, before the operation sends its next one: in the
  // task that ran it, or on the blocking thread of a reader that sends several statements in one
  // blocking call (db/sqlite/catalog_session.hpp). Must not throw.
  virtual void on_query(std::string_view connection_id, const types::SqlLogCategory& category,
                        const QueryEvent& event) = 0;
};

// A connection's hooks: built once, shared by every clone of its handle, never changed.
using QueryHooks = std::shared_ptr<const std::vector<std::shared_ptr<QueryHook>>>;

}  // namespace vellumdock::db
