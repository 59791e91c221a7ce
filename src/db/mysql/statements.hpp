#pragma once
// The statements of DatabaseConnection on MySQL and MariaDB. Every caller-supplied text runs as a
// prepared statement, which takes one statement only (CLIENT_MULTI_STATEMENTS is never set); the
// fixed texts (START TRANSACTION, SET TRANSACTION READ ONLY, COMMIT, ROLLBACK) use the text
// protocol. Nothing here reports to the query hooks: DatabaseConnection does, once per call.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/mysql/connect.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::mysql {

// The rows of one statement with its parameters ("?" markers); `first_only` keeps the first row
// and discards the rest.
boost::asio::awaitable<Result<DecodedRows>> run_fetch(const MysqlConnection& my, std::string_view sql,
                                                      std::span<const types::DbValue> params, bool first_only);

// The rows of one statement with its parameters in a read-only transaction (START TRANSACTION
// READ ONLY), always rolled back.
boost::asio::awaitable<Result<DecodedRows>> run_read(const MysqlConnection& my, std::string_view sql,
                                                     std::span<const types::DbValue> params);

// The rows of one of the system's own catalogue statements (a fixed SELECT over information_schema
// with bound names): run on its own, outside a transaction, and the connection taken back without
// the session reset, since such a text changes nothing of the session. Never for outside text.
boost::asio::awaitable<Result<DecodedRows>> run_catalog_read(const MysqlConnection& my, std::string_view sql,
                                                             std::span<const types::DbValue> params);

// The statement in a transaction of its own on one held connection: read-only (SET TRANSACTION
// READ ONLY before it begins) and rolled back, or committed.
boost::asio::awaitable<Result<DecodedRows>> run_transaction(const MysqlConnection& my, std::string_view sql,
                                                            connection_ops::TxMode mode);

// The rows the statement affected (matched rows for an UPDATE: the pool connects with
// CLIENT_FOUND_ROWS).
boost::asio::awaitable<Result<std::uint64_t>> run_execute(const MysqlConnection& my, std::string_view sql,
                                                          std::span<const types::DbValue> params);

// Every statement in one transaction, committed after the last; the first failure rolls all back.
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const MysqlConnection& my,
                                                                     std::span<const DmlStatement> batch);

}  // namespace vellumdock::db::mysql
