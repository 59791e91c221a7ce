// Table descriptions on SQLite: the shop file against its goldens, the statements one
// description sends, columns and indexes, row counts and object kinds, refused names, and
// failures at chosen statements.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "codec/json_writer.hpp"
#include "db/introspector/sqlite_support.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::test {
namespace {

using types::ColumnInfo;
using types::ColumnKind;
using types::ObjectKind;

class DescribeSqlite : public SqliteFile {
 protected:
  void SetUp() override { create(sqlite_shop_setup); }
};

// Set VELLUMDOCK_WRITE_GOLDEN=1 to write the files instead (then read every change).
TEST_F(DescribeSqlite, EachTableEqualsItsGolden) {
  const bool write = std::getenv("VELLUMDOCK_WRITE_GOLDEN") != nullptr;
  const Strings tables = {"customers", "users",     "orders",        "products",  "order_items",
                          "tags",      "order_tags", "employees",    "sessions",  "sqlite3_cache",
                          "SQLiteLog", "follows",   "transfers",     "order_totals", "empty_table"};
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    auto d = describe(table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    const std::string text = codec::to_json(*d, codec::Style::Indented) + "\n";
    const std::string file = "golden/sqlite_" + table + ".json";
    if (write) {
      std::ofstream(file, std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(text, read_file(file));
  }
}

// Columns, own keys, the incoming keys of every table with their tables' join verdicts in one
// statement, indexes, the kind, the count; the verdicts need no statement of their own.
TEST_F(DescribeSqlite, OneDescriptionSendsTheseStatementsInThisOrder) {
  auto d = describe("employees");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const Strings expected = {
      "PRAGMA table_info(\"employees\")",
      "PRAGMA foreign_key_list(\"employees\")",
      "SELECT m.name AS from_table, f.id AS id, f.\"table\" AS \"table\", f.\"from\" AS \"from\", f.\"to\" AS \"to\", "
      "CASE WHEN m.type = 'table' THEN "
      "(SELECT json_group_array(k.\"from\") FROM pragma_foreign_key_list(m.name) k) END AS key_columns, "
      "CASE WHEN m.type = 'table' THEN "
      "(SELECT json_group_array(c.name) FROM pragma_table_info(m.name) c WHERE c.pk = 0) END AS other_columns "
      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND "
      "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND f.\"table\" = ? COLLATE NOCASE ORDER BY m.rowid, f.id, f.seq",
      "PRAGMA index_list(\"employees\")",
      "SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')",
      "SELECT COUNT(*) AS cnt FROM \"employees\"",
  };
  const auto seen_now = statements();
  EXPECT_EQ(sql_of(seen_now), expected);
  for (const auto& s : seen_now) EXPECT_FALSE(s.error.has_value()) << s.sql;
  EXPECT_EQ(names_of(d->relationships), (Strings{"employees → employees", "employees ← employees"}));
}

TEST_F(DescribeSqlite, ColumnsAndIndexes) {
  auto customers = describe("customers");
  ASSERT_TRUE(customers.has_value()) << customers.error().display();
  ASSERT_EQ(customers->columns.size(), 3u);
  const ColumnInfo& id = customers->columns[0];
  EXPECT_EQ(id.ordinal_position, 0) << "SQLite counts from 0";
  EXPECT_TRUE(id.is_primary_key);
  EXPECT_EQ(id.data_type, "INTEGER");
  EXPECT_TRUE(id.is_nullable) << "SQLite reports notnull 0 for an INTEGER PRIMARY KEY";
  const ColumnInfo& name = customers->columns[1];
  EXPECT_EQ(name.ordinal_position, 1);
  EXPECT_FALSE(name.is_nullable);
  EXPECT_EQ(name.column_default, std::optional<std::string>("'x'")) << "the default's text, quotes included";
  EXPECT_EQ(column(*customers, "email")->data_type, "VARCHAR(80)");
  EXPECT_FALSE(column(*customers, "email")->column_default.has_value());
  ASSERT_EQ(customers->indexes.size(), 1u) << "the row id key has no index";
  EXPECT_EQ(customers->indexes[0].columns, (Strings{"email"}));
  EXPECT_TRUE(customers->indexes[0].is_unique);
  EXPECT_FALSE(customers->indexes[0].is_primary);

  auto products = describe("products");
  ASSERT_TRUE(products.has_value());
  EXPECT_TRUE(column(*products, "id")->is_primary_key);
  EXPECT_TRUE(column(*products, "variant")->is_primary_key);
  EXPECT_FALSE(column(*products, "price")->is_primary_key);
  EXPECT_EQ(column(*products, "price")->column_kind, ColumnKind::Numeric);
  ASSERT_EQ(products->indexes.size(), 1u);
  EXPECT_TRUE(products->indexes[0].is_primary);
  EXPECT_TRUE(products->indexes[0].is_unique);
  EXPECT_EQ(products->indexes[0].columns, (Strings{"id", "variant"}));

  auto orders = describe("orders");
  ASSERT_TRUE(orders.has_value());
  const ColumnInfo* note = column(*orders, "note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->data_type, "") << "declared without a type";
  EXPECT_EQ(note->column_kind, sqlite::SqliteDialect::column_kind_from_sqlite_type(""));
  EXPECT_EQ(column(*orders, "placed_at")->column_kind, ColumnKind::Timestamp);
  ASSERT_EQ(orders->indexes.size(), 1u) << "the index named with a hyphen is left out";
  EXPECT_EQ(orders->indexes[0].name, "orders_placed_idx");
  EXPECT_EQ(orders->indexes[0].columns, (Strings{"placed_at", "customer_id"})) << "key order";
  EXPECT_FALSE(orders->indexes[0].is_unique);

  for (const char* table : {"customers", "orders", "products", "tags", "order_tags", "order_totals"}) {
    auto d = describe(table);
    ASSERT_TRUE(d.has_value());
    for (const auto& c : d->columns) EXPECT_TRUE(c.enum_values.empty()) << table << "." << c.name;
    for (const auto& i : d->indexes) EXPECT_EQ(i.index_type, "btree") << i.name;
  }

  auto missing = run(SqliteIntrospector::get_indexes(*conn, "nothing_here"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  auto none = run(SqliteIntrospector::get_columns(*conn, "nothing_here"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(DescribeSqlite, KindsCountsAndLetterCase) {
  struct Case {
    std::string table;
    ObjectKind kind;
    std::int64_t count;
    Strings relationships;
  };
  const std::vector<Case> cases = {
      {"empty_table", ObjectKind::Table, 0, {}},
      {"order_totals", ObjectKind::View, -1, {}},
      {"ORDER_TOTALS", ObjectKind::View, -1, {}},  // found whatever the case, so not counted
      {"nothing_here", ObjectKind::Table, -1, {}},
      {"update", ObjectKind::Table, 3, {}},  // named like words the read-only check refuses
      {"delete", ObjectKind::Table, 2, {}},
      {"Orders", ObjectKind::Table, 3,
       {"Orders → customers", "Orders ← order_items", "Orders ↔ tags (via order_tags)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto d = describe(c.table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->table.name, c.table);
    EXPECT_EQ(d->table.schema, "main");
    EXPECT_EQ(d->table.object_kind, c.kind);
    EXPECT_EQ(d->table.estimated_row_count, c.count);
    EXPECT_EQ(names_of(d->relationships), c.relationships);
    const auto seen_now = statements();
    const bool counted = std::ranges::any_of(seen_now, [](const Recorded& r) { return r.sql.starts_with("SELECT COUNT"); });
    EXPECT_EQ(counted, c.kind == ObjectKind::Table);
    if (c.table == "nothing_here") {
      EXPECT_TRUE(d->columns.empty());
      EXPECT_TRUE(d->indexes.empty());
      EXPECT_TRUE(seen_now.back().error.has_value()) << "the count of a missing table fails";
    } else {
      for (const auto& s : seen_now) EXPECT_FALSE(s.error.has_value()) << s.sql;
    }
  }
  auto view = describe("order_totals");
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->columns.empty());
  EXPECT_TRUE(view->foreign_keys.empty());
  EXPECT_FALSE(view->table.is_join_table);
}

// Refused before any statement, with the same wire form from every operation that takes a table
// name into a statement; the join test answers no.
TEST_F(DescribeSqlite, NamesThatCannotBeWrittenIntoAStatementAreRefused) {
  for (const std::string bad : {"order items", "order-items", "a\"b", "t;DROP TABLE users"}) {
    SCOPED_TRACE(bad);
    const std::string wire =
        R"({"kind":"InvalidParameter","message":"Invalid parameter: Invalid identifier: )" + bad + "\"}";
    statements();
    const auto expect_refused = [&](const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::InvalidParameter);
      EXPECT_EQ(e.display(), "Invalid parameter: Invalid identifier: " + bad);
      if (bad.find('"') == std::string::npos) {
        EXPECT_EQ(e.wire_json(), wire);
      }
    };
    auto d = run(SqliteIntrospector::describe_table(*conn, "main", bad));
    ASSERT_FALSE(d.has_value());
    expect_refused(d.error());
    auto via = run(SchemaIntrospector::describe_table(*conn, "main", bad));
    ASSERT_FALSE(via.has_value());
    expect_refused(via.error());
    auto columns = run(SqliteIntrospector::get_columns(*conn, bad));
    ASSERT_FALSE(columns.has_value());
    expect_refused(columns.error());
    auto indexes = run(SqliteIntrospector::get_indexes(*conn, bad));
    ASSERT_FALSE(indexes.has_value());
    expect_refused(indexes.error());
    auto keys = run(SqliteIntrospector::get_foreign_keys(*conn, "main", bad));
    ASSERT_FALSE(keys.has_value());
    expect_refused(keys.error());
    auto rels = run(SqliteIntrospector::get_relationships(*conn, "main", bad, {}));
    ASSERT_FALSE(rels.has_value());
    expect_refused(rels.error());
    auto kinds = run(SqliteIntrospector::resolve_column_types(*conn, "main", bad));
    ASSERT_FALSE(kinds.has_value());
    expect_refused(kinds.error());
    EXPECT_FALSE(run(SqliteIntrospector::detect_join_table(*conn, bad)));
    EXPECT_TRUE(statements().empty()) << "nothing reached the hook";
  }
}

// The handle's next read after the n-th statement of describing tags waits out its busy time-out
// behind another connection's exclusive lock and fails. tags sends: columns, own keys, incoming
// keys, its index list and the one index's columns, kind, count, then the keys of order_tags, a
// join table.
TEST_F(DescribeSqlite, AFailureEndsTheDescriptionUnlessItIsAbsorbed) {
  auto clean = describe("tags");
  ASSERT_TRUE(clean.has_value());
  const auto all = statements();
  ASSERT_EQ(all.size(), 8u);
  ASSERT_NE(all[2].sql.find("pragma_foreign_key_list"), std::string::npos);
  ASSERT_EQ(all[4].sql, "PRAGMA index_info(\"sqlite_autoindex_tags_1\")");
  ASSERT_EQ(all[6].sql, "SELECT COUNT(*) AS cnt FROM \"tags\"");
  ASSERT_EQ(all[7].sql, "PRAGMA foreign_key_list(\"order_tags\")");
  ExclusiveLock lock(path);
  for (const std::size_t n : {0u, 2u, 4u, 6u, 7u}) {
    SCOPED_TRACE("fail statement " + std::to_string(n));
    fail_statement_after(lock, n);
    auto d = run(SqliteIntrospector::describe_table(*conn, "main", "tags"));
    hook->then = nullptr;
    lock.release();
    const auto seen_now = statements();
    ASSERT_GT(seen_now.size(), n);
    ASSERT_TRUE(seen_now[n].error.has_value()) << seen_now[n].sql;
    for (std::size_t i = 0; i < seen_now.size(); ++i) {
      if (i != n) {
        EXPECT_FALSE(seen_now[i].error.has_value()) << seen_now[i].sql;
      }
    }
    if (n == 4 || n == 6) {
      ASSERT_TRUE(d.has_value()) << d.error().display();
      TableDescription expected = *clean;
      if (n == 4) expected.indexes[0].columns.clear();  // the index stays, without columns
      if (n == 6) expected.table.estimated_row_count = -1;
      EXPECT_EQ(codec::to_json(*d), codec::to_json(expected));
      EXPECT_EQ(seen_now.size(), all.size());
      continue;
    }
    ASSERT_FALSE(d.has_value()) << "nothing partial";
    EXPECT_EQ(d.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(*seen_now.back().error, d.error().display());
    EXPECT_EQ(seen_now.size(), n + 1) << "nothing runs after the failed statement";
  }
}

// The reads of a description share one connection. When the last of them fails, the pool must
// still reset that connection: a query_only left on would refuse the handle's next write.
TEST_F(DescribeSqlite, AFailedLastReadLeavesTheConnectionWritable) {
  ExclusiveLock lock(path);
  fail_statement_after(lock, 7);  // the keys of order_tags, read after the count
  auto d = run(SqliteIntrospector::describe_table(*conn, "main", "tags"));
  hook->then = nullptr;
  lock.release();
  ASSERT_FALSE(d.has_value());
  const auto seen_now = statements();
  ASSERT_EQ(seen_now.size(), 8u);
  ASSERT_TRUE(seen_now.back().error.has_value());
  auto write = run(conn->execute_raw("UPDATE tags SET label = label"));
  EXPECT_TRUE(write.has_value()) << write.error().display();
}

// A caller that gives up while a description waits on a lock: its statement is interrupted (or
// runs out its busy time-out), and nothing after it is sent, although that failure alone would be
// absorbed and the description would go on.
TEST_F(DescribeSqlite, NothingIsSentAfterTheCallerGivesUp) {
  ExclusiveLock lock(path);
  fail_statement_after(lock, 4);  // the columns of the index of tags
  auto given_up = run(runtime::with_timeout(std::chrono::milliseconds(300),
                                            SqliteIntrospector::describe_table(*conn, "main", "tags")));
  EXPECT_FALSE(given_up.has_value()) << "the caller stopped waiting";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (conn->pool_status().blocking != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(conn->pool_status().blocking, 0u) << "the blocking call has ended";
  hook->then = nullptr;
  lock.release();
  const auto seen_now = statements();
  // The waiting read itself may end unreported once nobody waits for it.
  ASSERT_GE(seen_now.size(), 4u);
  ASSERT_LE(seen_now.size(), 5u) << "the kind, the count and the join table's keys are not sent";
  if (seen_now.size() == 5u) {
    EXPECT_EQ(seen_now.back().sql, "PRAGMA index_info(\"sqlite_autoindex_tags_1\")");
    EXPECT_TRUE(seen_now.back().error.has_value());
  }
  auto again = describe("tags");
  EXPECT_TRUE(again.has_value()) << "the connection serves again";
}

}  // namespace
}  // namespace vellumdock::db::test
