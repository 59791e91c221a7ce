// Ad-hoc SQL on PostgreSQL through the query engine: the assistant's read-only runs (row cap,
// refusals, texts that try to write anyway, a caller that gives up mid-statement), the write
// path, and the SQL editor's script session on one held connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "db/query_engine/execute_support.hpp"
#include "db/query_engine/page_support.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::test {
namespace {

using types::SqlLogCategory;

class PgExecute : public ExecuteTest<ScratchDatabase> {
 protected:
  void SetUp() override {
    create("vd_execute",
           {"CREATE TABLE t (id int PRIMARY KEY, v text)", "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
            "CREATE TABLE big (id int PRIMARY KEY, credit_limit int)",
            "INSERT INTO big SELECT g, g FROM generate_series(1, 12000) g", "CREATE SEQUENCE s",
            "CREATE FUNCTION writes() RETURNS int LANGUAGE sql AS $$ INSERT INTO t VALUES (99, 'w') RETURNING 1 $$",
            "CREATE SCHEMA sales", "CREATE TABLE sales.items (name text)", "INSERT INTO sales.items VALUES ('sold')",
            "CREATE TABLE items (name text)", "INSERT INTO items VALUES ('public')"});
    open_mcp();
  }
};

TEST_F(PgExecute, ReadonlyCapsRowsUnlessTheStatementLimitsItself) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::string_view sql;
    std::size_t rows;
  };
  const Case cases[] = {
      {std::nullopt, "SELECT * FROM big", 1000},
      {25, "SELECT * FROM big", 25},
      {50000, "SELECT * FROM big", 10000},
      {0, "SELECT * FROM big", 0},
      {std::nullopt, "select * from big limit 5;", 5},
      {std::nullopt, "SELECT * FROM big -- all", 1000},
      {std::nullopt, "SELECT credit_limit FROM big", 1000},
      {std::nullopt, "SELECT * FROM (SELECT * FROM big LIMIT 5000) s", 1000},
      {std::nullopt, "SELECT 1; ", 1},
      {std::nullopt, "SHOW search_path", 1},
      {std::nullopt, "/* /* nested */ DELETE FROM t */ SELECT 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    auto r = readonly(c.sql, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->rows.size(), c.rows);
    if (c.rows == 0) {
      EXPECT_TRUE(r->columns.empty());
    }
  }
  auto own = readonly("select * from big limit 5;");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->sql, "select * from big limit 5");
  statements();
  auto capped = readonly("SELECT * FROM big -- all");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->sql, "SELECT * FROM big -- all\nLIMIT 1000");
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sql, *capped->sql);
  EXPECT_EQ(seen[0].category, SqlLogCategory::Mcp);
  EXPECT_EQ(seen[0].row_count, 1000);

  auto negative = readonly("SELECT * FROM big", -5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), AppError::Kind::InvalidParameter);
  EXPECT_TRUE(statements().empty());
}

// What a hostile caller tries: each text is refused before it runs (nothing reported) or fails
// at the server; no row changes either way.
TEST_F(PgExecute, ReadonlyRefusesOrFailsEveryWrite) {
  struct Case {
    std::string_view sql;
    std::string_view message;  // the answer's user message
    bool reported;             // reached the connection (and its hooks)
  };
  const Case cases[] = {
      {"DELETE FROM t", "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed", false},
      {"SELECT 1 FROM t; DROP TABLE t", "Query not allowed: DROP statements are not allowed", false},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "Query not allowed: DELETE statements are not allowed",
       false},
      {"SELECT * INTO copied FROM t", "Query not allowed: SELECT INTO statements are not allowed", false},
      {"SELECT 1 LIMIT 1; COMMIT; DO $$BEGIN DELETE FROM t; END$$", "", false},
      {"SELECT 1 -- x\rDELETE FROM t", "", false},
      {"SELECT E'\\''; DELETE FROM t; SELECT ''", "", false},
      {"EXPLAIN ANALYZE DELETE FROM t", "Query not allowed: DELETE statements are not allowed", false},
      {"SELECT pg_advisory_lock(1)", "", false},
      // refused by the server's check of what the text calls
      {"SELECT writes()", "Query not allowed: writes() is not allowed on a read path", true},
      {"SELECT nextval('s')", "Query not allowed: nextval() is not allowed on a read path", true},
      {"SELECT * FROM t FOR SHARE", "cannot execute SELECT FOR SHARE in a read-only transaction", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    statements();
    auto r = readonly(c.sql);
    ASSERT_FALSE(r.has_value()) << r->rows.size();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().user_message(), c.message);
    }
    if (!c.reported) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::QueryNotAllowed);
    }
    EXPECT_EQ(statements().size(), c.reported ? 1u : 0u);
  }
  EXPECT_EQ(count("t"), 3);
  EXPECT_EQ(count("big"), 12000);
}

TEST_F(PgExecute, ReadonlySchemaComesFirstOnlyForThatCall) {
  auto sales = readonly("SELECT name FROM items", std::nullopt, "sales");
  ASSERT_TRUE(sales) << sales.error().display();
  EXPECT_EQ(sales->rows.row(0)["name"], "sold");
  auto plain = readonly("SELECT name FROM items");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rows.row(0)["name"], "public");
  auto bad = readonly("SELECT 1", std::nullopt, "my-schema");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid parameter: Invalid identifier: my-schema");
}

// A caller that stops waiting mid-statement leaves no transaction behind: every later statement
// on the pool can write, and no session of the database stays idle in a transaction.
TEST_F(PgExecute, ReadonlyCallerGivingUpLeavesNoTransactionOpen) {
  for (int i = 0; i < 3; ++i) {
    auto raced = run(runtime::with_timeout(std::chrono::milliseconds(200),
                                           query_engine::QueryEngine::execute_readonly(
                                               *mcp, "SELECT count(*) FROM generate_series(1, 500000000)", std::nullopt, std::nullopt)));
    EXPECT_FALSE(raced.has_value());
  }
  for (int i = 0; i < 8; ++i) {
    auto w = run(query_engine::QueryEngine::execute_any(*conn, "INSERT INTO t VALUES (" + std::to_string(10 + i) + ", 'x')",
                                                        std::nullopt));
    ASSERT_TRUE(w.has_value()) << w.error().display();
  }
  EXPECT_EQ(count("t"), 11);
  // The last abandoned call may still be settling (cancelled, read off, then rolled back by its
  // reset) while the inserts run on their own pool: a transaction left behind stays open, one
  // being settled ends within the cancel's time.
  const auto open_transactions = [&] {
    auto open = run(admin->fetch_all_with_params(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + name + "' AND state LIKE 'idle in transaction%'", {}));
    EXPECT_TRUE(open);
    return open ? std::get<types::DbValue::Int>(open->rows[0][0].value).value : -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto open = open_transactions();
  while (open != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = open_transactions();
  }
  EXPECT_EQ(open, 0);
}

// A script whose caller gives up mid-statement, inside a transaction it opened: the statement is
// cancelled and the transaction rolled back before the connection serves anyone else.
TEST_F(PgExecute, ScriptCallerGivingUpRollsBackItsTransaction) {
  {
    auto session = run(ScriptSession::open(conn->with_category(SqlLogCategory::UserQuery), std::nullopt));
    ASSERT_TRUE(run(query_engine::QueryEngine::execute_in_session(session, "BEGIN")));
    ASSERT_TRUE(run(query_engine::QueryEngine::execute_in_session(session, "DELETE FROM t")));
    auto raced = run(runtime::with_timeout(std::chrono::milliseconds(200),
                                           query_engine::QueryEngine::execute_in_session(session, "SELECT pg_sleep(5)")));
    EXPECT_FALSE(raced.has_value());
  }
  for (int i = 0; i < 8; ++i) {
    auto w = run(query_engine::QueryEngine::execute_any(*conn, "UPDATE t SET v = 'u' WHERE id = 2", std::nullopt));
    ASSERT_TRUE(w.has_value()) << w.error().display();
  }
  EXPECT_EQ(count("t"), 3);
  auto open = run(admin->fetch_all_with_params(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + name + "' AND state LIKE 'idle in transaction%'", {}));
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<types::DbValue::Int>(open->rows[0][0].value).value, 0);
}

TEST_F(PgExecute, ExecuteAnyCommitsOneStatement) {
  auto r = run(query_engine::QueryEngine::execute_any(*conn, "UPDATE t SET v = 'z' WHERE id = 1;;", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->sql, "UPDATE t SET v = 'z' WHERE id = 1");
  EXPECT_TRUE(r->columns.empty());
  auto in_sales = run(query_engine::QueryEngine::execute_any(*conn, "INSERT INTO items VALUES ('more')", "sales"));
  ASSERT_TRUE(in_sales);
  EXPECT_EQ(count("sales.items"), 2);
  auto two = run(query_engine::QueryEngine::execute_any(*conn, "SELECT 1; DELETE FROM t", std::nullopt));
  EXPECT_FALSE(two);
  EXPECT_EQ(count("t"), 3);
}

// The script session: transaction control typed by the user works, statements that cannot run
// in a transaction run, and what the script leaves behind is undone before the next one.
TEST_F(PgExecute, ScriptSessionRunsEachStatementAsWritten) {
  const auto script = [&](std::optional<std::string> schema, std::vector<std::string> texts) {
    auto session = run(ScriptSession::open(conn->with_category(SqlLogCategory::UserQuery), schema));
    std::vector<Result<types::QueryResult>> out;
    for (const auto& t : texts) out.push_back(run(query_engine::QueryEngine::execute_in_session(session, t)));
    run(session.close());
    return out;
  };
  auto rolled = script(std::nullopt, {"BEGIN", "UPDATE t SET v = 'gone' WHERE id = 1", "ROLLBACK"});
  for (const auto& r : rolled) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  auto v = run(conn->fetch_all_with_params("SELECT v FROM t WHERE id = 1", {}));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<types::DbValue::Text>(v->rows[0][0].value).value, "a");

  auto outside = script(std::nullopt, {"VACUUM t", "CREATE INDEX CONCURRENTLY t_v ON t (v)",
                                       "CREATE DATABASE " + name + "_made", "DROP DATABASE " + name + "_made"});
  for (const auto& r : outside) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }

  auto left_open = script(std::nullopt, {"BEGIN", "DELETE FROM t"});
  for (const auto& r : left_open) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_EQ(count("t"), 3);

  // the schema holds for the whole script, and not for the next one on the same pool
  auto in_sales = script("sales", {"SELECT name FROM items", "SET search_path TO public", "SELECT name FROM items"});
  ASSERT_TRUE(in_sales[0] && in_sales[2]);
  EXPECT_EQ(in_sales[0]->rows.row(0)["name"], "sold");
  EXPECT_EQ(in_sales[2]->rows.row(0)["name"], "public");
  for (int i = 0; i < 6; ++i) {
    auto after = script(std::nullopt, {"SELECT name FROM items"});
    ASSERT_TRUE(after[0]);
    EXPECT_EQ(after[0]->rows.row(0)["name"], "public");
  }

  statements();
  auto refused = script("my-schema", {"SELECT 1", "SELECT 2"});
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid parameter: Invalid identifier: my-schema");
  }
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 2u);  // each told to the hooks, none sent
  EXPECT_EQ(seen[0].category, SqlLogCategory::UserQuery);
}

// Rows written as text while they are read give the bytes their cells give, for every kind the
// decoder reads, on the three paths.
TEST_F(PgExecute, WrittenRowsWriteTheirCells) {
  const std::string_view texts[] = {
      "SELECT * FROM big ORDER BY id",
      "SELECT id AS a, v AS a, NULL::int AS n FROM t ORDER BY id",
      "SELECT * FROM t WHERE false",
      "SELECT 1.50::numeric(10,2) AS d, 12345678901234567890.000000000000000001::numeric AS wide, "
      "E'q\"b\\\\s\\nl\\u00e9' AS s, '2024-02-29 12:30:05.12+05:30'::timestamptz AS tz, "
      "'2024-02-29 12:30:05'::timestamp AS ts, '2024-02-29'::date AS day, '12:00:01.5'::time AS tm, "
      "'12:00+05:30'::timetz AS ttz, '1 day 02:00'::interval AS iv, "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, '{\"b\": [1, 2.5, null], \"a\": \"\\u00e9\"}'::jsonb AS j, "
      "'[1, 2]'::json AS jt, ARRAY[1, NULL, 3]::int4[] AS arr, ARRAY['a\"', NULL]::text[] AS tarr, "
      "1e300::float8 AS f, 'NaN'::float8 AS nan, 2.5::float4 AS r, true AS b, '\\xdeadbeef'::bytea AS bin, "
      "point(1, 2) AS p, 9223372036854775807::int8 AS i8, NULL::jsonb AS nj",
      "SELECT repeat('\u00e9', 5000) AS long, g AS n FROM generate_series(1, 40) g",
  };
  expect_written_rows_write_their_cells(texts);

  // A type the pool has not met yet needs its catalogue name, which cannot be asked for while
  // rows arrive: the first run that meets it writes its rows once the statement has ended.
  ASSERT_TRUE(run(conn->execute_any("CREATE TYPE fresh AS ENUM ('a', 'b')", std::nullopt)));
  const std::string_view fresh = "SELECT 'b'::fresh AS f, ARRAY['a'::fresh] AS fs, g FROM generate_series(1, 3) g";
  auto first = readonly_as(fresh, types::RowsLayout{codec::Style::Compact, 0});
  ASSERT_TRUE(first) << first.error().display();
  auto cells = readonly_as(fresh, std::nullopt);
  ASSERT_TRUE(cells) << cells.error().display();
  first->query_time_ms = cells->query_time_ms = 0;
  EXPECT_EQ(codec::to_json(*first), codec::to_json(*cells));
  EXPECT_EQ(codec::to_json(first->columns[0]), R"({"name":"f","data_type":"fresh","column_kind":"unknown"})");
  EXPECT_EQ(first->rows.row(2), nlohmann::ordered_json::parse(R"({"f":"b","fs":["a"],"g":3})"));
}

// A read's cells are the same whether they were decoded where they were read (a small result of
// known types), in the pool's lane (a large one), or after a catalogue look-up of a type the pool
// had not met; the write path, which decodes in the lane, is the measure.
TEST_F(PgExecute, ReadCellsAreTheSameWhereverTheyAreDecoded) {
  ASSERT_TRUE(run(conn->execute_any("CREATE TYPE unmet AS ENUM ('x', 'y')", std::nullopt)));
  const std::string_view texts[] = {
      "SELECT id, credit_limit, id::text AS t FROM big ORDER BY id LIMIT 10",
      "SELECT id, credit_limit, id::text AS t FROM big ORDER BY id LIMIT 5000",
      "SELECT 'y'::unmet AS u, ARRAY['x'::unmet] AS us, g FROM generate_series(1, 3) g LIMIT 3",
  };
  for (const auto sql : texts) {
    SCOPED_TRACE(std::string(sql));
    auto read = readonly_as(sql, std::nullopt);
    ASSERT_TRUE(read) << read.error().display();
    auto written = any_as(sql, std::nullopt);
    ASSERT_TRUE(written) << written.error().display();
    read->query_time_ms = written->query_time_ms = 0;
    EXPECT_EQ(codec::to_json(*read), codec::to_json(*written));
    if (sql == texts[2]) {
      EXPECT_EQ(codec::to_json(read->columns[0]), R"({"name":"u","data_type":"unmet","column_kind":"unknown"})");
    }
  }
}

// A statement that fails after some of its rows were written as text fails as it does with cells,
// and leaves its connection usable.
TEST_F(PgExecute, WrittenRowsOfAFailingStatementGiveItsError) {
  // fails at row 500: inside the read path's default cap of 1,000 rows
  const std::string_view sql = "SELECT 1 / (500 - g) AS q FROM generate_series(1, 10000) g";
  const types::RowsLayout layout{codec::Style::Compact, 0};
  using Run = std::function<Result<types::QueryResult>(std::string_view, std::optional<types::RowsLayout>)>;
  const std::pair<std::string_view, Run> paths[] = {
      {"read-only", [this](auto text, auto as) { return readonly_as(text, as); }},
      {"write path", [this](auto text, auto as) { return any_as(text, as); }},
      {"script session", [this](auto text, auto as) { return session_as(text, as); }},
  };
  for (const auto& [path, run_on] : paths) {
    SCOPED_TRACE(std::string(path));
    auto cells = run_on(sql, std::nullopt);
    auto text = run_on(sql, layout);
    ASSERT_FALSE(cells.has_value());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), cells.error().display());
    EXPECT_NE(text.error().display().find("division by zero"), std::string::npos) << text.error().display();
    auto after = run_on("SELECT count(*) AS n FROM t", layout);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->rows.row(0), nlohmann::ordered_json::parse(R"({"n":3})"));
  }
}

}  // namespace
}  // namespace vellumdock::db::test
