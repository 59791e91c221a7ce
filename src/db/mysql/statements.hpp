#pragma once
// The statements of DatabaseConnection on MySQL and MariaDB. Every caller-supplied text runs as a
// prepared statement, which takes one statement only (CLIENT_MULTI_STATEMENTS is never set; on
// MariaDB its prepare and execute go out together); the fixed texts (START TRANSACTION [READ
// ONLY], COMMIT, ROLLBACK) use the text protocol. The pooled calls end with the session reset
// (reset_session) in the same blocking call, before the answer, so that the connection goes back
// to the pool at once. Nothing here reports to the query hooks: DatabaseConnection does, once per
// call.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/mysql/connect.hpp"
#include "db/sql_lexer.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::mysql {

// The rows of one statement with its parameters ("?" markers); `first_only` keeps the first row
// and discards the rest.
boost::asio::awaitable<Result<DecodedRows>> run_fetch(const MysqlConnection& my, std::string_view sql,
                                                      std::span<const types::DbValue> params, bool first_only);

// The rows of one statement with its parameters in a read-only transaction (START TRANSACTION
// READ ONLY), always rolled back (by the session reset). Only for text checked by the read path's
// check: the reset trusts it not to have changed the database.
boost::asio::awaitable<Result<DecodedRows>> run_read(const MysqlConnection& my, std::string_view sql,
                                                     std::span<const types::DbValue> params,
                                                     std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows of one of the system's own catalogue statements (a fixed SELECT over information_schema
// with bound names): run on its own, outside a transaction, and the connection taken back without
// the session reset, since such a text changes nothing of the session. Never for outside text.
boost::asio::awaitable<Result<DecodedRows>> run_catalog_read(const MysqlConnection& my, std::string_view sql,
                                                             std::span<const types::DbValue> params);

// The statement in a transaction of its own on one held connection: read-only (START TRANSACTION
// READ ONLY; text checked by validate_in_read_only_tx) and rolled back, or committed.
boost::asio::awaitable<Result<DecodedRows>> run_transaction(const MysqlConnection& my, std::string_view sql,
                                                            connection_ops::TxMode mode,
                                                            std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows the statement affected (matched rows for an UPDATE: the pool connects with
// CLIENT_FOUND_ROWS).
boost::asio::awaitable<Result<std::uint64_t>> run_execute(const MysqlConnection& my, std::string_view sql,
                                                          std::span<const types::DbValue> params);

// Every statement in one transaction, committed after the last; the first failure rolls all back.
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const MysqlConnection& my,
                                                                     std::span<const DmlStatement> batch);

// ---- a script's statements on one held connection (db/script_session.hpp); these block

// How the session reads text now, after its sql_mode (NO_BACKSLASH_ESCAPES, ANSI_QUOTES) and its
// server's version (executable comments): one round trip; the default reading when the mode
// cannot be read.
sql::LexerRules session_lexer_rules(MyConn& conn);

// One statement as sent (prepared: one statement only; a statement the prepared protocol does not
// take runs as text, without rows), in the transaction the script opened or else in autocommit;
// all rows, decoded.
Result<DecodedRows> run_script_statement(MyConn& conn, const std::string& sql,
                                         std::optional<types::RowsLayout> as_text = std::nullopt);

}  // namespace vellumdock::db::mysql
