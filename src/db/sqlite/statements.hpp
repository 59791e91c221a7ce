#pragma once
// The statements of DatabaseConnection on SQLite. Every caller-supplied text is prepared with
// sqlite3_prepare_v2 and refused (InvalidParameter) when anything but blanks, semicolons and
// comments follows its first statement; the fixed texts (BEGIN, PRAGMA query_only = ON, COMMIT,
// ROLLBACK) go through sqlite3_exec. Nothing here reports to the query hooks: DatabaseConnection
// does, once per call.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/sqlite/connect.hpp"
#include "db/sqlite/decode.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::sqlite {

// The rows of one statement with its parameters ("?" markers); `first_only` keeps the first row
// and steps no further.
boost::asio::awaitable<Result<DecodedRows>> run_fetch(const SqliteConnection& lite, std::string_view sql,
                                                      std::span<const types::DbValue> params, bool first_only);

// The rows of one statement with its parameters with query_only on, inside a transaction that
// is always rolled back, prepared and stepped under the read authorizer (db/sqlite/read_only.hpp:
// what it denies is QueryNotAllowed). query_only stays on until the pool's release step.
boost::asio::awaitable<Result<DecodedRows>> run_read(const SqliteConnection& lite, std::string_view sql,
                                                     std::span<const types::DbValue> params,
                                                     std::optional<types::RowsLayout> as_text = std::nullopt);

// The statement in a transaction of its own on one held connection: read-only ("PRAGMA
// query_only = ON", switched off again by the pool's release hook, and the read authorizer) and
// rolled back (a failed rollback is ignored), or committed.
boost::asio::awaitable<Result<DecodedRows>> run_transaction(const SqliteConnection& lite, std::string_view sql,
                                                            connection_ops::TxMode mode,
                                                            std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows the statement changed (0 for a statement that changes none, such as DDL).
boost::asio::awaitable<Result<std::uint64_t>> run_execute(const SqliteConnection& lite, std::string_view sql,
                                                          std::span<const types::DbValue> params);

// Every statement in one transaction, committed after the last; the first failure rolls all back.
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const SqliteConnection& lite,
                                                                     std::span<const DmlStatement> batch);

// The blocking bodies of run_fetch and run_read, on a connection the caller holds (several
// catalogue reads in one blocking call: db/connection_ops/catalog_session.hpp). read_on leaves the
// session marked clean exactly when it ends as run_read's does.
Result<DecodedRows> fetch_on(SqliteConn& conn, std::string_view sql, std::span<const types::DbValue> params,
                             bool first_only);
Result<DecodedRows> read_on(SqliteConn& conn, std::string_view sql, std::span<const types::DbValue> params);
// fetch_on over `texts`, the i-th bound as TEXT to the i-th "?" without a copy (they must stay
// put until it returns), every row handed to `row` (decode.hpp's step_each) instead of kept; the
// number of rows read.
Result<std::size_t> each_row_on(SqliteConn& conn, std::string_view sql, std::span<const std::string> texts,
                                const RowVisitor& row);

// One statement of a script on a held connection (db/script_session.hpp), as sent, in the
// transaction the script opened or else in autocommit; all rows, decoded. Blocks.
Result<DecodedRows> run_script_statement(SqliteConn& conn, const std::string& sql,
                                         std::optional<types::RowsLayout> as_text = std::nullopt);

}  // namespace vellumdock::db::sqlite
