// SQL literals read back by the test PostgreSQL.
#include <libpq-fe.h>

#include "db/types/literal_cases.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::types::testing {
namespace {

using schema::DatabaseEngine;

// Runs SELECTs built from the shared cases' PostgreSQL literals on a live server and compares the
// text of the single cell. Each test opens conn_ itself and must pass the status check before it
// calls select, which works on that connection.
class PgLiteral : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after a failed assertion too; PQconnectdb gives back an object to finish even when
    // connecting failed.
    if (conn_) PQfinish(conn_);
  }
  // The single cell of `sql`, absent for NULL.
  std::optional<std::string> select(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
    std::optional<std::string> out;
    // A failed query also ends as an absent value, but the expectation above has already recorded
    // the failure.
    if (PQresultStatus(res) == PGRES_TUPLES_OK && !PQgetisnull(res, 0, 0)) {
      out.emplace(PQgetvalue(res, 0, 0), static_cast<std::size_t>(PQgetlength(res, 0, 0)));
    }
    PQclear(res);
    return out;
  }
  PGconn* conn_ = nullptr;
};

TEST_F(PgLiteral, SelectGivesTheValueBack) {
  VD_REQUIRE_SETTING(url, "VELLUMDOCK_TEST_PG_URL");
  conn_ = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  PQsetClientEncoding(conn_, "UTF8");
  for (const auto& c : literal_cases()) {
    const std::string literal = c.value.to_sql_literal(DatabaseEngine::Postgres);
    SCOPED_TRACE(c.name + ": " + literal);
    EXPECT_EQ(select("SELECT " + literal), c.postgres);
  }
}

TEST_F(PgLiteral, NonFiniteFloatLiteralsReadAsFloats) {
  VD_REQUIRE_SETTING(url, "VELLUMDOCK_TEST_PG_URL");
  conn_ = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  for (const auto& c : float_cast_cases()) {
    const std::string literal = c.value.to_sql_literal(DatabaseEngine::Postgres);
    SCOPED_TRACE(literal);
    // The cast makes the server read the literal as a double and answer in its own float spelling.
    EXPECT_EQ(select("SELECT CAST(" + literal + " AS double precision)"), c.postgres);
  }
}

}  // namespace
}  // namespace vellumdock::db::types::testing
