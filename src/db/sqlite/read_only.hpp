#pragma once
// The read-only checks for SQLite statements, made on the text as SQLite lexes it
// (db/read_only_check.hpp tells the refusals they share), and the PRAGMA rule of the read paths.
//
//   sqlite::validate_sqlite_read_only("PRAGMA table_info('t')");      // ok: a listed read
//   sqlite::validate_sqlite_read_only("PRAGMA incremental_vacuum");   // refused: not listed
//   sqlite::validate_read_only_sql("PRAGMA user_version");            // refused: no PRAGMA here
#include <optional>
#include <string>
#include <string_view>

#include "db/types/error.hpp"

struct sqlite3;

namespace vellumdock::db::sqlite {

struct SqliteConnection;

// The shared check (NUL, first word, forbidden words, INTO, one statement) with SQLite's
// lexing; ATTACH, DETACH and VACUUM statements and load_extension() are refused too. No PRAGMA
// passes: the first-word test refuses it.
types::Result<void> validate_read_only_sql(std::string_view sql);

// The check of the read paths. A text whose first word is PRAGMA passes when it only reads:
// the pragma (optionally "schema.") is one of the listed reading pragmas, an "(" follows only
// the name of one that reads with an argument (table_info, table_xinfo, index_list, index_info,
// index_xinfo, foreign_key_list, foreign_key_check, integrity_check, quick_check, table_list),
// and no "=" stands in the code. An "=" or another "(" is InvalidParameter "PRAGMA assignments
// are not permitted in read-only context"; an unlisted pragma (incremental_vacuum, optimize,
// wal_checkpoint, shrink_memory, ...) InvalidParameter "PRAGMA {name} is not permitted in
// read-only context". Every other text goes to validate_read_only_sql.
types::Result<void> validate_sqlite_read_only(std::string_view sql);

// What query_only inside a transaction does not stop: a NUL, the PRAGMA rule above for a PRAGMA,
// and the ATTACH / DETACH / VACUUM statements and load_extension() of validate_read_only_sql.
types::Result<void> validate_in_read_only_tx(std::string_view sql);

// The engine's guard of a read, set on one connection while the read is prepared and stepped
// (scoped: the write paths and the catalogue readers' other statements on the same connection
// see no authorizer). It lets through what SQLite resolves as reads only: SELECT and the tables
// and columns read (views and virtual tables included), recursive common table expressions, the
// harmless built-in functions by the name SQLite resolved, and the reading pragmas of
// validate_sqlite_read_only (an argument only where that takes one). Everything else is denied at
// prepare time: writes (through views and triggers too), schema changes, ATTACH, transactions,
// savepoints, fts3_tokenizer, load_extension and the rest.
//
//   ReadAuthorizer guard(conn.raw());
//   auto rows = ...prepare and step...;
//   if (!rows) return std::unexpected(guard.refused_or(std::move(rows.error())));
//
// refused_or gives QueryNotAllowed for the first denial ("{name}() is not allowed on a read path",
// "PRAGMA {name} is not allowed on a read path", "INSERT into {table} is not allowed on a read
// path", ...), else the error unchanged. Blocks nothing; not shared between threads.
class ReadAuthorizer {
 public:
  explicit ReadAuthorizer(sqlite3* db);
  ~ReadAuthorizer();
  ReadAuthorizer(const ReadAuthorizer&) = delete;
  ReadAuthorizer& operator=(const ReadAuthorizer&) = delete;

  types::AppError refused_or(types::AppError error) const;

 private:
  sqlite3* db_;
  std::optional<std::string> refusal_;
};

inline types::Result<void> check_read_path(const SqliteConnection&, std::string_view sql) {
  return validate_sqlite_read_only(sql);
}
inline types::Result<void> check_read_only_tx(const SqliteConnection&, std::string_view sql) {
  return validate_in_read_only_tx(sql);
}

}  // namespace vellumdock::db::sqlite
