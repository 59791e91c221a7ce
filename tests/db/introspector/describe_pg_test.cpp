// Table descriptions on PostgreSQL: the shop fixture against its goldens, kinds and statement
// counts, columns and indexes, and failures at every step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "codec/json_writer.hpp"
#include "db/introspector/introspector_support.hpp"
#include "db/introspector/shop_fixture.hpp"
#include "db/postgres/catalog_session.hpp"
#include "runtime/timer.hpp"
#include "support/tcp_proxy.hpp"

namespace vellumdock::db::test {
namespace {

using types::ObjectKind;

class Describe : public ScratchDatabase {
 protected:
  void SetUp() override { create("vd_describe", shop_setup); }
};

TEST_F(Describe, EachTableEqualsItsGolden) {
  for (const auto& g : shop_goldens) {
    SCOPED_TRACE(g.file);
    auto d = describe(*conn, g.schema, g.table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    expect_golden(*d, g.file);
  }
}

TEST_F(Describe, KindsAndStatementCounts) {
  struct Case {
    std::string schema, table;
    ObjectKind kind;
    std::size_t statements;
  };
  // A table: kind, columns, two key reads, indexes, its join test (one statement with fewer than
  // two key columns, three otherwise), the estimate, then one join test per incoming key (plus
  // the join table's keys when it is one).
  const std::vector<Case> cases = {
      {"shop", "order_totals", ObjectKind::View, 3},
      {"shop", "customer_stats", ObjectKind::MaterializedView, 3},
      {"shop", "nothing_here", ObjectKind::Table, 7},
      {"shop", "Orders", ObjectKind::Table, 7},
      {"SHOP", "orders", ObjectKind::Table, 7},
      {"shop", "events", ObjectKind::Table, 7},
      {"shop", "remote_rates", ObjectKind::Table, 7},
      {"shop", "customers", ObjectKind::Table, 7 + 1},             // orders: one key column
      {"shop", "tags", ObjectKind::Table, 7 + 3 + 1},              // order_tags is a join table
      {"shop", "order_tags", ObjectKind::Table, 5 + 3 + 1},        // itself a join table
      {"shop", "orders", ObjectKind::Table, 7 + 1 + 1 + 3 + 1},    // invoices, order_items, order_tags
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + "." + c.table);
    auto d = describe(*conn, c.schema, c.table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->table.object_kind, c.kind);
    EXPECT_EQ(d->table.schema, c.schema);
    EXPECT_EQ(d->table.name, c.table);
    const auto seen = statements();
    EXPECT_EQ(seen.size(), c.statements);
    for (const auto& s : seen) EXPECT_FALSE(s.error.has_value()) << s.sql;
    if (c.kind != ObjectKind::Table) {
      EXPECT_FALSE(d->columns.empty());
      EXPECT_TRUE(d->foreign_keys.empty());
      EXPECT_TRUE(d->inverse_foreign_keys.empty());
      EXPECT_TRUE(d->indexes.empty()) << "even with an index";
      EXPECT_TRUE(d->relationships.empty());
      EXPECT_FALSE(d->table.is_join_table);
    }
    if (c.statements == 7 && c.table != "events" && c.table != "remote_rates") {
      EXPECT_TRUE(d->columns.empty()) << "a name that matches nothing";
      EXPECT_EQ(d->table.estimated_row_count, 0);
      EXPECT_TRUE(d->indexes.empty());
      EXPECT_TRUE(d->relationships.empty());
    }
  }
}

TEST_F(Describe, TheEstimateIsTheLiveRowCountAndZeroWithoutStatistics) {
  ASSERT_TRUE(ok(conn->execute_raw("INSERT INTO shop.tags (label) SELECT 'tag ' || n FROM generate_series(1, 25) n")));
  // The statistics reach the shared counters within a second or so of the commit.
  std::int64_t estimate = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (estimate != 25 && std::chrono::steady_clock::now() < give_up) {
    auto d = describe(*conn, "shop", "tags");
    ASSERT_TRUE(d.has_value()) << d.error().display();
    estimate = d->table.estimated_row_count;
    if (estimate != 25) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(estimate, 25);
  auto view = describe(*conn, "shop", "order_totals");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->table.estimated_row_count, 0) << "a view has no statistics row";
}

TEST_F(Describe, ColumnsAndIndexes) {
  auto legacy = run(SchemaIntrospector::get_columns(*conn, "shop", "legacy"));
  ASSERT_TRUE(legacy.has_value());
  ASSERT_EQ(legacy->size(), 2u);
  EXPECT_EQ((*legacy)[0].ordinal_position, 1);
  EXPECT_EQ((*legacy)[1].name, "c");
  EXPECT_EQ((*legacy)[1].ordinal_position, 3) << "the dropped column keeps its number";

  auto orders = describe(*conn, "shop", "orders");
  ASSERT_TRUE(orders.has_value()) << orders.error().display();
  const Strings labels = {"pending", "cancelled", "paid", "shipped"};
  EXPECT_EQ(column(*orders, "status")->enum_values, labels) << "sort order, not creation order";
  EXPECT_EQ(column(*orders, "review")->enum_values, labels) << "through the domain";
  EXPECT_EQ(column(*orders, "review")->data_type, "shop.order_status");
  EXPECT_TRUE(column(*orders, "status_history")->enum_values.empty()) << "an array of the enum";
  EXPECT_EQ(column(*orders, "status_history")->data_type, "shop.order_status[]");
  EXPECT_EQ(column(*orders, "total")->data_type, "numeric(10,2)") << "the domain's own modifier";
  EXPECT_EQ(column(*orders, "total")->column_kind, types::ColumnKind::Numeric);
  EXPECT_EQ(column(*orders, "placed_at")->data_type, "timestamp(3) without time zone");
  Strings index_names;
  for (const auto& i : orders->indexes) index_names.push_back(i.name);
  EXPECT_EQ(index_names, (Strings{"orders_customer_note_idx", "orders_pkey"})) << "no index of expressions only";
  EXPECT_EQ(orders->indexes[0].columns, (Strings{"customer_id"})) << "only the plain columns";

  auto order_tags = describe(*conn, "shop", "order_tags");
  ASSERT_TRUE(order_tags.has_value());
  for (const auto& c : order_tags->columns) EXPECT_TRUE(c.is_primary_key) << c.name;
  ASSERT_EQ(order_tags->indexes.size(), 1u);
  EXPECT_EQ(order_tags->indexes[0].columns, (Strings{"order_id", "tag_id"}));
  EXPECT_TRUE(order_tags->indexes[0].is_primary);
  EXPECT_TRUE(order_tags->indexes[0].is_unique);

  auto tags = describe(*conn, "shop", "tags");
  ASSERT_TRUE(tags.has_value());
  EXPECT_TRUE(column(*tags, "id")->is_primary_key);
  EXPECT_FALSE(column(*tags, "label")->is_primary_key) << "an included column is not a key column";
  EXPECT_EQ(tags->indexes.at(1).name, "tags_pkey");
  EXPECT_EQ(tags->indexes.at(1).columns, (Strings{"id", "label"})) << "included columns after the key";

  auto view = run(SchemaIntrospector::get_columns(*conn, "shop", "order_totals"));
  ASSERT_TRUE(view.has_value());
  for (const auto& c : *view) EXPECT_FALSE(c.is_primary_key) << c.name;
  auto none = run(SchemaIntrospector::get_indexes(*conn, "shop", "customer_stats"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 1u) << "read directly, the materialized view's index is there";
}

// After the n-th statement the proxy refuses new links and resets the open ones: the description
// fails with the error of the first statement that fails outside a join test, and runs nothing
// after it. tags runs kind, columns, both key reads, indexes, its own join test (one statement),
// the estimate, order_tags' join test (three) and order_tags' keys. A failure inside that last
// join test is the one that does not surface: order_tags then reads as no join table, and the
// description holds a one-to-many relationship instead.
TEST_F(Describe, AFailureAtAnyStepFailsTheWholeDescription) {
  auto clean = describe(*conn, "shop", "tags");
  ASSERT_TRUE(clean.has_value());
  const auto all = statements();
  ASSERT_EQ(all.size(), 11u);
  const auto in_join_test = [](const std::string& sql) {
    return sql.find("information_schema") != std::string::npos;
  };
  testing::TcpProxy proxy(params.host, params.port);
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE("reset after statement " + std::to_string(n));
    proxy.refuse_new(false);
    auto p = params;
    p.port = proxy.port();
    p.connectionTimeoutSeconds = 1;
    auto failing = open(p);
    cut_after(proxy, n);
    auto d = run(SchemaIntrospector::describe_table(failing, "shop", "tags"));
    hook->then = nullptr;
    const auto seen_now = statements();
    if (n >= 7 && n <= 9) {
      ASSERT_TRUE(d.has_value()) << d.error().display();
      EXPECT_EQ(names_of(d->relationships), (Strings{"tags ← order_tags"}));
      ASSERT_EQ(seen_now.size(), n + 1) << "no key read after the failed test";
      EXPECT_TRUE(seen_now.back().error.has_value());
      run(failing.close());
      continue;
    }
    ASSERT_FALSE(d.has_value()) << "nothing partial";
    EXPECT_EQ(d.error().kind(), AppError::Kind::Database) << d.error().display();
    ASSERT_GT(seen_now.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen_now[i].sql, all[i].sql);
    const auto& last = seen_now.back();
    ASSERT_TRUE(last.error.has_value()) << "the description stops at its failed statement";
    EXPECT_EQ(*last.error, d.error().display());
    EXPECT_FALSE(in_join_test(last.sql)) << last.sql;
    for (std::size_t i = n; i + 1 < seen_now.size(); ++i) {
      EXPECT_TRUE(in_join_test(seen_now[i].sql)) << "only a join test goes on after a failure";
    }
    run(failing.close());
  }
}

TEST_F(Describe, WithoutAccessToTheStatisticsTheDescriptionFails) {
  const std::string role = "vd_nostats_" + std::to_string(::getpid());
  roles.push_back(role);
  (void)run(admin->execute_raw("DROP ROLE IF EXISTS " + role));
  ASSERT_TRUE(ok(admin->execute_raw("CREATE ROLE " + role + " LOGIN PASSWORD 'nostats-pw'")));
  ASSERT_TRUE(ok(conn->execute_raw("GRANT USAGE ON SCHEMA shop TO " + role)));
  ASSERT_TRUE(ok(conn->execute_raw("GRANT SELECT ON ALL TABLES IN SCHEMA shop TO " + role)));
  ASSERT_TRUE(ok(conn->execute_raw("REVOKE SELECT ON pg_catalog.pg_stat_user_tables FROM PUBLIC")));
  auto p = params;
  p.user = role;
  p.password = "nostats-pw";
  auto limited = open(p);
  extra.push_back(limited);
  auto d = describe(limited, "shop", "customers");
  ASSERT_FALSE(d.has_value()) << "no estimate of 0 in its place";
  EXPECT_EQ(d.error().kind(), AppError::Kind::Database);
  const auto seen_now = statements();
  ASSERT_FALSE(seen_now.empty());
  EXPECT_NE(seen_now.back().sql.find("pg_stat_user_tables"), std::string::npos);
  EXPECT_EQ(seen_now.back().error, d.error().display());
  EXPECT_NE(d.error().display().find("permission denied"), std::string::npos) << d.error().display();
}

// Every catalogue read of one operation goes in one blocking call on one connection: each
// statement is reported while that call runs, its connection lent out, never between trips.
TEST_F(Describe, EachOperationReadsInOneBlockingCall) {
  std::mutex guard;
  std::vector<pool::PoolStatus> during;
  hook->then = [&](std::size_t) {
    const auto status = conn->pool_status();
    std::lock_guard lock(guard);
    during.push_back(status);
  };
  struct Case {
    std::string what;
    std::function<bool()> call;  // true when the operation answered as it should
  };
  const auto described = [&](const std::string& table) {
    return [&, table] { return run(SchemaIntrospector::describe_table(*conn, "shop", table)).has_value(); };
  };
  const std::vector<Case> cases = {
      {"a table with a join table among its referrers", described("tags")},
      {"a view", described("order_totals")},
      {"a name that matches nothing", described("Orders")},
      {"relationships", [&] { return run(SchemaIntrospector::get_relationships(*conn, "shop", "orders", {})).has_value(); }},
      {"a join test of three statements",
       [&] { return run(SchemaIntrospector::detect_join_table(*conn, "shop", "order_tags")); }},
      {"columns", [&] { return run(SchemaIntrospector::get_columns(*conn, "shop", "orders")).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statements();
    {
      std::lock_guard lock(guard);
      during.clear();
    }
    EXPECT_TRUE(c.call());
    const auto seen_now = statements();
    ASSERT_FALSE(seen_now.empty());
    std::lock_guard lock(guard);
    ASSERT_EQ(during.size(), seen_now.size());
    for (const auto& status : during) {
      EXPECT_GE(status.blocking, 1u) << "reported inside a blocking call";
      EXPECT_LT(status.idle, status.size) << "its connection still lent out";
    }
  }
  hook->then = nullptr;
}

// A caller that gives up while a description waits on the server: the statement under way is
// cancelled or its link cut, nothing after it is sent, and the handle serves again.
TEST_F(Describe, NothingIsSentAfterTheCallerGivesUp) {
  testing::TcpProxy proxy(params.host, params.port);
  auto p = params;
  p.port = proxy.port();
  auto slow = open(p);
  extra.push_back(slow);
  auto clean = describe(slow, "shop", "tags");
  ASSERT_TRUE(clean.has_value()) << clean.error().display();
  const auto all = statements();
  ASSERT_GT(all.size(), 4u);
  hook->then = [&proxy, start = seen](std::size_t count) {
    if (count - start == 3) proxy.stall();  // after the outgoing keys: the incoming keys wait
  };
  auto given_up = run(runtime::with_timeout(std::chrono::milliseconds(300),
                                            SchemaIntrospector::describe_table(slow, "shop", "tags")));
  EXPECT_FALSE(given_up.has_value()) << "the caller stopped waiting";
  // The held statement then ends, answered or cancelled; so does the cancel's own call.
  proxy.resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slow.pool_status().blocking != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(slow.pool_status().blocking, 0u) << "the blocking calls have ended";
  hook->then = nullptr;
  const auto seen_now = statements();
  ASSERT_GE(seen_now.size(), 3u);
  ASSERT_LE(seen_now.size(), 4u) << "the indexes, the join test and the estimate are not sent";
  for (std::size_t i = 0; i < seen_now.size(); ++i) EXPECT_EQ(seen_now[i].sql, all[i].sql);
  auto again = run(SchemaIntrospector::describe_table(slow, "shop", "tags"));
  EXPECT_TRUE(again.has_value()) << again.error().display();
}

// A session checks every text as the read path does, each time it is sent: a text that passed
// once is not trusted for another, and a refused one is reported and never reaches the server.
TEST_F(Describe, ASessionChecksEveryTextEachTime) {
  struct Case {
    std::string sql;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"SELECT count(*) AS n FROM shop.tags", true},
      {"DELETE FROM shop.tags", false},
      {"SELECT count(*) AS n FROM shop.tags; DELETE FROM shop.tags", false},
      {"SELECT count(*) AS n FROM shop.tags ", true},
      {"WITH gone AS (DELETE FROM shop.tags RETURNING 1) SELECT count(*) AS n FROM gone", false},
  };
  ASSERT_TRUE(ok(conn->execute_raw("INSERT INTO shop.tags (label) VALUES ('kept')")));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    statements();
    auto op = postgres::run_catalog_session<std::vector<bool>>(*conn, [&cases](postgres::CatalogSession& s) {
      std::vector<bool> answered;
      for (const auto& c : cases) answered.push_back(s.fetch_named(c.sql).has_value());
      return Result<std::vector<bool>>(std::move(answered));
    });
    auto answered = run(std::move(op));
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    const auto seen_now = statements();
    ASSERT_EQ(seen_now.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ((*answered)[i], cases[i].allowed) << cases[i].sql;
      EXPECT_EQ(seen_now[i].error.has_value(), !cases[i].allowed) << cases[i].sql;
    }
    auto left = run(conn->fetch_named_one("SELECT count(*) AS n FROM shop.tags"));
    ASSERT_TRUE(left.has_value()) << left.error().display();
    EXPECT_EQ(types::RowExt::get_i64(*left, "n"), 1) << "nothing refused was sent";
  }
}

// A closed pool lends nothing: the first read fails with the pool's error, reported once, and
// the description stops there.
TEST_F(Describe, AClosedPoolFailsTheFirstReadAlone) {
  auto closed = open(params);
  run(closed.close());
  statements();
  auto d = run(SchemaIntrospector::describe_table(closed, "shop", "tags"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), AppError::Kind::Database) << d.error().display();
  const auto seen_now = statements();
  ASSERT_EQ(seen_now.size(), 1u);
  EXPECT_EQ(seen_now.front().error, d.error().display());
}

}  // namespace
}  // namespace vellumdock::db::test
