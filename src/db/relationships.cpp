/*
 * Turns one table's outgoing and incoming foreign keys into its list of relationships, asking the
 * database only what the keys themselves cannot tell. build walks the incoming keys one at a time,
 * settles from the known verdicts or the reader's test whether the referencing table is a join
 * table, and reads that table's own keys if so. It hands everything to assemble, which does no
 * reading. detect_join_table is a test a reader can be built on: three statements run through
 * column_names and judged by is_join_table. No state outlives a call, and join_keys must match
 * incoming index for index.
 */
#include "db/relationships.hpp"

#include <algorithm>
#include <optional>

#include "text/unicode.hpp"

namespace vellumdock::db::relationships {

namespace asio = boost::asio;
using types::ForeignKeyInfo;
using types::Relationship;

namespace {

bool contains(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The `label` cell of each row, or nothing when the statement failed.
asio::awaitable<std::optional<std::vector<std::string>>> column_names(const DatabaseConnection& conn,
                                                                      std::string_view sql, std::string_view label,
                                                                      std::string_view schema,
                                                                      std::string_view table) {
  // Bound in the order schema, then table, so each statement of a JoinTestStatements must take its
  // parameters in that order.
  const std::vector<types::DbValue> params = {types::DbValue::Text{std::string(schema)},
                                              types::DbValue::Text{std::string(table)}};
  auto op = conn.fetch_named_with(sql, params);
  auto rows = co_await std::move(op);
  // The error is dropped here. Callers can still tell a failed statement (nullopt) from one that
  // gave no rows (an empty vector).
  if (!rows) co_return std::nullopt;
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const types::NamedRow& row : *rows) names.push_back(types::RowExt::get_str(row, label));
  co_return names;
}

}  // namespace

std::string join_table_key(const ForeignKeyInfo& key) {
  std::string out;
  out.reserve(key.from_schema.size() + 1 + key.from_table.size());
  out.append(key.from_schema).append(".").append(key.from_table);
  return out;
}

// With key columns {order_id, tag_id} and primary key {id}, the columns {id, order_id, tag_id}
// pass, while an added "note" column is in neither list and makes the answer false. The size test
// counts entries, not distinct names.
bool is_join_table(std::span<const std::string> key_columns, std::span<const std::string> columns,
                   std::span<const std::string> primary_key) {
  if (key_columns.size() < 2) return false;
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& column) {
    return contains(primary_key, column) || contains(key_columns, column);
  });
}

asio::awaitable<bool> detect_join_table(const DatabaseConnection& conn, const JoinTestStatements& statements,
                                        std::string_view schema, std::string_view table) {
  auto fk_op = column_names(conn, statements.key_columns, statements.label, schema, table);
  const auto key_columns = co_await std::move(fk_op);
  if (!key_columns || key_columns->size() < 2) co_return false;
  auto all_op = column_names(conn, statements.columns, statements.label, schema, table);
  const auto columns = co_await std::move(all_op);
  if (!columns) co_return false;
  auto pk_op = column_names(conn, statements.primary_key, statements.label, schema, table);
  const auto primary = co_await std::move(pk_op);
  if (!primary) co_return false;
  co_return is_join_table(*key_columns, *columns, *primary);
}

namespace {
// Table names as the engine compares them: SQLite ignores ASCII letter case.
bool same_table_name(schema::DatabaseEngine engine, std::string_view a, std::string_view b) {
  return engine == schema::DatabaseEngine::Sqlite ? text::equals_ascii_ci(a, b) : a == b;
}
}  // namespace

std::vector<Relationship> assemble(schema::DatabaseEngine engine, std::string_view schema, std::string_view table,
                                   std::span<const ForeignKeyInfo> outgoing, std::span<const ForeignKeyInfo> incoming,
                                   JoinTableKeys join_keys) {
  std::vector<Relationship> out;
  for (const ForeignKeyInfo& key : outgoing) out.push_back(Relationship::many_to_one(key));
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const ForeignKeyInfo& key = incoming[i];
    // A join_keys list shorter than incoming is accepted: an incoming key without an entry counts
    // as coming from an ordinary table.
    if (i >= join_keys.size() || !join_keys[i]) {
      out.push_back(Relationship::one_to_many(key));
      continue;
    }
    // For "orders", an incoming key from a join table whose own keys lead to orders and tags gives
    // one entry, to tags. If every key leads back, this incoming key adds nothing, not even a
    // OneToMany.
    for (ForeignKeyInfo& far : *join_keys[i]) {
      if (same_table_name(engine, far.to_table, table) && far.to_schema == schema) continue;  // a leg back
      // far can be moved from because join_keys was taken by value; key is only borrowed from
      // incoming.
      out.push_back(Relationship::many_to_many(key, std::move(far)));
    }
  }
  return out;
}

asio::awaitable<Result<std::vector<Relationship>>> build(const DatabaseConnection& conn, const KeyReaders& readers,
                                                         std::string_view schema, std::string_view table,
                                                         std::span<const ForeignKeyInfo> outgoing,
                                                         std::span<const ForeignKeyInfo> incoming,
                                                         const JoinTableVerdicts& known) {
  // Sized up front so that entries skipped by the continue below stay empty and the indexes keep
  // matching incoming.
  JoinTableKeys join_keys(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const ForeignKeyInfo& key = incoming[i];
    bool is_join = false;
    // The key text is built only when there are verdicts to search. A known false counts as much
    // as a known true: it also saves the test.
    const auto verdict = known.empty() ? known.end() : known.find(join_table_key(key));
    if (verdict != known.end()) {
      is_join = verdict->second;
    } else {
      auto test = readers.detect_join_table(conn, key.from_schema, key.from_table);
      is_join = co_await std::move(test);
    }
    if (!is_join) continue;
    auto read = readers.get_foreign_keys(conn, key.from_schema, key.from_table);
    auto far_keys = co_await std::move(read);
    // Ends the whole build, dropping the keys already read for earlier entries.
    if (!far_keys) co_return std::unexpected(std::move(far_keys.error()));
    join_keys[i] = std::move(*far_keys);
  }
  co_return assemble(conn.dialect().engine(), schema, table, outgoing, incoming, std::move(join_keys));
}

}  // namespace vellumdock::db::relationships
