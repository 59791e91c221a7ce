// The lexer and the read checks against MariaDB's own parser: a prepared statement takes a text
// exactly when it holds one statement; executable comments are code exactly where the server
// runs them; no call the strict read check allows reaches a stored function.
#include <mysql.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/mysql/read_only.hpp"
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

namespace vellumdock::db::test {
namespace {

// One query's first row as "a|b" on a raw connection, or "error: <text>".
std::string answer(MyConn& conn, const std::string& sql) {
  if (mysql_real_query(conn.raw(), sql.data(), sql.size()) != 0) return std::string("error: ") + mysql_error(conn.raw());
  MYSQL_RES* res = mysql_store_result(conn.raw());
  if (res == nullptr) return "";
  std::string out;
  if (MYSQL_ROW row = mysql_fetch_row(res)) {
    for (unsigned i = 0; i < mysql_num_fields(res); ++i) out += (i ? "|" : "") + std::string(row[i] ? row[i] : "NULL");
  }
  mysql_free_result(res);
  return out;
}

class MariadbAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", schema::DatabaseEngine::Mysql);
    auto opened = runtime::block_on(rt, mysql::MysqlConnection::open_pool(p, {}));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    pool.emplace(std::move(*opened));
    auto leased = runtime::block_on(rt, pool->acquire());
    ASSERT_TRUE(leased.has_value());
    lease.emplace(std::move(*leased));
  }
  void TearDown() override {
    if (lease) runtime::block_on(rt, lease->release());
    if (pool) runtime::block_on(rt, pool->close());
  }
  template <class F>
  auto on_conn(F f) {
    return runtime::block_on(rt, lease->run(std::move(f)));
  }
  runtime::Runtime rt;
  std::optional<pool::Pool<MyConn>> pool;
  std::optional<pool::Lease<MyConn>> lease;
};

// The lexer, given the server's version, tells code from comment as the server does: `SELECT 1`
// and a comment holding ", 2" answer two columns exactly when the lexer reads the ", 2" as code.
TEST_F(MariadbAgreement, ExecutableCommentsAsTheServerReadsThem) {
  const auto version = on_conn([](MyConn& c) { return static_cast<std::uint32_t>(mysql_get_server_version(c.raw())); });
  const std::string v = std::to_string(version), next = std::to_string(version + 1);
  const std::string comments[] = {
      "/*! , 2 */", "/*M! , 2 */", "/*m! , 2 */", "/*m!50000 , 2 */", "/*!50000 , 2 */", "/*!50699 , 2 */",
      "/*!50700 , 2 */", "/*!99999 , 2 */", "/*!100000 , 2 */", "/*!" + v + " , 2 */", "/*!" + next + " , 2 */",
      "/*!999999 , 2 */", "/*M!50700 , 2 */", "/*M!99999 , 2 */", "/*M!" + v + " , 2 */", "/*M!" + next + " , 2 */",
      "/*M!999999 , 2 */", "/*!99999 /* a */ , 2 */", "/*!50700 /*! , 2 */ , 3 */ , 4", "/*!12345a , 2 */", "/*!*/ , 2",
      "/*!99999*/ , 2", "/*! , '*/' */", "/* , 2 */",
  };
  const auto rules = mysql::lexer_rules_for(false, false, version);
  for (const auto& comment : comments) {
    const std::string sql = "SELECT 1 " + comment;
    SCOPED_TRACE(sql);
    std::size_t predicted = 1;
    sql::Lexer lex(rules, sql);
    while (auto token = lex.next()) {
      if (token->is_code() && token->text == ",") ++predicted;
    }
    const auto columns = on_conn([&sql](MyConn& c) -> std::size_t {
      if (mysql_real_query(c.raw(), sql.data(), sql.size()) != 0) return 0;
      MYSQL_RES* res = mysql_store_result(c.raw());
      const std::size_t n = res ? mysql_num_fields(res) : 0;
      if (res) mysql_free_result(res);
      return n;
    });
    EXPECT_EQ(columns, predicted);
  }
}

// Every name the strict read check lets a read call is the server's own: with a stored function of
// that name (answering 42) in the current database, a call as the check lets it through never
// reaches it, with no argument or one.
TEST_F(MariadbAgreement, NoCallTheReadCheckAllowsReachesAStoredFunction) {
  const std::string db = "vd_strict_probe_" + std::to_string(::getpid());
  ASSERT_EQ(on_conn([&](MyConn& c) { return answer(c, "DROP DATABASE IF EXISTS " + db); }), "");
  ASSERT_EQ(on_conn([&](MyConn& c) { return answer(c, "CREATE DATABASE " + db); }), "");
  ASSERT_EQ(on_conn([&](MyConn& c) { return answer(c, "USE " + db); }), "");
  std::vector<std::pair<std::string, bool>> names;  // the name, and whether a blank may follow it
  for (auto name : mysql::harmless_builtins()) names.emplace_back(std::string(name), false);
  for (auto name : mysql::words_before_paren()) names.emplace_back(std::string(name), true);
  for (const auto& [name, blank] : names) {
    const std::string made = on_conn([&, n = name](MyConn& c) {
      return answer(c, "CREATE FUNCTION `" + n + "`() RETURNS INT NO SQL RETURN 42");
    });
    EXPECT_EQ(made, "") << name;
  }
  for (const auto& [name, blank] : names) {
    std::vector<std::string> calls = {name + "()", name + "(1)", "{fn " + name + "()}"};
    if (blank) calls.insert(calls.end(), {name + " ()", name + " (1)", name + "/**/()"});
    for (const auto& call : calls) {
      const std::string sql = "SELECT " + call;
      const std::string got = on_conn([&sql](MyConn& c) { return answer(c, sql); });
      EXPECT_NE(got, "42") << sql;
      EXPECT_EQ(got.find("FUNCTION " + db), std::string::npos) << sql << ": " << got;
      // and the check agrees that such a text is no call of a stored function
      const auto checked = mysql::validate_read_only_sql(sql);
      if (!checked) {
        EXPECT_EQ(checked.error().display().find("is not allowed on a read path: no blank"), std::string::npos) << sql;
      }
    }
  }
  // the probe: a name that is no built-in reaches the stored function, and the check refuses it
  ASSERT_EQ(on_conn([&](MyConn& c) { return answer(c, "CREATE FUNCTION `now`() RETURNS INT NO SQL RETURN 42"); }),
            "error: FUNCTION now already exists");
  EXPECT_EQ(on_conn([](MyConn& c) { return answer(c, "SELECT now ()"); }), "42");
  EXPECT_FALSE(mysql::validate_read_only_sql("SELECT now ()").has_value());
  EXPECT_EQ(on_conn([](MyConn& c) { return answer(c, "SELECT `now`()"); }), "42");
  EXPECT_FALSE(mysql::validate_read_only_sql("SELECT `now`()").has_value());
  (void)on_conn([&](MyConn& c) { return answer(c, "DROP DATABASE " + db); });
}

}  // namespace
}  // namespace vellumdock::db::test
