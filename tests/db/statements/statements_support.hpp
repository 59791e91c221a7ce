#pragma once
// What the engine tests of the statement operations share: a handle with a recording hook on a
// table `t (id, n)` holding the rows (1, 10), (2, 20), (3, 30), and the checks that read the
// same on every engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/pool/engine_support.hpp"

namespace vellumdock::db::test {

using types::AppError;
using types::DbValue;

class StatementsTest : public ::testing::Test {
 public:
  // The engine's n-th parameter marker (1-based).
  virtual std::string marker(int n) const = 0;

  // Wraps `driver` with the recording hook and (re)creates `t` with its three rows.
  void start(DriverConnection driver, const std::string& create_table) {
    hook = std::make_shared<RecordingHook>();
    auto hooks = std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
        std::vector<std::shared_ptr<QueryHook>>{hook});
    conn.emplace(std::move(driver), "conn-1", hooks);
    ASSERT_TRUE(run(conn->execute_raw("DROP TABLE IF EXISTS t")).has_value());
    ASSERT_TRUE(run(conn->execute_raw(create_table)).has_value());
    ASSERT_TRUE(run(conn->execute_raw("INSERT INTO t (id, n) VALUES (1, 10), (2, 20), (3, 30)")).has_value());
    seen_before = hook->seen().size();
  }
  void TearDown() override {
    if (conn) {
      (void)run(conn->execute_raw("DROP TABLE IF EXISTS t"));
      run(conn->close());
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }

  // The reports since start() (or the last call).
  std::vector<Recorded> reports() {
    auto all = hook->seen();
    std::vector<Recorded> out(all.begin() + static_cast<std::ptrdiff_t>(seen_before), all.end());
    seen_before = all.size();
    return out;
  }

  std::int64_t count_rows() {
    auto rows = run(conn->fetch_named_one("SELECT count(*) AS c FROM t"));
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    reports();
    return rows ? types::RowExt::get_i64(*rows, "c") : -1;
  }

  std::vector<DbValue> ints(std::initializer_list<std::int64_t> values) {
    std::vector<DbValue> out;
    for (auto v : values) out.emplace_back(DbValue::Int{v});
    return out;
  }

  runtime::Runtime rt;
  std::shared_ptr<RecordingHook> hook;
  std::optional<DatabaseConnection> conn;
  std::size_t seen_before = 0;
};

// `refusal_part` is a part of the refusal's text, as the engine words it.
// `checked_part`: the refusal of execute_in_readonly_tx where the engine's read check refuses a
// second statement before the server sees it (PostgreSQL); else `refusal_part` there too.
inline void second_statement_never_runs(StatementsTest& f, DatabaseConnection& conn,
                                        const std::string& refusal_part, const std::string& checked_part = "") {
  const std::string two = "SELECT 1; DELETE FROM t";
  const std::vector<DmlStatement> batch = {{two, {}}};
  struct Outcome {
    std::string op;
    std::optional<AppError> error;
  };
  const auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<AppError>(r.error()); };
  std::vector<Outcome> outcomes = {
      {"fetch_all_with_params", error_of(f.run(conn.fetch_all_with_params(two, {})))},
      {"fetch_optional_with_params", error_of(f.run(conn.fetch_optional_with_params(two, {})))},
      {"execute_any", error_of(f.run(conn.execute_any(two, std::nullopt)))},
      {"execute_in_readonly_tx", error_of(f.run(conn.execute_in_readonly_tx(two, std::nullopt)))},
      {"execute_dml", error_of(f.run(conn.execute_dml(two, {})))},
      {"execute_raw", error_of(f.run(conn.execute_raw(two)))},
      {"execute_dml_batch_tx", error_of(f.run(conn.execute_dml_batch_tx(batch)))},
      {"execute_dml_returning", error_of(f.run(conn.execute_dml_returning(two, {})))},
      {"fetch_named_optional", error_of(f.run(conn.fetch_named_optional(two, {})))},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.op);
    ASSERT_TRUE(o.error.has_value()) << "a second statement must be refused";
    const auto& part = o.op == "execute_in_readonly_tx" && !checked_part.empty() ? checked_part : refusal_part;
    EXPECT_NE(o.error->display().find(part), std::string::npos) << o.error->display();
  }
  // The check of the read-only reads refuses it before the engine sees it.
  EXPECT_EQ(f.run(conn.read_only_query(two)).error().kind(), AppError::Kind::QueryNotAllowed);
  EXPECT_EQ(f.count_rows(), 3) << "the DELETE never ran";
  // Fixed trailing blanks and a final semicolon are one statement.
  auto one = f.run(conn.fetch_all_with_params("SELECT 1 AS one;  ", {}));
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(one->rows.size(), 1u);
}

// A data-changing CTE and a plain DELETE through the read-only transaction: refused by the
// database (SQLite's read authorizer: QueryNotAllowed), the rows stay, and an ordinary write works
// afterwards on the same pool.
// `writes`: texts the engine's read-only transaction refuses (on PostgreSQL a bare DELETE is
// refused before it is sent: it would be planned first).
inline void read_only_transaction_is_enforced(
    StatementsTest& f, DatabaseConnection& conn,
    std::vector<std::string> writes = {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "DELETE FROM t"}) {
  for (const std::string& sql : writes) {
    SCOPED_TRACE(sql);
    auto result = f.run(conn.execute_in_readonly_tx(sql, std::nullopt));
    ASSERT_FALSE(result.has_value());
    if (const auto* db = result.error().get_if<AppError::Database>()) {
      EXPECT_TRUE(db->error.is_server()) << result.error().display();
    } else {
      EXPECT_EQ(result.error().kind(), AppError::Kind::QueryNotAllowed) << result.error().display();
      EXPECT_TRUE(std::holds_alternative<SqliteConnection>(conn.driver())) << result.error().display();
    }
    const auto seen = f.reports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sql, sql);
    EXPECT_EQ(seen[0].error, result.error().display());
    EXPECT_FALSE(seen[0].row_count.has_value());
    EXPECT_EQ(f.count_rows(), 3);
  }
  auto read = f.run(conn.execute_in_readonly_tx("SELECT id FROM t ORDER BY id", std::nullopt));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->rows.size(), 3u);
  EXPECT_EQ(f.reports().at(0).row_count, 3);
  for (int i = 0; i < 3; ++i) {  // every pooled connection is writable again
    auto insert = f.run(conn.execute_any("INSERT INTO t (id, n) VALUES (" + std::to_string(10 + i) + ", 0)", std::nullopt));
    ASSERT_TRUE(insert.has_value()) << insert.error().display();
  }
  EXPECT_EQ(f.count_rows(), 6);
}

// The text check refuses before anything is sent, and the hook still sees the refusal.
inline void refused_text_is_reported(StatementsTest& f, DatabaseConnection& conn) {
  auto refused = f.run(conn.read_only_query_with_params("DELETE FROM t WHERE id = " + f.marker(1), f.ints({1})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::QueryNotAllowed);
  auto named = f.run(conn.fetch_named("UPDATE t SET n = 0"));
  ASSERT_FALSE(named.has_value());
  const auto seen = f.reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].error, refused.error().display());
  EXPECT_EQ(seen[0].connection_id, "conn-1");
  EXPECT_FALSE(seen[0].row_count.has_value());
  EXPECT_EQ(seen[1].sql, "UPDATE t SET n = 0");
  EXPECT_EQ(seen[1].error, named.error().display());
  auto rows = f.run(conn.fetch_all_with_params("SELECT n FROM t ORDER BY id", {}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->rows[0][0].get_if<DbValue::Int>()->value, 10) << "nothing was changed";
}

// fetch_optional over three rows; the empty forms; duplicate column names.
inline void single_row_reads(StatementsTest& f, DatabaseConnection& conn) {
  auto first = f.run(conn.fetch_optional_with_params("SELECT id, n FROM t WHERE n >= " + f.marker(1) + " ORDER BY id",
                                                     f.ints({10})));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->rows.size(), 1u);
  EXPECT_EQ((*first)->rows[0][0].get_if<DbValue::Int>()->value, 1);
  ASSERT_EQ((*first)->columns.size(), 2u);
  EXPECT_EQ((*first)->columns[1].name, "n");
  auto seen = f.reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].row_count, 1);
  // The rest was drained or dropped: the pool serves the next statements normally.
  for (int i = 0; i < 6; ++i) {
    auto again = f.run(conn.fetch_all_with_params("SELECT id FROM t ORDER BY id", {}));
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->rows.size(), 3u);
  }
  f.reports();

  const std::string none = "SELECT id FROM t WHERE id > " + f.marker(1);
  auto empty = f.run(conn.fetch_optional_with_params(none, f.ints({100})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  auto optional = f.run(conn.fetch_named_optional(none, f.ints({100})));
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
  auto one = f.run(conn.fetch_named_one_with(none, f.ints({100})));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().display(), "Invalid parameter: Expected at least one row");
  auto list = f.run(conn.fetch_named_with(none, f.ints({100})));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto typed = f.run(conn.read_only_query_with_params(none, f.ints({100})));
  ASSERT_TRUE(typed.has_value());
  EXPECT_TRUE(typed->columns.empty());
  seen = f.reports();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.row_count, 0) << "the empty result is a success with 0 rows";
    EXPECT_FALSE(r.error.has_value());
  }

  auto all = f.run(conn.fetch_named_one("SELECT id FROM t ORDER BY id"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(types::RowExt::get_i64(*all, "id"), 1);
  EXPECT_EQ(f.reports().at(0).row_count, 3) << "fetch_named_one reads every row";

  auto dup = f.run(conn.fetch_named_one("SELECT 1 AS a, 2 AS a, 3 AS b"));
  ASSERT_TRUE(dup.has_value()) << dup.error().display();
  EXPECT_EQ(dup->size(), 2u);
  EXPECT_EQ(types::RowExt::get_i64(*dup, "a"), 2) << "the right-most wins";
  EXPECT_FALSE(dup->contains("A")) << "names are matched exactly";
}

// Batches: all or nothing, one report; the empty batch; UPDATE of no row; found rows.
inline void batches_and_counts(StatementsTest& f, DatabaseConnection& conn) {
  const std::string update = "UPDATE t SET n = " + f.marker(1) + " WHERE id = " + f.marker(2);
  const std::vector<DmlStatement> good = {{update, f.ints({11, 1})},
                                          {"DELETE FROM t WHERE id > " + f.marker(1), f.ints({1})}};
  auto counts = f.run(conn.execute_dml_batch_tx(good));
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 2}));
  auto seen = f.reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sql, update);
  EXPECT_EQ(seen[0].row_count, 3);
  EXPECT_EQ(f.count_rows(), 1);

  const std::vector<DmlStatement> failing = {{"INSERT INTO t (id, n) VALUES (5, 50)", {}},
                                             {"INSERT INTO t (id, n) VALUES (1, 0)", {}},  // duplicate key
                                             {"INSERT INTO t (id, n) VALUES (6, 60)", {}}};
  auto failed = f.run(conn.execute_dml_batch_tx(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
  seen = f.reports();
  ASSERT_EQ(seen.size(), 1u) << "one report for the whole batch";
  EXPECT_EQ(seen[0].sql, failing[0].sql);
  EXPECT_EQ(seen[0].error, failed.error().display());
  EXPECT_FALSE(seen[0].row_count.has_value());
  EXPECT_EQ(f.count_rows(), 1) << "the first insert was rolled back";

  auto empty = f.run(conn.execute_dml_batch_tx({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  seen = f.reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sql, "BATCH");
  EXPECT_EQ(seen[0].row_count, 0);

  auto nothing = f.run(conn.execute_dml(update, f.ints({0, 99})));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0u);
  EXPECT_EQ(f.reports().at(0).row_count, 0);
  // A row set to the value it already holds counts as affected on every engine (MariaDB connects
  // with CLIENT_FOUND_ROWS): the write engine's single-cell update reads 0 as "no such row".
  auto same = f.run(conn.execute_dml(update, f.ints({11, 1})));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, 1u);

  // execute_dml commits on its own: a later failure leaves it in place.
  ASSERT_TRUE(f.run(conn.execute_dml("INSERT INTO t (id, n) VALUES (7, 70)", {})).has_value());
  EXPECT_FALSE(f.run(conn.execute_dml("INSERT INTO t (id, n) VALUES (7, 70)", {})).has_value());
  EXPECT_EQ(f.count_rows(), 2);

  auto raw = f.run(conn.execute_raw("UPDATE t SET n = n + 1"));
  ASSERT_TRUE(raw.has_value());
  seen = f.reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].row_count.has_value()) << "execute_raw reports no count";
  EXPECT_FALSE(seen[0].error.has_value());
}

// Password literals are masked in the reported text (and in an error that echoes them) only.
inline void reported_password_is_masked(StatementsTest& f, DatabaseConnection& conn, const std::string& sql,
                                        const std::string& secret) {
  (void)f.run(conn.execute_raw(sql));
  const auto seen = f.reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sql.find(secret), std::string::npos) << seen[0].sql;
  EXPECT_NE(seen[0].sql.find("'***'"), std::string::npos) << seen[0].sql;
  if (seen[0].error) {
    EXPECT_EQ(seen[0].error->find(secret), std::string::npos) << *seen[0].error;
  }
}

}  // namespace vellumdock::db::test
