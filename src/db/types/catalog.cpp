/*
 * Turns catalogue rows into column lookups and relationship records, and joins and splits graph
 * node ids. The relationship builders take their keys by value, derive labels and table names from
 * them, and then move the keys into the result.
 */
#include "db/types/catalog.hpp"

#include <algorithm>

namespace vellumdock::db::types {

ResolvedColumns ResolvedColumns::from_columns(std::span<const ColumnInfo> columns) {
  ResolvedColumns out;
  for (const ColumnInfo& c : columns) {
    out.column_kinds.insert_or_assign(c.name, c.column_kind);
    out.column_data_types.insert_or_assign(c.name, c.data_type);
  }
  // Sorts pointers, so the caller's span keeps its order and no column is copied; they are valid
  // only while that span lives.
  std::vector<const ColumnInfo*> ordered;
  ordered.reserve(columns.size());
  for (const ColumnInfo& c : columns) ordered.push_back(&c);
  std::ranges::stable_sort(ordered, {}, &ColumnInfo::ordinal_position);
  out.column_names.reserve(ordered.size());
  for (const ColumnInfo* c : ordered) {
    // A repeated name is listed here once per occurrence, though the maps above hold it once.
    out.column_names.push_back(c->name);
    // Key columns follow table position: a key declared as (b, a) over columns a, b comes out as
    // a, b.
    if (c->is_primary_key) out.primary_key.push_back(c->name);
  }
  return out;
}

namespace {
std::string joined(std::string_view a, std::string_view sep, std::string_view b) {
  std::string out;
  out.reserve(a.size() + sep.size() + b.size());
  out.append(a).append(sep).append(b);
  return out;
}
}  // namespace

namespace {
// A relationship along one key: `near` names the described table, `far` the other end.
Relationship along(ForeignKeyInfo key, std::string ForeignKeyInfo::*near, std::string_view arrow,
                   std::string ForeignKeyInfo::*far, RelationshipType type) {
  Relationship r;
  r.name = joined(key.*near, arrow, key.*far);
  r.from_table = key.*near;
  r.to_table = key.*far;
  r.relationship_type = type;
  // Moved last, because near and far point at strings inside key that the lines above still read.
  r.foreign_key = std::move(key);
  return r;
}
}  // namespace

Relationship Relationship::many_to_one(ForeignKeyInfo outgoing) {
  return along(std::move(outgoing), &ForeignKeyInfo::from_table, " → ", &ForeignKeyInfo::to_table,
               RelationshipType::ManyToOne);
}

Relationship Relationship::one_to_many(ForeignKeyInfo incoming) {
  // The ends swap but the key does not: for orders → customers, from_table is customers while
  // foreign_key.from_table stays orders.
  return along(std::move(incoming), &ForeignKeyInfo::to_table, " ← ", &ForeignKeyInfo::from_table,
               RelationshipType::OneToMany);
}

Relationship Relationship::many_to_many(ForeignKeyInfo to_self, ForeignKeyInfo to_far) {
  Relationship r;
  r.name = joined(to_self.to_table, " ↔ ", to_far.to_table);
  r.name.append(" (via ").append(to_self.from_table).append(")");
  // Both keys start at the join table, so the two ends are their to_table members.
  r.from_table = to_self.to_table;
  r.to_table = to_far.to_table;
  r.relationship_type = RelationshipType::ManyToMany;
  r.join_table = to_self.from_table;
  r.foreign_key = std::move(to_self);
  r.join_table_fk = std::move(to_far);
  return r;
}

std::string node_id(std::string_view schema, std::string_view table) {
  return joined(schema, ".", table);
}

std::optional<std::pair<std::string_view, std::string_view>> parse_node_id(std::string_view id) {
  const auto dot = id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. "a.b.c" gives "a" and "b.c";
  // ".t" gives an empty schema.
  return std::pair{id.substr(0, dot), id.substr(dot + 1)};
}

}  // namespace vellumdock::db::types
