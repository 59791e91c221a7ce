// The lexer's statement count against PostgreSQL's own parser: the extended protocol (a
// prepared statement) takes a text exactly when it holds one statement.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <string>

#include "db/postgres/lexer_rules.hpp"
#include "db/sql_lexer.hpp"
#include "db/pool/engine_support.hpp"
#include "db/statements/differential_support.hpp"

namespace vellumdock::db::test {
namespace {

using postgres::PgConn;

// Each entry is one select item whose semicolons sit inside a literal, a quoted name or a comment,
// so none of them ends a statement. `$t$ ; $$ ; $t$` and `$a$ $A$ ; $a$` hold only if nothing but
// the exact opening tag closes a dollar quote, and the last entry only if comments nest.
constexpr std::string_view values[] = {
    "1", "'a;b'", "'it''s; -- x'", "E'a\\';b'", "e'\\\\'", "$$;$$", "$t$ ; $$ ; $t$", "$a$ $A$ ; $a$",
    "U&'d;\\0061'", "B'101'", "X'1F'", "1 AS \"x;y\"", "2 AS \"a\"\"; b\"", "'/* ; */'", "'--;'", "1.5e3",
    "(ARRAY[1,2])[1]", "3 -- ;\n", "4/**/", "5 /* a /* ; */ b */"};
// A line comment brings its own line end, as it would otherwise swallow the item after it. A lone
// \r ends one too.
constexpr std::string_view comments[] = {"-- c ;\n", "-- c ;\r", "--;\r\n", "/* ; */", "/* a /* ; */ b */",
                                         "/*;*/", "/**/", "-- /*\n", "/* -- ; */"};
// `;;` encloses an empty statement, which neither the server nor the expected count includes.
constexpr std::string_view separators[] = {";", "; -- c\r", ";/* ; */", " ;\n", ";;"};
constexpr std::string_view tails[] = {"", ";", "; -- end", " /* end ; */", "-- ;", ";\r\n;", " -- x\r"};

// True when the server parses `sql` as one prepared statement.
bool accepted(PgConn& conn, const std::string& sql, std::string& error) {
  // The empty name is the unnamed statement, which the next prepare replaces, so nothing piles up
  // over the run. Preparing does not execute the text.
  postgres::PgResult r(PQprepare(conn.raw(), "", sql.c_str(), 0, nullptr));
  const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  if (!ok) error = PQresultErrorMessage(r.get());
  return ok;
}

TEST(LexerDifferential, PostgresAgreesOnOneStatement) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", schema::DatabaseEngine::Postgres);
  runtime::Runtime rt;
  auto pool = runtime::block_on(rt, postgres::PostgresConnection::open_pool(p, {}));
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  auto lease = runtime::block_on(rt, pool->acquire());
  ASSERT_TRUE(lease.has_value());
  const Fragments fragments{values, comments, separators, tails};
  expect_engine_agrees(
      postgres::lexer_rules(), fragments,
      [&](const std::string& sql, std::string& error) {
        return runtime::block_on(rt, lease->run([&sql, &error](PgConn& c) { return accepted(c, sql, error); }));
      },
      [](const std::string& sql, const std::string& error) {
        // A syntax error would look like a correct refusal too, so the reason is checked.
        EXPECT_NE(error.find("cannot insert multiple commands"), std::string::npos) << sql << "\n" << error;
      });
  runtime::block_on(rt, lease->release());
  runtime::block_on(rt, pool->close());
}

}  // namespace
}  // namespace vellumdock::db::test
