// The engine dispatch on SQLite connections: every branch answers what the SQLite reader does.
#include <gtest/gtest.h>

#include "codec/json_writer.hpp"
#include "db/introspector/sqlite_support.hpp"

namespace vellumdock::db::test {
namespace {

// The child's REFERENCES clause names no column, so the reader has to find the target column
// through parent's primary key.
class SqliteDispatch : public SqliteFile {
 protected:
  void SetUp() override {
    create({"CREATE TABLE parent (id INTEGER PRIMARY KEY)",
            "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent)"});
  }
};

TEST_F(SqliteDispatch, TheSqliteBranchesAnswerWithTheSqliteReader) {
  for (const char* table : {"parent", "child"}) {
    SCOPED_TRACE(table);
    // Reading the record also empties it. This call drops what the setup or the previous table's
    // calls left, so direct_sql holds the direct reader's statements alone.
    statements();
    auto direct = run(SqliteIntrospector::describe_table(*conn, "main", table));
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    const auto direct_sql = sql_of(statements());
    auto via = run(SchemaIntrospector::describe_table(*conn, "main", table));
    ASSERT_TRUE(via.has_value()) << via.error().display();
    EXPECT_EQ(codec::to_json(*via), codec::to_json(*direct));
    // The read that filled direct_sql cleared the record, so this one sees only the dispatched
    // call.
    EXPECT_EQ(sql_of(statements()), direct_sql) << "the same statements";

    auto keys = run(SchemaIntrospector::get_foreign_keys(*conn, "main", table));
    ASSERT_TRUE(keys.has_value());
    // The narrower calls must return exactly the matching part of the full description.
    EXPECT_EQ(codec::to_json(*keys), codec::to_json(direct->foreign_keys));
    auto rels = run(SchemaIntrospector::get_relationships(*conn, "main", table, {}));
    ASSERT_TRUE(rels.has_value());
    EXPECT_EQ(codec::to_json(*rels), codec::to_json(direct->relationships));
  }
  auto child = run(SchemaIntrospector::describe_table(*conn, "main", "child"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(names_of(child->relationships), (Strings{"child → parent"}));
  // The id here was never written in the child's declaration; it is parent's primary key.
  EXPECT_EQ(child->foreign_keys.at(0).to_columns, (Strings{"id"}));
}

}  // namespace
}  // namespace vellumdock::db::test
