// The MySQL reader's pure parts: enumeration values of a column type, index rows grouped into
// indexes, key rows folded into constraints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/mysql/catalog.hpp"

namespace vellumdock::db::test {
namespace {

using mysql::KeyDirection;
using types::DbValue;
using types::NamedRow;
using Strings = std::vector<std::string>;

// The parser returns unquoted values in declaration order. A type that doesn't start with
// lower-case enum( or doesn't end in a closing parenthesis gives an empty list rather than an
// error.
TEST(MysqlEnumValues, EveryFormOfTheColumnType) {
  struct Case {
    std::string type;
    Strings values;
  };
  // C++ halves the backslashes, so a\\'b here reaches the parser as a\'b. Two unfinished lists
  // differ: enum('a','b\') still ends in a parenthesis and keeps the closed value a, while
  // enum('a','b has none and loses even a. An empty value counts as a value, so enum('') gives one
  // empty string and enum() gives nothing.
  const Case cases[] = {
      {"enum('a','b')", {"a", "b"}},
      {"enum('small','medium','large')", {"small", "medium", "large"}},
      {"enum('it''s','x,y')", {"it's", "x,y"}},
      {"enum('x,y','z')", {"x,y", "z"}},
      {"enum('it''s')", {"it's"}},
      {"enum('''')", {"'"}},
      {"enum('a\\'b')", {"a'b"}},     // a backslash takes the quote into the value
      {"enum('a\\nb')", {"anb"}},      // and translates no escape letter
      {"enum('a\\\\b')", {"a\\b"}},
      {"enum('a\\')", {}},             // the escaped quote leaves the value open to the end
      {"enum('a','b\\')", {"a"}},      // values closed before an open one stay
      {"enum('a','b", {}},             // no closing parenthesis
      {"enum('')", {""}},
      {"enum('','')", {"", ""}},
      {"enum('a','a')", {"a", "a"}},   // duplicates stay
      {"enum()", {}},
      {"enum(", {}},
      {"enum('a'  ,  'b')", {"a", "b"}},
      {"enum('a'x'b')", {"a", "b"}},  // anything between values is skipped
      {"enum('é\\ü','日本')", {"éü", "日本"}},
      {"ENUM('a')", {}},  // upper case does not match
      {"Enum('a')", {}},
      {"set('a')", {}},
      {"set('a','b')", {}},
      {"varchar(10)", {}},
      {"", {}},
      {"enum'a')", {}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the printed type tells which row failed.
    EXPECT_EQ(mysql::parse_mysql_enum_values(c.type), c.values) << c.type;
  }
}

// One row stands for one part of an index. Uniqueness travels as the text YES or NO, and a part
// without a column holds an explicit Null instead of lacking COLUMN_NAME.
NamedRow index_row(const std::string& name, std::optional<std::string> column, bool unique,
                   const std::string& type = "BTREE") {
  NamedRow row;
  row.insert_or_assign("INDEX_NAME", DbValue::Text{name});
  // Text and Null are different types, so both arms are wrapped in DbValue to give the conditional
  // a single type.
  row.insert_or_assign("COLUMN_NAME", column ? DbValue(DbValue::Text{*column}) : DbValue(DbValue::Null{}));
  row.insert_or_assign("is_unique", DbValue::Text{unique ? "YES" : "NO"});
  row.insert_or_assign("INDEX_TYPE", DbValue::Text{type});
  return row;
}

TEST(MysqlIndexRows, OneIndexPerNameWithItsColumnsInRowOrder) {
  std::string long_name(64, 'c');
  std::vector<NamedRow> rows = {
      index_row("idx, odd", "note, with comma", false),
      index_row("idx, odd", "item id", false),
      index_row("PRIMARY", "id", true),
      index_row("by_expr", std::nullopt, false),  // a part without a column
      index_row("mixed", "a", false),
      index_row("mixed", std::nullopt, false),
      index_row("ft", "body", false, "FULLTEXT"),
      index_row("uq", "email", true),
  };
  // Suffixes 0 to 9 make names of 65 characters and 10 to 31 names of 66, which is 2102 characters
  // for one index before any separator.
  for (int i = 0; i < 32; ++i) rows.push_back(index_row("wide", long_name + std::to_string(i), false));
  const auto indexes = mysql::group_index_rows(rows);
  // The 8 listed rows and the 32 wide ones fold into 7 names, kept in order of first appearance
  // and not sorted. ASSERT stops here on a wrong count because the checks below index by position.
  ASSERT_EQ(indexes.size(), 7u);
  EXPECT_EQ(indexes[0].name, "idx, odd");
  EXPECT_EQ(indexes[0].columns, (Strings{"note, with comma", "item id"})) << "a comma splits no name";
  EXPECT_EQ(indexes[1].name, "PRIMARY");
  // The rows carry no primary flag. PRIMARY and uq are both unique, so the index name is what
  // tells them apart.
  EXPECT_TRUE(indexes[1].is_primary);
  EXPECT_TRUE(indexes[1].is_unique);
  EXPECT_EQ(indexes[2].columns, (Strings{""})) << "an expression part is one empty name";
  // The empty name holds the expression's place, so positions in the list still match the parts of
  // the index.
  EXPECT_EQ(indexes[3].columns, (Strings{"a", ""}));
  EXPECT_EQ(indexes[4].index_type, "FULLTEXT");
  EXPECT_TRUE(indexes[5].is_unique);
  EXPECT_FALSE(indexes[5].is_primary);
  ASSERT_EQ(indexes[6].columns.size(), 32u) << "no length limit cuts the list";
  EXPECT_EQ(indexes[6].columns.back(), long_name + "31");
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i != 1) {
      EXPECT_FALSE(indexes[i].is_primary) << indexes[i].name;
    }
  }
  EXPECT_TRUE(mysql::group_index_rows({}).empty());
}

// Builds one column pair of a foreign key. The target schema and table are optional because
// incoming keys take their target from the caller's arguments, not from the rows.
NamedRow key_row(const std::string& name, const std::string& from_schema, const std::string& from_table,
                 std::optional<std::string> from_column, std::optional<std::string> to_column,
                 const std::string& to_schema = "", const std::string& to_table = "") {
  NamedRow row;
  row.insert_or_assign("CONSTRAINT_NAME", DbValue::Text{name});
  row.insert_or_assign("from_schema", DbValue::Text{from_schema});
  row.insert_or_assign("from_table", DbValue::Text{from_table});
  row.insert_or_assign("from_column", from_column ? DbValue(DbValue::Text{*from_column}) : DbValue(DbValue::Null{}));
  row.insert_or_assign("to_column", to_column ? DbValue(DbValue::Text{*to_column}) : DbValue(DbValue::Null{}));
  // An empty target leaves the key out of the row altogether, which differs from storing an empty
  // text.
  if (!to_schema.empty()) row.insert_or_assign("to_schema", DbValue(DbValue::Text{to_schema}));
  if (!to_table.empty()) row.insert_or_assign("to_table", DbValue(DbValue::Text{to_table}));
  return row;
}

// Grouping by constraint name alone would merge the order_fk of ledger.invoices with that of
// shop.order_items. The five rows must give three keys: one for each order_fk and one for the
// three pair_fk rows.
TEST(MysqlKeyRows, IncomingKeysOfTwoDatabasesWithOneNameStayApart) {
  const std::vector<NamedRow> rows = {
      key_row("order_fk", "ledger", "invoices", "order_id", "id"),
      key_row("order_fk", "shop", "order_items", "order_id", "id"),
      key_row("pair_fk", "shop", "pairs", "b", "y"),
      key_row("pair_fk", "shop", "pairs", "a", "x"),
      key_row("pair_fk", "shop", "pairs", std::nullopt, std::nullopt),  // an odd row still adds a pair
  };
  const auto keys = mysql::collect_key_rows(rows, KeyDirection::Incoming, "Shop", "Orders");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].from_schema, "ledger");
  EXPECT_EQ(keys[0].from_table, "invoices");
  EXPECT_EQ(keys[1].from_schema, "shop");
  EXPECT_EQ(keys[1].from_table, "order_items");
  for (const auto& k : keys) {
    EXPECT_EQ(k.to_schema, "Shop") << "the arguments, as passed";
    EXPECT_EQ(k.to_table, "Orders");
  }
  EXPECT_EQ(keys[0].from_columns, (Strings{"order_id"}));
  // Columns keep row order, and the two lists pair up by index: b with y, a with x. The row of
  // nulls adds an empty name to both sides, so their lengths stay equal.
  EXPECT_EQ(keys[2].from_columns, (Strings{"b", "a", ""}));
  EXPECT_EQ(keys[2].to_columns, (Strings{"y", "x", ""}));
}

// The mirror of the incoming case: the source comes from the arguments even though the rows say
// shop and t, and the target comes from the rows.
TEST(MysqlKeyRows, OutgoingKeysCarryTheArgumentsAndTheFirstRowsTarget) {
  const std::vector<NamedRow> rows = {
      key_row("fk_a", "shop", "t", "x", "id", "shop", "a"),
      key_row("fk_a", "shop", "t", "y", "id2", "other", "changed"),  // a later row adds columns only
      key_row("fk_b", "shop", "t", "z", "id", "ledger", "b"),
  };
  const auto keys = mysql::collect_key_rows(rows, KeyDirection::Outgoing, "as passed", "t passed");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].constraint_name, "fk_a");
  EXPECT_EQ(keys[0].from_schema, "as passed");
  EXPECT_EQ(keys[0].from_table, "t passed");
  // The second fk_a row names other.changed as its target. That is ignored, but its pair y and id2
  // is still appended below.
  EXPECT_EQ(keys[0].to_schema, "shop");
  EXPECT_EQ(keys[0].to_table, "a");
  EXPECT_EQ(keys[0].from_columns, (Strings{"x", "y"}));
  EXPECT_EQ(keys[0].to_columns, (Strings{"id", "id2"}));
  EXPECT_EQ(keys[1].to_schema, "ledger");
}

}  // namespace
}  // namespace vellumdock::db::test
