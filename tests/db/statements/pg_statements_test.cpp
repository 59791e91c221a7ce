// The statement operations of DatabaseConnection on PostgreSQL, against the test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/postgres/decode_rows.hpp"
#include "db/statements/statements_support.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;
using types::ColumnKind;

// Besides the shared handle the fixture keeps the connection parameters, so that a test can open a
// second pool of one session and look at what a statement leaves behind in it.
class PgStatements : public StatementsTest {
 protected:
  // Parameters are numbered from the statement's start, so marker(2) gives `$2`.
  std::string marker(int n) const override { return "$" + std::to_string(n); }
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
    // The parameters are copied into the member because single_connection() needs them after SetUp
    // has returned.
    params = p;
    auto driver = open_driver(rt, params);
    ASSERT_TRUE(driver.has_value()) << driver.error().display();
    start(std::move(*driver), "CREATE TABLE t (id int PRIMARY KEY, n int)");
  }
  // A handle on a pool of one connection, so that consecutive statements share it.
  DatabaseConnection single_connection() {
    // With a limit of one, each call gets the same server session, so a lock, setting or search
    // path left by one statement shows up in the next.
    pool::PoolOptions options;
    options.max_connections = 1;
    auto pool = run(postgres::PostgresConnection::open_pool(params, options));
    // This cannot be an ASSERT, which returns without a value and so works only in a void
    // function.
    EXPECT_TRUE(pool.has_value());
    return DatabaseConnection(
        postgres::PostgresConnection{std::move(*pool), nullptr, std::make_shared<postgres::PgTypeCache>()}, "one",
        nullptr);
  }
  types::ConnectParams params;
};

TEST_F(PgStatements, SecondStatementIsRefusedAndNeverRuns) {
  // Two wordings are handed over: the server's own, and the "Query not allowed" form this program
  // uses when it refuses a text itself.
  second_statement_never_runs(*this, *conn, "cannot insert multiple commands into a prepared statement",
                              "Query not allowed: only one statement can be run per call");
}

TEST_F(PgStatements, ReadOnlyTransactionIsEnforced) {
  // The extra statement begins with WITH, as a read may, but its CTE deletes rows. A check of the
  // first word alone would let it through.
  read_only_transaction_is_enforced(*this, *conn, {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"});
  // a statement that is no query is planned before its transaction refuses it (and planning runs
  // immutable functions): refused before it is sent
  auto refused = run(conn->execute_in_readonly_tx("DELETE FROM t WHERE id = abs(-1)", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed");
  EXPECT_EQ(count_rows(), 6);  // the three the shared part wrote, none deleted
}

TEST_F(PgStatements, RefusedTextNeverRunsButIsReported) { refused_text_is_reported(*this, *conn); }

TEST_F(PgStatements, SingleRowReadsAndNamedRows) { single_row_reads(*this, *conn); }

TEST_F(PgStatements, BatchesAndRowCounts) { batches_and_counts(*this, *conn); }

TEST_F(PgStatements, ErrorAfterTheFirstRowFailsFetchOptional) {
  // The first row is fine, 10 / (2 - 1) = 10, and the second divides by zero. One row is all the
  // caller gets, but the result must be read to its end before success is reported, or this error
  // would be lost.
  auto r = run(conn->fetch_optional_with_params("SELECT 10 / (2 - id) FROM t ORDER BY id", {}));
  ASSERT_FALSE(r.has_value()) << "the statement failed at its second row";
  EXPECT_EQ(r.error().get_if<AppError::Database>()->error.server_message, "division by zero");
  // A failed call reports no row count, not even for the row that did arrive.
  EXPECT_FALSE(reports().at(0).row_count.has_value());
}

TEST_F(PgStatements, SearchPathHoldsForTheTransactionOnly) {
  // The query after the transaction must run in the same session, or a search path that outlived
  // it would go unseen.
  auto one = single_connection();
  // The process id keeps two runs against one server from using the same schema name.
  const std::string schema = "vd_stmt_" + std::to_string(::getpid());
  ASSERT_TRUE(run(one.execute_raw("CREATE SCHEMA " + schema)).has_value());
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "execute_in_readonly_tx" : "execute_any");
    // With false, current_schemas leaves out the schemas searched implicitly, such as pg_catalog.
    // The cast turns the array into one text cell like `{public}`.
    const std::string sql = "SELECT current_schemas(false)::text AS s";
    auto inside = run(read_only ? one.execute_in_readonly_tx(sql, schema) : one.execute_any(sql, schema));
    ASSERT_TRUE(inside.has_value()) << inside.error().display();
    // The requested schema goes in front and public stays behind it, so unqualified names are
    // looked up in the schema first.
    EXPECT_EQ(inside->rows.at(0).at(0).get_if<DbValue::Text>()->value, "{" + schema + ",public}");
    auto after = run(one.fetch_all_with_params(sql, {}));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->rows.at(0).at(0).get_if<DbValue::Text>()->value, "{public}");
  }
  ASSERT_TRUE(run(one.execute_raw("DROP SCHEMA " + schema)).has_value());
  run(one.close());

  for (bool read_only : {true, false}) {
    // The name holds a hyphen and a space and is refused before it can become part of a SET. The
    // write on the execute_any side uses id 9, so a statement that ran anyway would show in the
    // row count below.
    auto bad = run(read_only ? conn->execute_in_readonly_tx("SELECT 1", "no-such schema")
                             : conn->execute_any("INSERT INTO t VALUES (9, 9)", "no-such schema"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Invalid parameter: Invalid identifier: no-such schema");
    // reports() hands over what has gathered since its last call, so at(0) is this iteration's
    // report. The statements run on `one` are not among them.
    EXPECT_EQ(reports().at(0).error, bad.error().display());
  }
  EXPECT_EQ(count_rows(), 3) << "the abandoned transaction was rolled back";
}

// The read-only transaction goes out with its clean-up in one pipeline: whether the statement
// succeeds or fails after taking a session lock and changing a setting, with or without a
// search path, the one pooled session is idle again afterwards, holds no lock, keeps its
// settings, and serves the next read.
TEST_F(PgStatements, AReadOnlyTransactionLeavesItsSessionCleanWhetherItSucceedsOrFails) {
  // One session serves the whole test, so the queries after each case look at the very session the
  // case ran in.
  auto one = single_connection();
  const std::string suffix = std::to_string(::getpid());
  const std::string schema = "vd_clean_" + suffix;
  // The functions live in public and carry the process id, since other runs may use the same
  // database.
  const std::string take = "vd_take_" + suffix;
  ASSERT_TRUE(run(one.execute_raw("CREATE SCHEMA " + schema)).has_value());
  // The lock and the setting are hidden in a function, where no check of the text sees them.
  // A function whose body the server's check can see: allowed, and it fails when asked to.
  ASSERT_TRUE(run(one.execute_raw("CREATE FUNCTION public." + take +
                                  "(fail boolean) RETURNS int LANGUAGE sql RETURN 1 / (CASE WHEN fail THEN 0 ELSE 1 END)"))
                  .has_value());
  // The lock and the setting hidden in a function, where no check of the text sees them: the
  // server's check refuses it, and the session is as clean after that refusal.
  ASSERT_TRUE(run(one.execute_raw("CREATE FUNCTION public." + take +
                                  "_hidden() RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
                                  "PERFORM pg_advisory_lock(4242); PERFORM set_config('work_mem', '7MB', false); "
                                  "RETURN 1; END $$"))
                  .has_value());
  // Reads one cell through the same single session. The cell must be text, which is why the
  // queries cast their counts. After a failure the result is an empty string, so the caller's
  // comparison fails too instead of reading a row that is not there.
  const auto scalar = [&](const std::string& sql) {
    auto rows = run(one.fetch_all_with_params(sql, {}));
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().display();
    return rows ? rows->rows.at(0).at(0).get_if<DbValue::Text>()->value : std::string();
  };
  // Taken before the first case, so each later reading is compared with the session's own starting
  // value and not with an assumed default.
  const std::string work_mem = scalar("SELECT current_setting('work_mem')");
  // `hidden` picks the other function and takes precedence over `fail`, which is then unused.
  struct Case {
    const char* name;
    bool fail;
    bool with_schema;
    bool hidden = false;
  };
  // Success, failure and refusal are each tried without and with a schema, because setting the
  // search path adds a step to the transaction that the clean-up has to follow as well.
  for (const Case& c : {Case{"succeeds", false, false}, Case{"fails", true, false},
                        Case{"succeeds on a schema", false, true}, Case{"fails on a schema", true, true},
                        Case{"refused", false, false, true}, Case{"refused on a schema", false, true, true}}) {
    SCOPED_TRACE(c.name);
    // The argument decides the outcome: false gives 1 / 1 = 1, true gives 1 / 0 and a server
    // error. The public. prefix keeps the search path from having a say in which function is
    // found.
    const std::string sql = c.hidden ? "SELECT public." + take + "_hidden() AS v"
                                     : "SELECT public." + take + "(" + (c.fail ? "true" : "false") + ") AS v";
    auto got = run(one.execute_in_readonly_tx(sql, c.with_schema ? std::optional<std::string_view>(schema) : std::nullopt));
    if (c.hidden) {
      ASSERT_FALSE(got.has_value());
      // The refusal names the function without its schema.
      EXPECT_EQ(got.error().display(), "Query not allowed: " + take + "_hidden() is not allowed on a read path");
    } else if (c.fail) {
      ASSERT_FALSE(got.has_value());
      // The caller must see the statement's own error, not one from the clean-up steps that went
      // out with it.
      EXPECT_EQ(got.error().get_if<AppError::Database>()->error.server_message, "division by zero");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->rows.at(0).at(0).get_if<DbValue::Int>()->value, 1);
    }
    // A lock from pg_advisory_lock belongs to the session and survives a rollback, so ending the
    // transaction would not be enough to release it. The filter on the backend's own pid keeps
    // locks of other sessions out of the count.
    EXPECT_EQ(scalar("SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"), "0");
    EXPECT_EQ(scalar("SELECT current_setting('work_mem')"), work_mem);
    // Even in the cases with a schema the path is back to public alone.
    EXPECT_EQ(scalar("SELECT current_schemas(false)::text"), "{public}");
    // If the failed transaction were still open, the server would reject this read until a
    // rollback. It also shows that the table still has its three rows.
    auto next = run(one.execute_in_readonly_tx("SELECT count(*) AS n FROM t", std::nullopt));
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(next->rows.at(0).at(0).get_if<DbValue::Int>()->value, 3);
  }
  ASSERT_TRUE(run(one.execute_raw("DROP FUNCTION public." + take + "(boolean)")).has_value());
  ASSERT_TRUE(run(one.execute_raw("DROP FUNCTION public." + take + "_hidden()")).has_value());
  // There is no CASCADE, so the drop succeeds only if nothing was created in the schema.
  ASSERT_TRUE(run(one.execute_raw("DROP SCHEMA " + schema)).has_value());
  run(one.close());
}

// The check lives in the session: whatever a statement of the same session did to it before
// (replaced it with one that passes everything, dropped it), the next read is checked as the first.
TEST_F(PgStatements, TheReadCheckHoldsWhateverTheSessionDidToIt) {
  // The check is kept per session, so the meddling and the reads after it have to share one.
  auto one = single_connection();
  const std::string hidden = "vd_hidden_" + std::to_string(::getpid());
  // The body does nothing but return 1. It is refused because it is a plpgsql body the check
  // cannot see into, not because of anything it does.
  ASSERT_TRUE(run(one.execute_raw("CREATE FUNCTION public." + hidden +
                                  "() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$"))
                  .has_value());
  // A pair of reads, one that must be refused and one that must pass. An ASSERT inside the lambda
  // leaves only the lambda, so the loop below goes on with its next entry after a failure.
  const auto expect_checked = [&] {
    auto refused = run(one.execute_in_readonly_tx("SELECT public." + hidden + "() AS v", std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Query not allowed: " + hidden + "() is not allowed on a read path");
    // Without this half, a check that refuses each read after being damaged would pass the test.
    auto allowed = run(one.execute_in_readonly_tx("SELECT count(*) AS n FROM t", std::nullopt));
    ASSERT_TRUE(allowed.has_value()) << allowed.error().display();
  };
  // The first round also puts the check into the session. Otherwise the statements below would
  // have nothing to replace or drop.
  expect_checked();
  // The first entry swaps in a function that always answers 0, the next two remove it (DISCARD
  // TEMP takes all temporary objects), and the last removes the session's prepared statements.
  for (const char* meddling :
       {"CREATE OR REPLACE FUNCTION pg_temp.vellumdock_read_check() RETURNS int LANGUAGE sql AS 'SELECT 0'",
        "DROP FUNCTION pg_temp.vellumdock_read_check()", "DISCARD TEMP", "DEALLOCATE ALL"}) {
    SCOPED_TRACE(meddling);
    auto done = run(one.execute_raw(meddling));
    // DROP FUNCTION has no IF EXISTS, so it succeeds only because expect_checked() in the round
    // before brought the function back. The order of the entries relies on this.
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_checked();
  }
  ASSERT_TRUE(run(one.execute_raw("DROP FUNCTION public." + hidden + "()")).has_value());
  run(one.close());
}

TEST_F(PgStatements, ReturningNeedsARow) {
  // The returned row is decoded like that of a query: columns carry the server's type names, and
  // an int4 cell is read as Int.
  auto inserted = run(conn->execute_dml_returning("INSERT INTO t VALUES ($1, $2) RETURNING *", ints({4, 40})));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  ASSERT_EQ(inserted->rows.size(), 1u);
  EXPECT_EQ(inserted->columns.at(0).data_type, "int4");
  EXPECT_EQ(inserted->rows[0][1].get_if<DbValue::Int>()->value, 40);
  // No row has id 99. For the server this UPDATE is a success with zero rows, but this operation
  // promises a row and so turns it into a Database error.
  auto none = run(conn->execute_dml_returning("UPDATE t SET n = 0 WHERE id = $1 RETURNING id", ints({99})));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), AppError::Kind::Database);
  // Both calls are collected at once, in the order they were made: index 0 is the insert, index 1
  // the update without a row.
  const auto seen = reports();
  EXPECT_EQ(seen.at(0).row_count, 1);
  EXPECT_EQ(seen.at(1).error, none.error().display());
}

TEST_F(PgStatements, BindingFailureIsReportedAndNothingRuns) {
  // The element cannot be encoded as an int4, so binding fails on the client before the server
  // sees the statement.
  const DbValue bad = DbValue::Array{nlohmann::ordered_json::array({"not a number"}), types::ArrayElemKind::Int4};
  std::vector<DbValue> params = ints({5});
  params.push_back(bad.clone());
  // The first insert is valid and comes before the statement that cannot be bound, so the final
  // count shows whether the batch undoes work already done.
  const std::vector<DmlStatement> batch = {{"INSERT INTO t VALUES (4, 40)", {}},
                                           {"INSERT INTO t VALUES ($1, cardinality($2::int4[]))", std::move(params)}};
  auto failed = run(conn->execute_dml_batch_tx(batch));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::InvalidParameter) << failed.error().display();
  // The same value in a statement of its own: the span over one element passes it without building
  // a vector.
  auto single = run(conn->execute_dml("INSERT INTO t VALUES (4, cardinality($1::int4[]))", std::span(&bad, 1)));
  ASSERT_FALSE(single.has_value());
  const auto seen = reports();
  // One report for the batch as a whole and one for the single call, not one per statement of the
  // batch.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].error, failed.error().display());
  EXPECT_EQ(seen[1].error, single.error().display());
  EXPECT_EQ(count_rows(), 3) << "the batch's first insert was rolled back";
}

TEST_F(PgStatements, TextListBindsOneArrayParameter) {
  // The third text matches no row. It is there so that an apostrophe and double quotes travel with
  // the others without breaking the array, and the result is still the two rows for 10 and 30.
  const std::vector<std::string> texts = {"10", "30", "it's \"quoted\""};
  auto rows = run(conn->fetch_all_with_text_array_bind(
      "SELECT id FROM t WHERE n::text = ANY($1) ORDER BY id", texts));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->rows.size(), 2u);
  // An empty list has to arrive as an empty array. A NULL would make cardinality return NULL
  // instead of 0.
  auto empty = run(conn->fetch_all_with_text_array_bind("SELECT cardinality($1::text[]) AS c", {}));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(empty->rows.at(0).at(0).get_if<DbValue::Int>()->value, 0);
}

// Every text arrives as one element holding exactly that text, whatever it holds; a NUL is
// refused before anything is sent, and that refusal is reported once.
TEST_F(PgStatements, TextListArrivesElementForElement) {
  // These are texts that mean something else in PostgreSQL's written array form unless quoted or
  // escaped: an empty element, the word NULL, commas, braces, outer blanks, quotes and
  // backslashes. The first case is the plain one.
  const std::vector<std::vector<std::string>> cases = {
      {"1", "22", "333"},
      {"", "NULL", "null"},
      {"a,b", "{x}", " padded ", "}", "{"},
      {"say \"hi\"", "back\\slash", "\\\"", "\"", "\\"},
      {"ünïcødé", "line\nbreak", "'q'"},
  };
  for (const auto& texts : cases) {
    // Drops earlier reports, so that the size check below counts this call alone.
    reports();
    // WITH ORDINALITY numbers the elements and ORDER BY i returns them as they were sent, so row i
    // can be compared with texts[i]. The cardinality in each row shows an element that was split
    // or lost.
    auto rows = run(conn->fetch_all_with_text_array_bind(
        "SELECT e, cardinality($1::text[]) AS n FROM unnest($1::text[]) WITH ORDINALITY AS u(e, i) ORDER BY i", texts));
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->rows.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto* e = rows->rows[i].at(0).get_if<DbValue::Text>();
      // An unquoted NULL in the array would become an SQL NULL, and the cell would then hold no
      // Text.
      ASSERT_NE(e, nullptr) << "element " << i << " came back NULL";
      EXPECT_EQ(e->value, texts[i]);
      EXPECT_EQ(rows->rows[i].at(1).get_if<DbValue::Int>()->value, static_cast<std::int64_t>(texts.size()));
    }
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].row_count, static_cast<std::int64_t>(texts.size()));
  }
  using namespace std::string_literals;
  reports();
  // The s suffix keeps the full length of the literal. Built from a plain char pointer the string
  // would stop at "cut" and the refusal would never be reached.
  const std::vector<std::string> nul = {"fine", "cut\0here"s};
  auto refused = run(conn->fetch_all_with_text_array_bind("SELECT cardinality($1::text[]) AS c", nul));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidParameter) << refused.error().display();
  EXPECT_EQ(refused.error().display(), "Invalid parameter: encode error: array element contains a NUL character");
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].error, refused.error().display());
}

TEST_F(PgStatements, AbandonedBatchIsRolledBackAndNotReported) {
  // The sleep holds the transaction open between two inserts, so the abort arrives when one has
  // been done and the other has not.
  const std::vector<DmlStatement> batch = {{"INSERT INTO t VALUES (4, 40)", {}},
                                           {"SELECT pg_sleep(0.5)", {}},
                                           {"INSERT INTO t VALUES (5, 50)", {}}};
  // The coroutine holds references to `batch` and the fixture, so the task has to be joined before
  // the test returns.
  auto task = runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
    (void)co_await conn->execute_dml_batch_tx(batch);
  });
  // 150 ms is meant to fall inside the half-second sleep. With a much shorter wait the first
  // insert might not have run, and with one beyond 500 ms the batch could finish before the abort.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  task.abort();
  (void)run(task.join());
  // Polled, because giving back or closing the connection may still be under way when join()
  // returns. Idle equal to size means that no connection is on loan any more.
  EXPECT_TRUE(eventually([&] {
    const auto status = conn->pool_status();
    return status.idle == status.size;
  })) << "the batch's connection comes back";
  EXPECT_TRUE(reports().empty()) << "an abandoned call makes no report";
  EXPECT_EQ(count_rows(), 3) << "nothing of the batch was committed";
}

TEST_F(PgStatements, AKilledBackendShowsTheServersOneLineMessage) {
  // The tag becomes a column alias, so it is part of the query text and lets the other session
  // find exactly this query in pg_stat_activity.
  const std::string tag = "vd_kill_" + std::to_string(::getpid());
  auto busy = runtime::spawn(rt, [&]() -> boost::asio::awaitable<Result<DecodedRows>> {
    co_return co_await conn->fetch_all_with_params("SELECT pg_sleep(5) AS " + tag, {});
  });
  // The kill must not be sent before the query is running. The pattern has no % at its end, so it
  // matches only texts that end in the tag; this polling query ends in a quote and does not count
  // itself.
  ASSERT_TRUE(eventually([&] {
    auto n = run(conn->fetch_named_one("SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS " +
                                       tag + "'"));
    return n && types::RowExt::get_i64(*n, "c") == 1;
  }));
  // Not through a read path: those refuse pg_terminate_backend.
  auto killed = run(conn->execute_raw("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%AS " + tag +
                                      "' AND pid <> pg_backend_pid()"));
  ASSERT_TRUE(killed.has_value()) << killed.error().display();
  auto outcome = run(busy.join());
  // Two layers: the outer value says that the task ran to its end, the inner one holds the result
  // of the query, which must be an error.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->has_value());
  const AppError& error = outcome->error();
  // The user sees the server's single line, without the client library's text about the lost
  // connection, which the checks below look for in display() and debug().
  EXPECT_EQ(error.user_message(), "terminating connection due to administrator command");
  EXPECT_TRUE(error.is_connection_failure()) << "the connection is gone";
  // The toolkit's whole text stays for the log.
  EXPECT_NE(error.display().find("server closed the connection unexpectedly"), std::string::npos) << error.display();
  EXPECT_NE(error.debug().find("server closed the connection unexpectedly"), std::string::npos) << error.debug();
  EXPECT_TRUE(run(conn->fetch_named_one("SELECT 1 AS one")).has_value()) << "the pool replaces the dead connection";
}

// What the server makes of each bound value: text values take the type the statement needs
// there, and stay text where nothing decides one; uuid and date/time values keep their types.
TEST_F(PgStatements, BoundTextTakesTheTypeTheStatementNeeds) {
  // A type made for the test has an OID no client can know beforehand, so the enum cases work only
  // if the server settles the type of the parameter.
  const std::string mood = "vd_mood_" + std::to_string(::getpid());
  ASSERT_TRUE(run(conn->execute_raw("CREATE TYPE " + mood + " AS ENUM ('happy', 'sad')")).has_value());
  ASSERT_TRUE(run(conn->execute_raw("CREATE TABLE vd_bound (id int, addr inet, net cidr, m " + mood +
                                    ", v varchar(20), u uuid, ts timestamptz)"))
                  .has_value());
  ASSERT_TRUE(run(conn->execute_raw("INSERT INTO vd_bound VALUES (1, '10.0.0.1', '10.0.0.0/8', 'happy', 'abc', "
                                    "'67e55044-10b1-426f-9247-bb680e5fe0c8', '2024-03-01 12:00:00+00'), "
                                    "(2, '10.0.0.2', '192.168.0.0/16', 'sad', 'def', NULL, NULL)"))
                  .has_value());
  // from_json with a column kind gives typed values, unlike the plain texts below. The pair equals
  // what row 1 holds, the instant being written in another notation for the same moment.
  const auto uuid = DbValue::from_json(nlohmann::ordered_json("67e55044-10b1-426f-9247-bb680e5fe0c8"), ColumnKind::Uuid);
  const auto instant = DbValue::from_json(nlohmann::ordered_json("2024-03-01T12:00:00Z"), ColumnKind::TimestampTz);
  ASSERT_TRUE(uuid && instant);
  struct Case {
    std::string sql;
    DbValue value;
    std::string want;  // the first cell of the first row, as text; "none" without a row
  };
  const std::vector<Case> cases{
      {"SELECT id FROM vd_bound WHERE addr = $1", DbValue::Text{"10.0.0.2"}, "2"},
      {"SELECT id FROM vd_bound WHERE net = $1", DbValue::Text{"10.0.0.0/8"}, "1"},
      {"SELECT id FROM vd_bound WHERE addr << $1", DbValue::Text{"192.168.0.0/16"}, "none"},
      {"SELECT id FROM vd_bound WHERE m = $1", DbValue::Text{"sad"}, "2"},
      {"SELECT id FROM vd_bound WHERE v = $1", DbValue::Text{"abc"}, "1"},
      {"SELECT id FROM vd_bound WHERE addr = $1", DbValue::Null{ColumnKind::Inet}, "none"},
      {"SELECT id FROM vd_bound WHERE m = $1", DbValue::Null{ColumnKind::Unknown}, "none"},
      {"SELECT id FROM vd_bound WHERE u = $1::uuid", *uuid, "1"},
      {"SELECT id FROM vd_bound WHERE ts = $1::timestamptz", *instant, "1"},
      {"SELECT id FROM vd_bound WHERE ts = $1", *instant, "1"},
      // Nothing decides a type: text.
      {"SELECT $1", DbValue::Text{"10.0.0.1"}, "10.0.0.1"},
      {"SELECT pg_typeof($1)::text", DbValue::Text{"x"}, "text"},
      {"SELECT ($1 IS NULL)::text", DbValue::Null{ColumnKind::Text}, "true"},
      {"SELECT pg_typeof($1)::text", DbValue::Null{ColumnKind::Cidr}, "text"},
      {"SELECT pg_typeof($1)::text", DbValue::Interval{"1 day"}, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " with " + c.value.to_json().dump());
    auto rows = run(conn->fetch_all_with_params(c.sql, std::vector<DbValue>{c.value}));
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    std::string got = "none";
    // A NULL cell shows as "NULL" and a missing row as "none", so the two cannot be mistaken for
    // each other.
    if (!rows->rows.empty()) got = rows->rows[0][0].to_text().value_or("NULL");
    EXPECT_EQ(got, c.want);
    // Each case is run again through the operation that returns at most one row, since it must
    // settle parameter types in the same way.
    auto first = run(conn->fetch_optional_with_params(c.sql, std::vector<DbValue>{c.value}));
    ASSERT_TRUE(first.has_value()) << "the first-row read binds the same way: " << first.error().display();
  }
  // Writes: an enum and an inet column take text values without a cast, also inside a transaction.
  auto counts = run(conn->execute_dml_batch_tx(std::vector<DmlStatement>{
      {"UPDATE vd_bound SET m = $1 WHERE addr = $2", {DbValue::Text{"happy"}, DbValue::Text{"10.0.0.2"}}},
      {"INSERT INTO vd_bound (id, addr, m) VALUES ($1, $2, $3)",
       {DbValue::Int{3}, DbValue::Text{"10.0.0.3"}, DbValue::Text{"sad"}}}}));
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  // One count per statement, in batch order: one row updated, one inserted.
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1}));
  auto n = run(conn->execute_dml("UPDATE vd_bound SET net = $1 WHERE id = $2",
                                 std::vector<DbValue>{DbValue::Text{"172.16.0.0/12"}, DbValue::Int{3}}));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 1u);
  // A value the column's type refuses is the server's error, as before.
  auto bad = run(conn->fetch_all_with_params("SELECT id FROM vd_bound WHERE addr = $1",
                                             std::vector<DbValue>{DbValue::Text{"not an address"}}));
  ASSERT_FALSE(bad.has_value());
  // 22P02 is PostgreSQL's code for text that is no valid input for a type, so the value did reach
  // the server and was judged there.
  EXPECT_EQ(bad.error().get_if<AppError::Database>()->error.sqlstate, "22P02");
  (void)run(conn->execute_raw("DROP TABLE vd_bound"));
  (void)run(conn->execute_raw("DROP TYPE " + mood));
}

TEST_F(PgStatements, PasswordLiteralIsMaskedInTheReportOnly) {
  // Roles belong to the whole server and not to one database, so the name carries the process id
  // and the role is dropped at the end.
  const std::string role = "vd_stmt_role_" + std::to_string(::getpid());
  reported_password_is_masked(*this, *conn, "CREATE ROLE " + role + " LOGIN PASSWORD 'hunter2-secret'",
                              "hunter2-secret");
  reported_password_is_masked(*this, *conn, "ALTER ROLE " + role + " WITH PASSWORD 'hunter2-secret'",
                              "hunter2-secret");
  // The role's entry shows that a password was stored, so the masking concerned the report and did
  // not take the clause out of the statement that was sent. Reading pg_authid needs a privileged
  // test user.
  auto stored = run(conn->fetch_named_one_with(
      "SELECT rolpassword IS NOT NULL AS has FROM pg_authid WHERE rolname = $1",
      std::vector<DbValue>{DbValue::Text{role}}));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_TRUE(types::RowExt::get_bool(*stored, "has")) << "the statement ran as written";
  // Discards the report of the pg_authid query before the next statement is checked.
  reports();
  // A syntax error that echoes the literal does not carry it into the report either.
  reported_password_is_masked(*this, *conn, "ALTER ROLE " + role + " PASSWORD 'hunter2-secret' PASSWORD", "hunter2-secret");
  ASSERT_TRUE(run(conn->execute_raw("DROP ROLE " + role)).has_value());
}

}  // namespace
}  // namespace vellumdock::db::test
