// Folding foreign-key rows into one record per constraint, and the relation kinds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/postgres/catalog.hpp"

namespace vellumdock::db::postgres {
namespace {

using types::DbValue;
using types::ForeignKeyInfo;
using types::NamedRow;
using types::ObjectKind;
using Strings = std::vector<std::string>;

// A row of the foreign-key statement; a missing text leaves the cell out, "NULL" makes it a null.
NamedRow key_row(std::optional<std::string> name, std::string from_schema, std::string from_table,
                 std::string from_column, std::string to_schema, std::string to_table, std::string to_column) {
  NamedRow row;
  // The text "NULL" is turned into a null cell, so no row built here can hold that word as a real
  // value.
  const auto put = [&row](const char* label, const std::string& text) {
    if (text == "NULL") {
      row.emplace(label, DbValue::Null{});
    } else {
      row.emplace(label, DbValue::Text{text});
    }
  };
  // Only the constraint name can be absent altogether; the other six cells are present, if need be
  // as null or empty text.
  if (name) put("constraint_name", *name);
  put("from_schema", from_schema);
  put("from_table", from_table);
  put("from_column", from_column);
  put("to_schema", to_schema);
  put("to_table", to_table);
  put("to_column", to_column);
  return row;
}

ForeignKeyInfo key(std::string name, std::string from_schema, std::string from_table, Strings from,
                   std::string to_schema, std::string to_table, Strings to) {
  return {std::move(name), std::move(from_schema), std::move(from_table), std::move(from),
          std::move(to_schema), std::move(to_table), std::move(to)};
}

TEST(CollectForeignKeyRows, FoldsRowsByConstraint) {
  struct Case {
    const char* what;
    std::vector<NamedRow> rows;
    std::vector<ForeignKeyInfo> expected;
  };
  // Rows belong together when the constraint name, the referencing schema and the referencing
  // table all agree. PostgreSQL keeps constraint names unique only within a table, so fk_user on
  // s.a, s.b and other.a makes three records. An absent and a null name both count as empty and
  // therefore meet in one record. The two column lists grow independently: with an empty
  // from_column in the first of two rows, the result is {"b"} against {"x", "y"}, so they may
  // differ in length.
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"a two-column key is one record in row order",
       {key_row("fk_ab", "s", "t", "a", "s", "u", "x"), key_row("fk_ab", "s", "t", "b", "s", "u", "y")},
       {key("fk_ab", "s", "t", {"a", "b"}, "s", "u", {"x", "y"})}},
      {"rows of one constraint need not be adjacent; first-seen order",
       {key_row("c_b", "s", "t", "b1", "s", "u", "x1"), key_row("c_a", "s", "t", "a1", "s", "v", "y1"),
        key_row("c_b", "s", "t", "b2", "s", "u", "x2")},
       {key("c_b", "s", "t", {"b1", "b2"}, "s", "u", {"x1", "x2"}), key("c_a", "s", "t", {"a1"}, "s", "v", {"y1"})}},
      {"an empty from_column adds only its to_column",
       {key_row("fk", "s", "t", "", "s", "u", "x"), key_row("fk", "s", "t", "b", "s", "u", "y")},
       {key("fk", "s", "t", {"b"}, "s", "u", {"x", "y"})}},
      {"a null or empty to_column adds only its from_column",
       {key_row("fk", "s", "t", "a", "s", "u", "NULL"), key_row("fk", "s", "t", "b", "s", "u", "")},
       {key("fk", "s", "t", {"a", "b"}, "s", "u", {})}},
      {"a missing or null name groups under the empty name",
       {key_row(std::nullopt, "s", "t", "a", "s", "u", "x"), key_row("NULL", "s", "t", "b", "s", "u", "y")},
       {key("", "s", "t", {"a", "b"}, "s", "u", {"x", "y"})}},
      {"one name in two referencing tables gives two records, each with its own columns",
       {key_row("fk_user", "s", "a", "user_id", "s", "users", "id"),
        key_row("fk_user", "s", "b", "owner_id", "s", "users", "id"),
        key_row("fk_user", "other", "a", "uid", "s", "users", "id")},
       {key("fk_user", "s", "a", {"user_id"}, "s", "users", {"id"}),
        key("fk_user", "s", "b", {"owner_id"}, "s", "users", {"id"}),
        key("fk_user", "other", "a", {"uid"}, "s", "users", {"id"})}},
      {"names are compared exactly",
       {key_row("FK", "s", "t", "a", "s", "u", "x"), key_row("fk", "s", "t", "b", "s", "u", "y")},
       {key("FK", "s", "t", {"a"}, "s", "u", {"x"}), key("fk", "s", "t", {"b"}, "s", "u", {"y"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = collect_foreign_key_rows(c.rows);
    // Stops here when the counts differ, since the loop indexes both lists with the same i.
    // Comparing by position also checks that records keep the order in which their constraints
    // were first seen.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Adds the record's index to the message, next to the name of the case.
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].constraint_name, c.expected[i].constraint_name);
      EXPECT_EQ(got[i].from_schema, c.expected[i].from_schema);
      EXPECT_EQ(got[i].from_table, c.expected[i].from_table);
      EXPECT_EQ(got[i].from_columns, c.expected[i].from_columns);
      EXPECT_EQ(got[i].to_schema, c.expected[i].to_schema);
      EXPECT_EQ(got[i].to_table, c.expected[i].to_table);
      EXPECT_EQ(got[i].to_columns, c.expected[i].to_columns);
    }
  }
}

// The second row names elsewhere.w but has the same constraint and referencing table, so it joins
// the first record instead of opening a new one. The referenced schema and table are no part of
// the grouping and keep the values of the row that created the record, s and u.
TEST(CollectForeignKeyRows, TheReferencedSideComesFromTheFirstRow) {
  const std::vector<NamedRow> rows = {key_row("fk", "s", "t", "a", "s", "u", "x"),
                                      key_row("fk", "s", "t", "b", "elsewhere", "w", "y")};
  const auto got = collect_foreign_key_rows(rows);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to_schema, "s");
  EXPECT_EQ(got[0].to_table, "u");
}

TEST(ObjectKindFromRelkind, OnlyVAndMAreNotTables) {
  // The whole text must match, case included: "V" and "vm" fall through to Table, just like the
  // empty text and the other PostgreSQL kinds listed. A kind that is not recognised is therefore
  // treated as a table and does not fail.
  const std::vector<std::pair<std::string, ObjectKind>> cases = {
      {"v", ObjectKind::View}, {"m", ObjectKind::MaterializedView}, {"r", ObjectKind::Table},
      {"p", ObjectKind::Table}, {"f", ObjectKind::Table},           {"S", ObjectKind::Table},
      {"", ObjectKind::Table},  {"V", ObjectKind::Table},           {"vm", ObjectKind::Table},
  };
  for (const auto& [relkind, kind] : cases) {
    // The quotes around the value keep the empty case visible in a failure message.
    EXPECT_EQ(object_kind_from_relkind(relkind), kind) << "'" << relkind << "'";
  }
}

}  // namespace
}  // namespace vellumdock::db::postgres
