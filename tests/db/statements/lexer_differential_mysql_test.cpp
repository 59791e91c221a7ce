// The lexer's statement count against MariaDB's own parser: a prepared statement takes a text
// exactly when it holds one statement.
#include <mysql.h>

#include <gtest/gtest.h>

#include <string>

#include "db/mysql/lexer_rules.hpp"
#include "db/sql_lexer.hpp"
#include "db/pool/engine_support.hpp"
#include "db/statements/differential_support.hpp"

namespace vellumdock::db::test {
namespace {

using mysql::MyConn;

constexpr std::string_view values[] = {
    "1", "'a;b'", "'it''s; -- x'", "'a\\';b'", "\"a;b\"", "\"a\\\";b\"", "1 AS `x;y`", "2 AS `a``; b`",
    "'/* ; */'", "'--;'", "'#;'", "1 --1", "3 -- ;\n", "4 # ;\n", "5 /* ; */", "/*! 6 */", "/*!50000 7 */",
    "/*M!100000 8 */", "X'1F'", "_utf8mb4'x;'", "N'a;b'", "9 --\t;\n", "10/*;*/"};
constexpr std::string_view comments[] = {"-- c ;\n", "--\t;\n", "# c ;\n", "#;\r\n", "/* ; */",
                                         "/*;*/", "/* -- ; */", "/* # ; */", "-- ;\r\n"};
constexpr std::string_view separators[] = {";", "; -- c\n", ";/* ; */", " ;\n", " /*! ; */ ", "# x\n;"};
constexpr std::string_view tails[] = {"", ";", "; -- end", " /* end ; */", " -- ;", " # ;", ";\n"};

// True when the server prepares `sql` as one statement.
bool accepted(MyConn& conn, const std::string& sql, std::string& error) {
  MYSQL_STMT* stmt = mysql_stmt_init(conn.raw());
  const bool ok = mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0;
  if (!ok) error = mysql_stmt_error(stmt);
  mysql_stmt_close(stmt);
  return ok;
}

TEST(LexerDifferential, MariadbAgreesOnOneStatement) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", schema::DatabaseEngine::Mysql);
  runtime::Runtime rt;
  auto pool = runtime::block_on(rt, mysql::MysqlConnection::open_pool(p, {}));
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  auto lease = runtime::block_on(rt, pool->acquire());
  ASSERT_TRUE(lease.has_value());
  const Fragments fragments{values, comments, separators, tails};
  expect_engine_agrees(
      mysql::lexer_rules(), fragments,
      [&](const std::string& sql, std::string& error) {
        return runtime::block_on(rt, lease->run([&sql, &error](MyConn& c) { return accepted(c, sql, error); }));
      });
  runtime::block_on(rt, lease->release());
  runtime::block_on(rt, pool->close());
}

}  // namespace
}  // namespace vellumdock::db::test
