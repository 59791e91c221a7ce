#pragma once
// The join-table rule and the relationships of one table from its foreign keys, the same rules
// on every engine. A join table has two or more foreign-key columns and no column that is neither
// a foreign-key nor a primary-key column (names compared exactly). Each
// outgoing key gives "t → other" (ManyToOne); each incoming key gives "t ← other" (OneToMany),
// or, when the referencing table is a join table, "t ↔ far (via join)" (ManyToMany) for each of
// the join table's keys that does not lead back to this schema and table.
//
//   const relationships::KeyReaders readers{&MysqlIntrospector::detect_join_table,
//                                           &MysqlIntrospector::get_foreign_keys};
//   auto op = relationships::build(conn, readers, "shop", "orders", outgoing, incoming, {});
//   Result<std::vector<Relationship>> list = co_await std::move(op);
//
// The engine's readers answer the two questions asked of a referencing table: is it a join
// table (never an error; a failed test answers false), and what are its own keys. A verdict in
// `known` (keyed "schema.table", plain) is taken without a test. Fails only when reading a join
// table's keys fails, with that AppError and nothing partial. Nothing is remembered between
// incoming keys: a join table reached through two keys is tested and read twice. The reads run one
// after another; nothing is locked. Arguments are borrowed until the call ends.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::db::relationships {

// Join-table verdicts known in advance, keyed "schema.table" (plain, unquoted). Only read.
using JoinTableVerdicts = std::unordered_map<std::string, bool, types::StringHash, std::equal_to<>>;

// The rule on the three lists of a table: its foreign-key columns (as the engine counts them), all
// its columns, its primary-key columns.
bool is_join_table(std::span<const std::string> key_columns, std::span<const std::string> columns,
                   std::span<const std::string> primary_key);

// A join test by three statements, each taking the schema and the table as its two parameters and
// giving one column name per row under `label`: the foreign-key columns, all columns, the
// primary-key columns. The last two are not sent when the first gives fewer than two names.
// Never fails: a failed statement answers false (the hooks still see it).
struct JoinTestStatements {
  std::string_view key_columns;
  std::string_view columns;
  std::string_view primary_key;
  std::string_view label;
};
boost::asio::awaitable<bool> detect_join_table(const DatabaseConnection& conn, const JoinTestStatements& statements,
                                               std::string_view schema, std::string_view table);

struct KeyReaders {
  boost::asio::awaitable<bool> (*detect_join_table)(const DatabaseConnection& conn, std::string_view schema,
                                                    std::string_view table);
  boost::asio::awaitable<Result<std::vector<types::ForeignKeyInfo>>> (*get_foreign_keys)(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);
};

// What build reads of the referencing tables, one entry per incoming key in order: that table's
// own keys when it is a join table, nothing when it is not.
using JoinTableKeys = std::vector<std::optional<std::vector<types::ForeignKeyInfo>>>;

// The relationships from lists already read, as build gives them: one ManyToOne per outgoing key,
// then per incoming key its ManyToMany entries (when `join_keys` holds that table's keys) or one
// OneToMany. A reader that has read everything in one go builds its list here.
std::vector<types::Relationship> assemble(schema::DatabaseEngine engine, std::string_view schema,
                                          std::string_view table, std::span<const types::ForeignKeyInfo> outgoing,
                                          std::span<const types::ForeignKeyInfo> incoming, JoinTableKeys join_keys);

// "schema.table" of a key's referencing table: its entry in JoinTableVerdicts.
std::string join_table_key(const types::ForeignKeyInfo& key);

// What assemble needs of the referencing tables, read by a reader that blocks (one catalogue
// session): for each incoming key in order, its table's verdict from `known` or else
// `is_join(key) -> bool`, and for a join table its own keys, `keys_of(key) ->
// Result<std::vector<ForeignKeyInfo>>`. The first failing keys read is the answer.
template <class IsJoin, class KeysOf>
Result<JoinTableKeys> read_join_table_keys(std::span<const types::ForeignKeyInfo> incoming,
                                           const JoinTableVerdicts& known, IsJoin is_join, KeysOf keys_of) {
  JoinTableKeys far(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const types::ForeignKeyInfo& key = incoming[i];
    const auto verdict = known.empty() ? known.end() : known.find(join_table_key(key));
    if (verdict != known.end() ? !verdict->second : !is_join(key)) continue;
    auto keys = keys_of(key);
    if (!keys) return std::unexpected(std::move(keys.error()));
    far[i] = std::move(*keys);
  }
  return far;
}

// The join test of detect_join_table through a reader that blocks: `names(sql)` gives the
// `statements.label` cell of each row of one statement, or nothing when it failed.
template <class Names>
bool join_test_with(const JoinTestStatements& statements, Names names) {
  const auto key_columns = names(statements.key_columns);
  if (!key_columns || key_columns->size() < 2) return false;
  const auto columns = names(statements.columns);
  if (!columns) return false;
  const auto primary = names(statements.primary_key);
  if (!primary) return false;
  return is_join_table(*key_columns, *columns, *primary);
}

boost::asio::awaitable<Result<std::vector<types::Relationship>>> build(
    const DatabaseConnection& conn, const KeyReaders& readers, std::string_view schema, std::string_view table,
    std::span<const types::ForeignKeyInfo> outgoing, std::span<const types::ForeignKeyInfo> incoming,
    const JoinTableVerdicts& known);

}  // namespace vellumdock::db::relationships
