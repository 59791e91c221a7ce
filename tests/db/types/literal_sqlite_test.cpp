// SQL literals read back by SQLite.
#include <sqlite3.h>

#include "db/types/literal_cases.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::types::testing {
namespace {

using schema::DatabaseEngine;

// Reads the SQLite literal of each shared case back through an in-memory database and compares the
// cell's text with the case's sqlite value. A statement is finalized before the next one is
// prepared.
TEST(SqliteLiteral, SelectGivesTheValueBack) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const auto& c : literal_cases()) {
    const std::string sql = "SELECT " + c.value.to_sql_literal(DatabaseEngine::Sqlite);
    SCOPED_TRACE(c.name + ": " + sql);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::optional<std::string> got;
    // The type is asked first, since column_text may convert the cell and the type is undefined
    // afterwards.
    if (sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // The byte count must follow column_text, because it counts the converted text.
      got.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    EXPECT_EQ(got, c.sqlite);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace vellumdock::db::types::testing
