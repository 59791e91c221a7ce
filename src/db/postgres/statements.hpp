#pragma once
// The statements of DatabaseConnection on PostgreSQL. Every caller-supplied text goes through
// the extended protocol (PQexecParams, or its own message in a pipeline), which takes one
// statement only; the fixed texts (BEGIN, COMMIT, ROLLBACK) go through the simple one, or beside
// the statement in the read pipelines. Nothing here reports to the query hooks:
// DatabaseConnection does, once per call.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/postgres/connect.hpp"
#include "db/sql_lexer.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::postgres {

// The rows of one statement with its parameters ($1, $2, ...). `first_only`: only the first row
// is decoded; the rest are read and dropped, and an error met among them fails the call.
boost::asio::awaitable<Result<DecodedRows>> run_fetch(const PostgresConnection& pg, std::string_view sql,
                                                      std::span<const types::DbValue> params, bool first_only);

// run_fetch of a statement whose one parameter is the text[] of `texts` (bind_text_array).
boost::asio::awaitable<Result<DecodedRows>> run_fetch_text_array(const PostgresConnection& pg, std::string_view sql,
                                                                 std::span<const std::string> texts);

// The rows of one statement in a read-only transaction (BEGIN READ ONLY), always rolled back;
// session advisory locks and prepared statements made on the way are let go before the call
// answers. All of it is one pipelined round trip, driven from the calling coroutine on the
// reactor (postgres/reactor.hpp: a caller that leaves has its statement cancelled and drained
// before the connection goes back); only a large result, or one whose types need a catalogue
// look-up, is decoded in the pool's lane. A read that succeeded leaves the session as it found
// it, so the pool takes the connection back without its reset.
boost::asio::awaitable<Result<DecodedRows>> run_read(const PostgresConnection& pg, std::string_view sql,
                                                     std::span<const types::DbValue> params,
                                                     std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows of one of the system's own catalogue statements (a fixed text, names bound), run
// alone outside a transaction: such a text changes nothing and takes nothing, so the read-only
// transaction and the session clean-up of run_read would only add four statements to it. A read
// that leaves the session idle lets the pool take the connection back without its reset.
boost::asio::awaitable<Result<DecodedRows>> run_catalog_read(const PostgresConnection& pg, std::string_view sql,
                                                             std::span<const types::DbValue> params);

// The blocking bodies of run_catalog_read, and of a first-row catalogue read, on a connection
// the caller holds (several catalogue reads in one blocking call:
// db/postgres/catalog_session.hpp). The first-row read keeps only the first row, as run_fetch's
// does. Both run the statement alone in autocommit; each success that leaves the session idle
// marks it clean, each failure clears that mark, so the last read decides as a lease's last call
// does.
Result<DecodedRows> catalog_read_on(PgConn& conn, PgTypeCache* types, std::string_view sql,
                                    std::span<const types::DbValue> params);
Result<DecodedRows> catalog_first_row_on(PgConn& conn, PgTypeCache* types, std::string_view sql,
                                         std::span<const types::DbValue> params);

// The statement in a transaction of its own: read-only and rolled back, or committed. A schema is
// checked (validate_identifier) and put first on the search path for that transaction only. The
// read-only form is run_read's one pipelined round trip on the reactor (with the search path after
// BEGIN; the check function, when the session lacks it, one round trip before), with
// the server's check of what the statement calls in it (db/postgres/read_check.hpp: a refusal is
// QueryNotAllowed and the statement never runs), and leaves the session clean for the pool in
// the same way.
boost::asio::awaitable<Result<DecodedRows>> run_transaction(const PostgresConnection& pg, std::string_view sql,
                                                            std::optional<std::string_view> schema,
                                                            connection_ops::TxMode mode,
                                                            std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows the statement affected.
boost::asio::awaitable<Result<std::uint64_t>> run_execute(const PostgresConnection& pg, std::string_view sql,
                                                          std::span<const types::DbValue> params);

// Every statement in one transaction, committed after the last; the first failure rolls all back.
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const PostgresConnection& pg,
                                                                     std::span<const DmlStatement> batch);

// A statement with a RETURNING clause: its first row; no row is the toolkit's no-rows error.
boost::asio::awaitable<Result<DecodedRows>> run_returning(const PostgresConnection& pg, std::string_view sql,
                                                          std::span<const types::DbValue> params);

// ---- a script's statements on one held connection (db/script_session.hpp); these block

// How the session reads text now: standard_conforming_strings as the server last reported it.
const sql::LexerRules& session_lexer_rules(PgConn& conn);

// Puts `schema` first on the search path for the rest of the session (SET search_path TO
// "schema", public); the pool's reset takes it back. InvalidParameter "Invalid identifier: {}"
// when the name is not one (nothing is sent), else the server's refusal.
Result<void> set_session_search_path(PgConn& conn, std::string_view schema);

// One statement as sent (extended protocol: one statement only), in the transaction the script
// opened or else in autocommit; all rows, decoded.
Result<DecodedRows> run_script_statement(PgConn& conn, const std::string& sql, PgTypeCache* types,
                                         std::optional<types::RowsLayout> as_text = std::nullopt);

}  // namespace vellumdock::db::postgres
