// Table descriptions on MariaDB: the shop fixture against its goldens, kinds and statement counts,
// columns and indexes, the row estimate, column resolution through the schema cache, names the
// read-only check knows as words, and failures at every step.
#include <gtest/gtest.h>

#include "db/introspector/mysql_shop_fixture.hpp"
#include "db/introspector/mysql_support.hpp"

namespace vellumdock::db::test {
namespace {

using types::ColumnInfo;
using types::ColumnKind;
using types::ObjectKind;

class MysqlDescribe : public MysqlScratch {
 protected:
  // googletest calls this before every test, so each one starts with its own create of the shop
  // and ledger databases.
  void SetUp() override { create({mysql_shop, mysql_ledger}, mysql_shop_setup(mysql_shop, mysql_ledger)); }
};

TEST_F(MysqlDescribe, EachTableEqualsItsGolden) {
  for (const auto& g : mysql_shop_goldens) {
    SCOPED_TRACE(g.file);
    auto d = describe(*conn, g.schema, g.table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    expect_golden(*d, g.file);
    // Reads the same table again straight from the MariaDB introspector; comparing the JSON covers
    // every field that is written out.
    auto direct = run(MysqlIntrospector::describe_table(*conn, g.schema, g.table));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(codec::to_json(*direct), codec::to_json(*d)) << "the dispatch hands it on unchanged";
  }
}

TEST_F(MysqlDescribe, KindsAndStatementCounts) {
  struct Case {
    std::string schema, table;
    ObjectKind kind;
    std::size_t statements;
  };
  // Columns, both key reads, indexes, the join test (one statement below two key columns, three
  // otherwise), estimate, kind; a table then reads both key lists again and tests each
  // referencing table (plus a join table's keys).
  const std::vector<Case> cases = {
      {mysql_shop, "order_totals", ObjectKind::View, 7},
      {mysql_shop, "nothing_here", ObjectKind::Table, 7 + 2},
      {"vd_no_such_database", "orders", ObjectKind::Table, 7 + 2},
      {mysql_shop, "empty_things", ObjectKind::Table, 7 + 2},
      {mysql_shop, "customers", ObjectKind::Table, 7 + 2 + 1},        // orders: one key column
      {mysql_shop, "tags", ObjectKind::Table, 7 + 2 + 3 + 1},         // order_tags is a join table
      {mysql_shop, "order_tags", ObjectKind::Table, 9 + 2},           // itself a join table
      {mysql_shop, "employees", ObjectKind::Table, 7 + 2 + 1},        // its own key
      {mysql_shop, "orders", ObjectKind::Table, 7 + 2 + 1 + 1 + 3 + 1},  // invoices, order_items, order_tags
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + "." + c.table);
    auto d = describe(*conn, c.schema, c.table);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->table.object_kind, c.kind);
    EXPECT_EQ(d->table.schema, c.schema);
    EXPECT_EQ(d->table.name, c.table);
    // Reading the log also empties it, so the count covers this description alone.
    const auto seen_now = statements();
    EXPECT_EQ(seen_now.size(), c.statements);
    for (const auto& s : seen_now) EXPECT_FALSE(s.error.has_value()) << s.sql;
    if (c.kind == ObjectKind::View) {
      EXPECT_FALSE(d->columns.empty());
      EXPECT_TRUE(d->relationships.empty());
      EXPECT_FALSE(d->table.is_join_table);
      EXPECT_EQ(d->table.estimated_row_count, -1);
    }
    // A missing table or database is no error: the description succeeds with empty lists, kind
    // Table and the estimate -1, so success alone does not tell a caller that the table exists.
    if (c.table == "nothing_here" || c.schema == "vd_no_such_database") {
      EXPECT_TRUE(d->columns.empty()) << "a name that matches nothing";
      EXPECT_TRUE(d->indexes.empty());
      EXPECT_TRUE(d->foreign_keys.empty());
      EXPECT_TRUE(d->relationships.empty());
      EXPECT_EQ(d->table.estimated_row_count, -1);
    }
  }
}

TEST_F(MysqlDescribe, ColumnsAsTheServerGivesThem) {
  auto orders = describe(*conn, mysql_shop, "orders");
  ASSERT_TRUE(orders.has_value()) << orders.error().display();
  const auto* status = column(*orders, "status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->data_type, "enum") << "the bare DATA_TYPE";
  EXPECT_EQ(status->column_kind, ColumnKind::Text);
  // These values hold a quote, a comma and nothing at all, so a reader that split the list at
  // commas or dropped empty values would fail here.
  EXPECT_EQ(status->enum_values, (Strings{"pending", "it's", "x,y", ""}));
  // The default is kept as SQL text: a literal has its quotes, while current_timestamp() on
  // customers has none, which is how the two can be told apart.
  EXPECT_EQ(status->column_default, "'pending'") << "MariaDB quotes literal defaults";
  EXPECT_FALSE(status->is_nullable);
  EXPECT_EQ(column(*orders, "flags")->data_type, "set");
  EXPECT_TRUE(column(*orders, "flags")->enum_values.empty()) << "a set has no enumeration values";
  EXPECT_EQ(column(*orders, "note")->column_default, "NULL") << "the text NULL for a NULL default";
  EXPECT_TRUE(column(*orders, "note")->is_nullable);
  EXPECT_EQ(column(*orders, "is_paid")->data_type, "tinyint");
  EXPECT_EQ(column(*orders, "is_paid")->column_kind, ColumnKind::Integer);
  EXPECT_EQ(column(*orders, "total")->column_kind, ColumnKind::Numeric);
  EXPECT_EQ(column(*orders, "placed_at")->column_kind, ColumnKind::Timestamp);
  // nullopt and the text NULL are different answers: id has no default, while note has one that is
  // NULL.
  EXPECT_EQ(column(*orders, "id")->column_default, std::nullopt) << "no default for an AUTO_INCREMENT key";
  EXPECT_TRUE(column(*orders, "id")->is_primary_key);
  EXPECT_FALSE(column(*orders, "customer_id")->is_primary_key);
  // Positions start at 1 and have no gaps, and the list is in that order.
  for (std::size_t i = 0; i < orders->columns.size(); ++i) {
    EXPECT_EQ(orders->columns[i].ordinal_position, static_cast<std::int32_t>(i + 1));
  }

  auto customers = describe(*conn, mysql_shop, "customers");
  ASSERT_TRUE(customers.has_value());
  EXPECT_EQ(column(*customers, "created_at")->column_default, "current_timestamp()");

  // Calls the column read alone; a view has columns but no primary key, so the flag stays false.
  auto view = run(MysqlIntrospector::get_columns(*conn, mysql_shop, "order_totals"));
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->size(), 3u);
  for (const auto& c : *view) EXPECT_FALSE(c.is_primary_key) << c.name;
}

TEST_F(MysqlDescribe, IndexesGroupedWholeInKeyOrder) {
  auto orders = describe(*conn, mysql_shop, "orders");
  ASSERT_TRUE(orders.has_value());
  Strings names;
  for (const auto& i : orders->indexes) names.push_back(i.name);
  // The server compares these names without regard to case, so o comes before P; by bytes PRIMARY
  // would be first. The checks below rely on these positions.
  EXPECT_EQ(names, (Strings{"orders_customer_note_idx", "PRIMARY"})) << "by name as the server sorts";
  EXPECT_EQ(orders->indexes[0].columns, (Strings{"customer_id", "note"})) << "a prefix part names its column";
  EXPECT_FALSE(orders->indexes[0].is_unique);
  EXPECT_TRUE(orders->indexes[1].is_primary);
  EXPECT_TRUE(orders->indexes[1].is_unique);
  EXPECT_EQ(orders->indexes[1].index_type, "BTREE");

  auto odd = describe(*conn, mysql_shop, "order items");
  ASSERT_TRUE(odd.has_value()) << odd.error().display();
  ASSERT_EQ(odd->indexes.size(), 2u);
  EXPECT_EQ(odd->indexes[0].name, "idx, odd");
  EXPECT_EQ(odd->indexes[0].columns, (Strings{"note, with comma", "item id"})) << "a comma splits no name";

  auto parents = describe(*conn, mysql_shop, "parents");
  ASSERT_TRUE(parents.has_value());
  ASSERT_EQ(parents->indexes.size(), 2u);
  EXPECT_EQ(parents->indexes[0].columns, (Strings{"b", "a"})) << "SEQ_IN_INDEX order, not column order";
  EXPECT_TRUE(parents->indexes[0].is_unique);
  EXPECT_FALSE(parents->indexes[0].is_primary);
}

// The lists are read row by row, so the server's limit on concatenated values cuts nothing.
TEST_F(MysqlDescribe, LongIndexListsAreWholeWhateverTheConcatenationLimit) {
  std::string columns, key;
  Strings expected;
  for (int i = 0; i < 32; ++i) {
    // The padded number keeps each name at 62 characters, within MariaDB's limit of 64 for a
    // column name. Joined with commas the 32 names would make 32 * 62 + 31 = 2015 characters.
    std::string name = std::string(60, 'c') + (i < 10 ? "0" : "") + std::to_string(i);
    columns += (i ? ", " : "") + ("`" + name + "` INT NOT NULL");
    key += (i ? ", " : "") + ("`" + name + "`");
    expected.push_back(name);
  }
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE wide (" + columns + ", KEY wide_all (" + key + "))")));
  // A list joined by the server would now be cut after 4 bytes, inside the first name. The setting
  // is global, so it goes over the admin connection and reaches every session opened until it is
  // set back.
  ASSERT_TRUE(ok(admin->execute_raw("SET GLOBAL group_concat_max_len = 4")));
  auto p = params;
  auto fresh = open(p);  // new sessions take the global value
  auto d = run(MysqlIntrospector::get_indexes(fresh, mysql_shop, "wide"));
  // Set back before d is looked at, because a failed ASSERT leaves the test at once and the server
  // would keep the limit of 4.
  ASSERT_TRUE(ok(admin->execute_raw("SET GLOBAL group_concat_max_len = 1048576")));
  run(fresh.close());
  ASSERT_TRUE(d.has_value()) << d.error().display();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(d->front().columns, expected);
}

TEST_F(MysqlDescribe, TheEstimateIsTheServersStatisticAndMinusOneForZero) {
  ASSERT_TRUE(ok(conn->execute_raw("INSERT INTO tags (id, label) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')")));
  // Brings the table statistics up to date with the five new rows, as the estimate comes from
  // those and not from a count.
  ASSERT_TRUE(ok(conn->execute_raw("ANALYZE TABLE tags")));
  auto d = describe(*conn, mysql_shop, "tags");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->table.estimated_row_count, 5);
  // An empty table gives the same -1 as a view or a missing table, so the estimate cannot prove
  // that a table is empty.
  auto empty = describe(*conn, mysql_shop, "empty_things");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->table.estimated_row_count, -1) << "TABLE_ROWS 0 reads as unknown";
  EXPECT_FALSE(empty->table.is_join_table);
  EXPECT_TRUE(empty->foreign_keys.empty());
  EXPECT_TRUE(empty->inverse_foreign_keys.empty());
  EXPECT_TRUE(empty->relationships.empty());
}

// The reader binds every name, and the exact count over a quoted name passes the read-only check
// on the one read path that has it: the check reads quoted names as names, whatever the word.
TEST_F(MysqlDescribe, TablesNamedLikeWordsOfTheReadOnlyCheck) {
  // The names test the quoting as well: a backtick inside a name has to be doubled, and the
  // apostrophe in it's would end a literal if the name were pasted into one.
  for (const std::string name : {"update", "delete", "drop", "select * from t; delete", "a`b", "it's"}) {
    SCOPED_TRACE(name);
    std::string quoted = conn->dialect().quote_ident(name);
    ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE " + quoted + " (id INT PRIMARY KEY, `update` INT)")));
    ASSERT_TRUE(ok(conn->execute_raw("INSERT INTO " + quoted + " VALUES (1, 1), (2, 2)")));
    auto d = describe(*conn, mysql_shop, name);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->table.name, name);
    EXPECT_EQ(d->columns.size(), 2u);
    // The quoted name may hold words such as delete or drop and even a semicolon, and the
    // statement still has to pass as a single read. The answer 2 matches the two rows put in
    // above.
    auto count = run(conn->fetch_named_one("SELECT COUNT(*) AS cnt FROM " +
                                           conn->dialect().qualify_table(mysql_shop, name)));
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(types::RowExt::get_i64(*count, "cnt"), 2);
  }
}

TEST_F(MysqlDescribe, ResolvedColumnsComeFromTheCacheOnceStored) {
  const std::string key = conn->cache_key(mysql_shop, "orders");
  // Empties the log, so that the counts below begin with the resolve call.
  statements();
  auto kinds = run(MysqlIntrospector::resolve_column_types(*conn, mysql_shop, "orders"));
  ASSERT_TRUE(kinds.has_value()) << kinds.error().display();
  // One statement fills the whole record: kinds, data types, names and primary key.
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_EQ(kinds->at("status"), ColumnKind::Text);
  EXPECT_EQ(kinds->at("is_paid"), ColumnKind::Integer);
  auto stored = run(cache->get_resolved_columns(key));
  ASSERT_TRUE(stored.has_value()) << "stored before the call returned";
  EXPECT_EQ(stored->column_kinds, *kinds);
  EXPECT_EQ(stored->column_data_types.at("status"), "enum") << "the bare DATA_TYPE";
  EXPECT_EQ(stored->column_data_types.at("total"), "decimal");
  EXPECT_EQ(stored->primary_key, (Strings{"id"}));
  EXPECT_EQ(stored->column_names.front(), "id");
  EXPECT_EQ(stored->column_names.size(), 8u);

  auto again = run(MysqlIntrospector::resolve_column_types(*conn, mysql_shop, "orders"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kinds);
  EXPECT_TRUE(statements().empty()) << "a second call sends nothing";
  // Both calls share one cache entry, so the record form finds what resolve_column_types stored
  // under the same key.
  auto record = run(MysqlIntrospector::resolve_columns(*conn, mysql_shop, "orders"));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(statements().empty());
  EXPECT_EQ(codec::to_json(record->column_names), codec::to_json(stored->column_names));
  EXPECT_EQ(record->column_data_types, stored->column_data_types);
  EXPECT_EQ(record->primary_key, stored->primary_key);

  // The record form on a miss hands back what it stored.
  auto tags = run(MysqlIntrospector::resolve_columns(*conn, mysql_shop, "order_tags"));
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_EQ(tags->primary_key, (Strings{"order_id", "tag_id"}));
  auto served = run(cache->get_resolved_columns(conn->cache_key(mysql_shop, "order_tags")));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->column_names, tags->column_names);
  EXPECT_EQ(served->primary_key, tags->primary_key);
  EXPECT_EQ(served->column_kinds, tags->column_kinds);
  EXPECT_EQ(served->column_data_types, tags->column_data_types);

  // After invalidation the catalogue is read again; the key is the dialect's quoted name.
  run(cache->invalidate_table(key));
  ASSERT_TRUE(run(MysqlIntrospector::resolve_column_types(*conn, mysql_shop, "orders")).has_value());
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_EQ(key, "`" + mysql_shop + "`.`orders`");
}

TEST_F(MysqlDescribe, AFailedResolutionStoresNothing) {
  testing::TcpProxy proxy(params.host, params.port);
  auto failing = open_through(proxy, params);
  // With 0 statements let through, the first one on this connection already fails.
  cut_after(proxy, 0);
  auto kinds = run(MysqlIntrospector::resolve_column_types(failing, mysql_shop, "orders"));
  ASSERT_FALSE(kinds.has_value());
  EXPECT_EQ(kinds.error().kind(), AppError::Kind::Database) << kinds.error().display();
  auto record = run(MysqlIntrospector::resolve_columns(failing, mysql_shop, "orders"));
  ASSERT_FALSE(record.has_value());
  const auto seen_now = statements();
  // Two entries show that the second call sent its statement again: the first failure left nothing
  // in the cache that could answer it.
  ASSERT_EQ(seen_now.size(), 2u);
  EXPECT_EQ(seen_now[0].error, kinds.error().display());
  EXPECT_FALSE(run(cache->get_resolved_columns(failing.cache_key(mysql_shop, "orders"))).has_value());
  run(failing.close());
}

// After the n-th statement the proxy refuses new links and resets the open ones. tags sends
// columns, both keys, indexes, its own join test (one statement), estimate, kind, both keys again,
// order_tags' join test (three) and order_tags' keys. A failure in tags' own join test reads as
// no join table and the next statement fails; one in order_tags' test makes order_tags an
// ordinary table (one-to-many) and the description holds; every other failure ends it.
TEST_F(MysqlDescribe, ACutLinkAtAnyStepFailsTheWholeDescription) {
  auto clean = describe(*conn, mysql_shop, "tags");
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(names_of(clean->relationships), (Strings{"tags ↔ orders (via order_tags)"}));
  // This clean run is the reference for the loop: its 13 statements give the number of cuts to try
  // and the SQL expected before each cut.
  const auto all = statements();
  ASSERT_EQ(all.size(), 13u);
  testing::TcpProxy proxy(params.host, params.port);
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE("cut after statement " + std::to_string(n));
    // The link has to be open before cut_after, since the proxy refuses new ones once it has cut.
    // Then n statements get through and the one at index n fails.
    auto failing = open_through(proxy, params);
    cut_after(proxy, n);
    auto d = run(SchemaIntrospector::describe_table(failing, mysql_shop, "tags"));
    // Clears what the hook still holds from this round, so it does not act on later statements.
    hook->then = nullptr;
    const auto seen_now = statements();
    ASSERT_GT(seen_now.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen_now[i].sql, all[i].sql);
    EXPECT_TRUE(seen_now[n].error.has_value()) << "the cut statement fails";
    // Counted from 0, the statements at 9, 10 and 11 are the join test of order_tags; 7 and 8 read
    // the key lists again, and 12 reads the keys of order_tags. If a statement is added before
    // them, this range has to move.
    if (n >= 9 && n <= 11) {
      ASSERT_TRUE(d.has_value()) << d.error().display();
      EXPECT_EQ(names_of(d->relationships), (Strings{"tags ← order_tags"}));
      EXPECT_EQ(seen_now.size(), n + 1) << "no key read after the failed test";
      run(failing.close());
      continue;
    }
    ASSERT_FALSE(d.has_value()) << "nothing partial";
    EXPECT_EQ(d.error().kind(), AppError::Kind::Database) << d.error().display();
    // At n = 4, the join test of tags itself, the log goes one further: the test fails, the
    // estimate is still sent and fails too, and its error is the one returned. At the other cuts
    // the last statement is the cut one.
    const auto& last = seen_now.back();
    ASSERT_TRUE(last.error.has_value()) << "the description stops at its failed statement";
    EXPECT_EQ(*last.error, d.error().display());
    EXPECT_FALSE(is_join_test_statement(last.sql)) << last.sql;
    // Runs for n = 4 alone, where it looks at the failed join test; elsewhere n is already the
    // last index.
    for (std::size_t i = n; i + 1 < seen_now.size(); ++i) {
      EXPECT_TRUE(is_join_test_statement(seen_now[i].sql)) << "only a join test goes on after a failure";
    }
    run(failing.close());
  }
}

}  // namespace
}  // namespace vellumdock::db::test
