// Look-ups by key: one cell, one row, the rows of a relationship, the counts of referencing rows.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/introspector.hpp"
#include "db/postgres/decode.hpp"
#include "db/query_engine/filter.hpp"
#include "db/query_engine/preview.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/schema/cache.hpp"
#include "db/sqlite/catalog.hpp"
#include "db/sqlite/catalog_session.hpp"

namespace vellumdock::db::query_engine {

namespace asio = boost::asio;
using introspector::SchemaIntrospector;
using schema::DatabaseEngine;
using schema::QueryDialect;
using types::ColumnKind;
using types::DbValue;
using types::ForeignKeyInfo;
using types::RelationshipType;
using json = nlohmann::ordered_json;

namespace {

AppError invalid(std::string message) { return AppError::InvalidParameter{std::move(message)}; }

// Applies only when the caller gives no limit; an explicit one, even above 100, is honoured up to
// related_max_limit.
constexpr std::int64_t related_default_limit = 100;
constexpr std::int64_t related_max_limit = 10000;

bool on_postgres(const QueryDialect& d) { return d.engine() == DatabaseEngine::Postgres; }

// A name missing from the resolved columns yields Unknown instead of an error, so it still reaches
// the statement, compared or selected the way an untyped column is.
ColumnKind kind_in(const types::ResolvedColumns& columns, std::string_view name) {
  const auto k = columns.column_kinds.find(name);
  return k == columns.column_kinds.end() ? ColumnKind::Unknown : k->second;
}

// The view points into the map's own string, so `columns` has to outlive it; an unknown name gives
// an empty view.
std::string_view declared_in(const types::ResolvedColumns& columns, std::string_view name) {
  const auto t = columns.column_data_types.find(name);
  return t == columns.column_data_types.end() ? std::string_view() : std::string_view(t->second);
}

// A JSON value as the text a text comparison binds: a string as itself, anything else compact.
std::string key_text(const json& value) {
  // Taken without dump, which would add JSON quotes: the key abc has to bind as abc, not as "abc".
  if (value.is_string()) return value.get_ref<const std::string&>();
  // Integers as dump writes them, without its serializer: thousands of keys go through here.
  if (value.is_number_integer()) {
    // Unsigned values are read as unsigned because the upper half of their range does not fit a
    // signed 64-bit integer: 18446744073709551615 would otherwise come out as -1.
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
  }
  return value.dump();
}

// One key equality, the column (behind "alias." when given) against parameter n, and its value.
struct KeyMatch {
  // Mentions the value only through its placeholder, so the caller must bind `value` at exactly
  // position n, counted from 1.
  std::string condition;
  DbValue value;
};

// The binder sends text as text, so on PostgreSQL a column the catalogue does not type (an enum,
// a domain over one) or one read through its text form is compared as text, and inet and cidr
// values are cast. The value is only ever bound: a {"raw": ...} object is a value like any other.
Result<KeyMatch> key_match(const QueryDialect& d, std::string_view alias, std::string_view column, ColumnKind kind,
                           const json& value, std::size_t n) {
  const std::string prefix = alias.empty() ? std::string() : fmt::format("{}.", alias);
  if (on_postgres(d) && text_compared(kind)) {
    // A JSON null becomes a typed NULL here, since key_text would turn it into the four-letter
    // text null. Comparing with = against NULL is never true, so such a key matches no row.
    DbValue bound = value.is_null() ? DbValue(DbValue::Null{ColumnKind::Text}) : DbValue(DbValue::Text{key_text(value)});
    return KeyMatch{fmt::format("{}{} = {}", prefix, d.column_text_cast(column), d.param_placeholder(n)),
                    std::move(bound)};
  }
  // Outside the text branch the value is converted to the column's kind first; a value that cannot
  // be converted ends the look-up with that error before any statement runs.
  auto bound = DbValue::from_json(value, kind);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::string placeholder = d.param_cast(n, kind);
  if (on_postgres(d)) {
    if (kind == ColumnKind::Inet) placeholder += "::inet";
    if (kind == ColumnKind::Cidr) placeholder += "::cidr";
  }
  return KeyMatch{fmt::format("{}{} = {}", prefix, d.quote_ident(column), placeholder), std::move(*bound)};
}

// Stops at the first bad name and returns its error. An empty list passes, which is why
// related_statement tests for empty keys separately.
Result<void> check_names(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (auto ok = types::validate_identifier(name); !ok) return ok;
  }
  return {};
}

// "a.x = b.y AND ..." over the column pairs of a key, by position.
std::string pair_conditions(const QueryDialect& d, std::string_view left_alias, std::span<const std::string> left,
                            std::string_view right_alias, std::span<const std::string> right) {
  std::string out;
  // Pairs by position up to the shorter list: {a, b} against {x, y} with aliases t and s gives t.a
  // = s.x AND t.b = s.y, each name quoted. An empty list gives an empty string, which would leave
  // a bare AND or ON in the statement, so callers reject empty keys first.
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += " AND ";
    out += fmt::format("{}.{} = {}.{}", left_alias, d.quote_ident(left[i]), right_alias, d.quote_ident(right[i]));
  }
  return out;
}

// The columns the key references are exactly the source's one-column primary key.
bool references_key(const ForeignKeyInfo& key, std::span<const std::string> primary_key) {
  // When this holds, the referencing column stores the primary key value itself, so the caller can
  // filter on it directly and leave the source table out of the statement. Composite keys fail the
  // test because only one key value is at hand.
  return primary_key.size() == 1 && key.from_columns.size() == 1 && key.to_columns.size() == 1 &&
         key.to_columns[0] == primary_key[0];
}

// `sql` contains exactly one parameter, number 1, and `key` is the value for it; the limit is
// written into the text as a number.
struct RelatedStatement {
  std::string sql;
  DbValue key;
};

// The statement of one relationship for the source row whose first key column is `pk`.
Result<RelatedStatement> related_statement(const QueryDialect& d, std::string_view schema, std::string_view table,
                                           const types::Relationship& rel, std::span<const std::string> primary_key,
                                           ColumnKind pk_kind, const json& pk_value, std::int64_t limit) {
  // front() needs a non-empty list; get_related_records_impl turns away tables without a primary
  // key before calling. With a composite key only this first column takes part in the match.
  const std::string& pk = primary_key.front();
  const std::string source = d.qualify_table(schema, table);
  const ForeignKeyInfo& fk = rel.foreign_key;
  switch (rel.relationship_type) {
    case RelationshipType::OneToMany: {
      // Rows of the referencing table whose key holds the source row's referenced columns.
      if (fk.from_columns.empty()) return std::unexpected(invalid("FK has no columns"));
      if (fk.to_columns.empty()) return std::unexpected(invalid("FK target has no columns"));
      if (auto ok = check_names(fk.from_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_names(fk.to_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = types::validate_identifier(pk); !ok) return std::unexpected(std::move(ok.error()));
      const std::string other = d.qualify_table(fk.from_schema, fk.from_table);
      // Short form: if orders.customer_id references customers.id and the source key is 7, the
      // rows are those of orders where customer_id equals the bound 7. The referencing column is
      // compared under the source key's kind, as that is the kind the value was given for.
      if (references_key(fk, primary_key)) {
        auto m = key_match(d, "", fk.from_columns[0], pk_kind, pk_value, 1);
        if (!m) return std::unexpected(std::move(m.error()));
        return RelatedStatement{fmt::format("SELECT * FROM {} WHERE {} LIMIT {}", other, m->condition, limit),
                                std::move(m->value)};
      }
      // General form, for a key that is composite or references columns other than the primary
      // key: the source row is found by its primary key, then its referenced columns are matched
      // against the referencing ones. EXISTS yields each referencing row once, even if several
      // source rows satisfy the key condition.
      auto m = key_match(d, "s", pk, pk_kind, pk_value, 1);
      if (!m) return std::unexpected(std::move(m.error()));
      return RelatedStatement{
          fmt::format("SELECT t.* FROM {} t WHERE EXISTS (SELECT 1 FROM {} s WHERE {} AND {}) LIMIT {}", other,
                      source, m->condition, pair_conditions(d, "t", fk.from_columns, "s", fk.to_columns), limit),
          std::move(m->value)};
    }
    case RelationshipType::ManyToOne: {
      // The row the source row's own key points to.
      if (fk.from_columns.empty()) return std::unexpected(invalid("FK has no columns"));
      if (fk.to_columns.empty()) return std::unexpected(invalid("FK target has no columns"));
      if (auto ok = check_names(fk.from_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_names(fk.to_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = types::validate_identifier(pk); !ok) return std::unexpected(std::move(ok.error()));
      const std::string parent = d.qualify_table(fk.to_schema, fk.to_table);
      // The bound value identifies the source row, not the parent, so the source has to be read to
      // learn which parent its foreign key holds.
      auto m = key_match(d, "s", pk, pk_kind, pk_value, 1);
      if (!m) return std::unexpected(std::move(m.error()));
      // Neither list is empty here, so this is true exactly when there is one pair to compare, and
      // a scalar subquery is enough. Its LIMIT 1 keeps it to a single value, which = requires. A
      // NULL foreign key equals nothing and gives no rows.
      if (fk.from_columns.size() == 1 || fk.to_columns.size() == 1) {
        return RelatedStatement{
            fmt::format("SELECT t.* FROM {} t WHERE t.{} = (SELECT s.{} FROM {} s WHERE {} LIMIT 1) LIMIT {}", parent,
                        d.quote_ident(fk.to_columns[0]), d.quote_ident(fk.from_columns[0]), source, m->condition,
                        limit),
            std::move(m->value)};
      }
      // Every referencing column has to be selected, because the outer ON can see only what the
      // derived table exposes: for {a, b} the list is s.a, s.b.
      std::string picked;
      for (const auto& c : fk.from_columns) {
        if (!picked.empty()) picked += ", ";
        picked += fmt::format("s.{}", d.quote_ident(c));
      }
      // The alias s is used twice: inside the parentheses it is the source table, outside it is
      // the one-row derived table. The pair conditions refer to the outer one, which works because
      // the picked columns keep their names.
      return RelatedStatement{
          fmt::format("SELECT t.* FROM {} t JOIN (SELECT {} FROM {} s WHERE {} LIMIT 1) s ON {} LIMIT {}", parent,
                      picked, source, m->condition, pair_conditions(d, "t", fk.to_columns, "s", fk.from_columns),
                      limit),
          std::move(m->value)};
    }
    case RelationshipType::ManyToMany: {
      // Rows of the far table linked to the source row through the join table: `fk` is the join
      // table's key to the source, join_table_fk its key to the far table.
      if (!rel.join_table) return std::unexpected(invalid("M2M missing join table"));
      if (!rel.join_table_fk) return std::unexpected(invalid("Could not resolve M2M join columns"));
      const ForeignKeyInfo& far = *rel.join_table_fk;
      if (fk.from_columns.empty() || fk.to_columns.empty()) return std::unexpected(invalid("join FK missing column"));
      if (far.from_columns.empty()) return std::unexpected(invalid("join FK missing column"));
      if (far.to_columns.empty()) return std::unexpected(invalid("target FK missing column"));
      if (auto ok = check_names(fk.from_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_names(far.from_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_names(far.to_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = check_names(fk.to_columns); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = types::validate_identifier(pk); !ok) return std::unexpected(std::move(ok.error()));
      const std::string far_table = d.qualify_table(far.to_schema, far.to_table);
      // The key runs from the join table to the source, so its "from" side names the join table.
      const std::string join = d.qualify_table(fk.from_schema, fk.from_table);
      const std::string far_on = pair_conditions(d, "j", far.from_columns, "t", far.to_columns);
      // The join table already stores the source's primary key in this case, so filtering j by the
      // bound value spares the join to the source.
      if (references_key(fk, primary_key)) {
        auto m = key_match(d, "j", fk.from_columns[0], pk_kind, pk_value, 1);
        if (!m) return std::unexpected(std::move(m.error()));
        return RelatedStatement{fmt::format("SELECT t.* FROM {} t JOIN {} j ON {} WHERE {} LIMIT {}", far_table,
                                            join, far_on, m->condition, limit),
                                std::move(m->value)};
      }
      // Otherwise the source is joined as s to translate its primary key into the columns the join
      // table references. The chain runs from t through j to s, and the key condition applies to
      // s.
      auto m = key_match(d, "s", pk, pk_kind, pk_value, 1);
      if (!m) return std::unexpected(std::move(m.error()));
      return RelatedStatement{
          fmt::format("SELECT t.* FROM {} t JOIN {} j ON {} JOIN {} s ON {} WHERE {} LIMIT {}", far_table, join,
                      far_on, source, pair_conditions(d, "s", fk.to_columns, "j", fk.from_columns), m->condition,
                      limit),
          std::move(m->value)};
    }
  }
  // Every case above returns, so only a relationship type without a case arrives here.
  return std::unexpected(invalid("Relationship not found: " + rel.name));
}

// The text[] parameter of the counts on PostgreSQL, cast to the column's array type.
std::string_view counts_array_cast(ColumnKind kind) {
  // The array gets the column's type so that counts_sql can compare the column uncast; a kind
  // without a cast of its own falls to text[], which suits a column compared through its text
  // form. An element that does not parse as the target type, such as abc for bigint[], makes the
  // whole statement fail. The parameter is fixed as $1, so it must be the statement's only one.
  switch (kind) {
    case ColumnKind::Integer: return "$1::bigint[]";
    case ColumnKind::Float: return "$1::float8[]";
    case ColumnKind::Numeric: return "$1::numeric[]";
    case ColumnKind::Text: return "$1::text[]";
    case ColumnKind::Boolean: return "$1::boolean[]";
    case ColumnKind::Uuid: return "$1::uuid[]";
    case ColumnKind::Date: return "$1::date[]";
    case ColumnKind::Time: return "$1::time[]";
    case ColumnKind::TimeTz: return "$1::timetz[]";
    case ColumnKind::Timestamp: return "$1::timestamp[]";
    case ColumnKind::TimestampTz: return "$1::timestamptz[]";
    case ColumnKind::Inet: return "$1::inet[]";
    case ColumnKind::Cidr: return "$1::cidr[]";
    default: return "$1::text[]";
  }
}

}  // namespace

// The views and references are used again after the coroutine suspends, so the caller must keep
// the connection, names and key pairs alive until the result is in.
asio::awaitable<Result<json>> QueryEngine::get_cell_value(const DatabaseConnection& conn, std::string_view schema,
                                                          std::string_view table, const KeyPairs& pk,
                                                          std::string_view column) {
  // Without a pair the WHERE clause would be empty and the statement malformed.
  if (pk.empty()) co_return std::unexpected(invalid("get_cell_value requires at least one primary key pair"));
  if (auto ok = types::validate_identifier(column); !ok) co_return std::unexpected(std::move(ok.error()));
  // All key names are checked before the first database call, so a bad one costs no round trip.
  for (const auto& [name, value] : pk) {
    if (auto ok = types::validate_identifier(name); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto op = SchemaIntrospector::resolve_columns(conn, schema, table);
  auto columns = co_await std::move(op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));

  const QueryDialect& d = conn.dialect();
  std::string where;
  std::vector<DbValue> binds;
  binds.reserve(pk.size());
  for (const auto& [name, value] : pk) {
    // The parameter number is the count of values bound so far plus one, so the push below must
    // follow each match in the same order: the first pair takes parameter 1 and binds[0], the
    // second parameter 2 and binds[1].
    auto m = key_match(d, "", name, kind_in(*columns, name), value, binds.size() + 1);
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!where.empty()) where += " AND ";
    where += m->condition;
    binds.push_back(std::move(m->value));
  }
  const ColumnKind kind = kind_in(*columns, column);
  // PostgreSQL renders these kinds as text itself, for example ("payload")::text. A pgvector
  // column is kept out by its declared type, since its kind alone could place it among them.
  // Unlike get_record_by_pk, nothing is cut here: the cell comes whole.
  const bool as_text = on_postgres(d) && !postgres::pgvector_base_type(declared_in(*columns, column)) &&
                       (kind == ColumnKind::Text || kind == ColumnKind::Interval || kind == ColumnKind::Json ||
                        kind == ColumnKind::Unknown);
  const std::string expression =
      as_text ? fmt::format("({})::text", d.quote_ident(column)) : d.quote_ident(column);
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE {} LIMIT 1", expression, d.qualify_table(schema, table), where);
  auto run = conn.fetch_optional_with_params(sql, binds);
  auto row = co_await std::move(run);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // No matching row is an ordinary outcome and gives JSON null, not an error.
  if (!*row || (*row)->rows.empty() || (*row)->rows.front().empty()) co_return json();
  co_return (*row)->rows.front().front().to_json();
}

// Reads one row by a single key column, with long text-like values cut to preview_limit characters
// by project_column; get_cell_value is the way to a whole value.
asio::awaitable<Result<json>> QueryEngine::get_record_by_pk(const DatabaseConnection& conn, std::string_view schema,
                                                            std::string_view table, std::string_view pk_column,
                                                            const json& pk_value) {
  const QueryDialect& d = conn.dialect();
  if (auto ok = types::validate_identifier(pk_column); !ok) co_return std::unexpected(std::move(ok.error()));
  auto op = SchemaIntrospector::resolve_columns(conn, schema, table);
  auto columns = co_await std::move(op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));

  std::string select;
  for (const auto& name : columns->column_names) {
    if (!select.empty()) select += ", ";
    const auto projection = project_column(d, name, kind_in(*columns, name), declared_in(*columns, name));
    // A cut column is an expression, so it is aliased back to its own name; a plain one stays as
    // it is. The items follow column_names, an order bind_result_columns relies on later.
    select += aliased_projection(d, name, projection.expression);
  }
  // With no resolved names there is nothing to list, so the row is read as the database gives it.
  if (select.empty()) select = "*";
  auto m = key_match(d, "", pk_column, kind_in(*columns, pk_column), pk_value, 1);
  if (!m) co_return std::unexpected(std::move(m.error()));
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE {} LIMIT 1", select, d.qualify_table(schema, table), m->condition);
  const std::vector<DbValue> binds{std::move(m->value)};
  auto run = conn.fetch_optional_with_params(sql, binds);
  auto row = co_await std::move(run);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->rows.empty()) co_return json();
  // Has to come before the conversion to JSON, which takes the column list as input: names, kinds
  // and declared types are put back by position first. After a "*" select there are no resolved
  // names and the list stays unchanged.
  bind_result_columns(*columns, (*row)->columns);
  co_return types::db_row_to_json((*row)->columns, (*row)->rows.front());
}

// Works in four steps: find the relationship by name, learn the source table's primary key, let
// related_statement write the SQL, then run it. The SQL is returned with the rows.
asio::awaitable<Result<types::QueryResult>> QueryEngine::get_related_records_impl(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table, const json& pk_value,
    std::string_view relationship, std::optional<std::int64_t> limit) {
  // Started before the catalogue reads, so query_time_ms covers those as well as the final
  // statement.
  const auto started = StatementClock::now();
  if (limit && *limit < 0) {
    co_return std::unexpected(invalid(fmt::format("limit must not be negative, got {}", *limit)));
  }
  // A limit of 50000 becomes 10000, one of 20 stays 20, and 0 is accepted and asks for no rows;
  // only negative values are refused above.
  const std::int64_t effective = limit ? std::min(*limit, related_max_limit) : related_default_limit;
  const QueryDialect& d = conn.dialect();

  const introspector::JoinTableVerdicts no_verdicts;  // borrowed by the read until it ends
  auto read = SchemaIntrospector::get_relationships(conn, schema, table, no_verdicts);
  auto relationships = co_await std::move(read);
  if (!relationships) co_return std::unexpected(std::move(relationships.error()));
  const auto rel = std::find_if(relationships->begin(), relationships->end(),
                                [&](const types::Relationship& r) { return r.name == relationship; });
  if (rel == relationships->end()) {
    co_return std::unexpected(invalid(fmt::format("Relationship not found: {}", relationship)));
  }

  std::optional<types::TableDescription> description;
  const std::string key = conn.cache_key(schema, table);
  const auto& cache = conn.schema_cache();
  // The cache is optional. Without one, or when it has no entry for the key, the table is
  // described afresh below.
  if (cache) {
    auto cached = cache->get_description(key);
    description = co_await std::move(cached);
  }
  if (!description) {
    auto describe = SchemaIntrospector::describe_table(conn, schema, table);
    auto described = co_await std::move(describe);
    if (!described) co_return std::unexpected(std::move(described.error()));
    if (cache) {
      // The store is awaited before the description is moved out further down; moving first would
      // hand the cache an emptied value.
      auto store = cache->put_description(key, *described);
      co_await std::move(store);
    }
    description = std::move(*described);
  }

  std::vector<std::string> primary_key;
  ColumnKind pk_kind = ColumnKind::Unknown;
  for (const auto& c : description->columns) {
    if (!c.is_primary_key) continue;
    // The kind belongs to the first key column, the one related_statement compares with the value;
    // later key columns only add their names, which lets references_key recognise a composite key.
    if (primary_key.empty()) pk_kind = c.column_kind;
    primary_key.push_back(c.name);
  }
  if (primary_key.empty()) co_return std::unexpected(invalid("Source table has no PK"));

  auto statement = related_statement(d, schema, table, *rel, primary_key, pk_kind, pk_value, effective);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  const std::vector<DbValue> binds{std::move(statement->key)};
  auto run = conn.fetch_all_with_params(statement->sql, binds);
  auto decoded = co_await std::move(run);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));

  types::QueryResult result;
  // The cells are built while decoded->columns is still intact; the columns may be moved into the
  // result only after this call has read them.
  result.rows = types::ResultRows::from_cells(decoded->columns, std::move(decoded->rows));
  result.columns = std::move(decoded->columns);
  result.sql = std::move(statement->sql);
  result.query_time_ms = elapsed_ms(started);
  co_return result;
}

// Passes its arguments straight on; `values` is a span, so the caller's array must live until the
// count is finished.
asio::awaitable<Result<json>> QueryEngine::get_relation_counts(const DatabaseConnection& conn,
                                                               std::string_view schema, std::string_view table,
                                                               std::string_view column,
                                                               std::span<const json> values) {
  auto op = get_relation_counts_impl(conn, schema, table, column, values);
  co_return co_await std::move(op);
}

namespace {

// The count statement over `n` key texts: one text[] parameter on PostgreSQL, n placeholders
// elsewhere.
std::string counts_sql(const QueryDialect& d, std::string_view schema, std::string_view table, std::string_view column,
                       ColumnKind kind, std::size_t n) {
  const std::string q = d.quote_ident(column);
  const std::string selected = text_compared(kind) ? d.format_as_text(q) : d.column_text_cast(column);
  // Kinds compared as text are matched through their text form, the others through the bare
  // column, which lets an index on it serve.
  const std::string compared = text_compared(kind) ? d.format_as_text(q) : q;
  std::string match;
  if (on_postgres(d)) {
    // All keys travel in one array, so the statement text does not change with their number.
    match = fmt::format("= ANY({})", counts_array_cast(kind));
  } else {
    // The first placeholder takes one character and each further one three, so this covers the
    // whole list: for n = 3, IN (?, ?, ?) has 12 characters and 14 are reserved. n must not be 0,
    // as the list would be empty; get_relation_counts_impl returns before that.
    match.reserve(n * 3 + 5);
    match = "IN (";
    for (std::size_t i = 0; i < n; ++i) match += i ? ", ?" : "?";
    match += ')';
  }
  // Grouping is by the column itself while the name is its text, so two groups may carry the same
  // name; CountFolder merges them. A key no row holds forms no group and is absent from the
  // answer, not reported as 0.
  return fmt::format("SELECT {} AS fk_val, {} AS cnt FROM {} WHERE {} {} GROUP BY {}", selected, d.count_bigint(),
                     d.qualify_table(schema, table), compared, match, q);
}

// The counts' answer, one row after another: one member per group; a repeated text takes the
// later count in its first place. The object's own look-up is a linear scan, so rows are
// appended as they come and repeats are found once all are in, through an open-addressed index
// whose slots are fetched ahead (one cache miss per row otherwise).
class CountFolder {
 public:
  // `expected` only sizes the first allocation; more rows than that are still taken.
  explicit CountFolder(std::size_t expected) : list_(members(out_)) { list_.reserve(expected); }
  // list_ refers to the member vector inside this object's own out_, so a copy would keep writing
  // into the original.
  CountFolder(const CountFolder&) = delete;
  CountFolder& operator=(const CountFolder&) = delete;

  // A row of (key, count); one whose count is no integer or whose key has no text is skipped.
  void add(std::span<DbValue> row) {
    if (row.size() < 2) return;
    const auto* count = row[1].get_if<DbValue::Int>();
    if (!count) return;
    // A text is moved out of the row instead of copied, so the caller must not read that cell
    // afterwards.
    if (auto* text = std::get_if<DbValue::Text>(&row[0].value)) {
      list_.emplace_back(std::move(text->value), count->value);
    } else if (auto name = row[0].to_text()) {
      list_.emplace_back(std::move(*name), count->value);
    }
  }

  // Callable only on an rvalue because it empties the folder: once out_ is moved away, list_ no
  // longer refers to a usable list.
  json finish() && {
    merge_repeats();
    return std::move(out_);
  }

 private:
  using Members = std::vector<json::object_t::value_type>;
  // The object type of ordered_json derives from a vector of pairs, which makes this cast
  // possible. Appending through the vector skips the object's own check for an existing name, so
  // merge_repeats must run before the object leaves the class.
  static Members& members(json& object) { return static_cast<Members&>(object.get_ref<json::object_t&>()); }

  // Whole numbers in rising order (an integer key read in its order) cannot repeat.
  bool rising_integers() const {
    std::int64_t last = 0;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      const std::string& t = list_[i].first;
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be a number and greater than the one before: 2, 10, 11 passes, while
      // 10, 9 or 1, 1 or 1a does not. A failure proves no repeat; it only sends the list through
      // the index.
      if (ec != std::errc() || end != t.data() + t.size() || (i > 0 && v <= last)) return false;
      last = v;
    }
    return true;
  }

  // Each later member of a repeated name gives its count to the first and is dropped.
  void merge_repeats() {
    const std::size_t n = list_.size();
    // Fewer than two members, or strictly rising integers, leave nothing to merge, so no index is
    // built.
    if (n < 2 || rising_integers()) return;
    std::size_t size = 16;
    while (size < n * 2) size *= 2;
    // The size is a power of two, so masking replaces a division, and at least 2n, so half the
    // slots or more stay empty and every probe ends. For 20 members it grows 16, 32, 64.
    const std::size_t mask = size - 1;
    // A slot: the name's hash in the high half, its place plus one in the low half; 0 is empty.
    std::vector<std::uint64_t> slots(size, 0);
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = std::hash<std::string_view>{}(list_[i].first);
    constexpr std::size_t ahead = 8;
    std::vector<bool> dropped;
    for (std::size_t i = 0; i < n; ++i) {
      // Touches the home slot of the member eight places on, so that it is likely in cache when
      // its turn comes.
      if (i + ahead < n) __builtin_prefetch(&slots[hashes[i + ahead] & mask]);
      // Shifting right and back clears the low 32 bits, leaving room for the place. Places
      // therefore have to fit in 32 bits.
      const std::uint64_t tag = hashes[i] >> 32 << 32;
      for (std::size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots[at];
        if (slot == 0) {
          // The place is stored plus one so that member 0 with a zero tag still differs from an
          // empty slot.
          slots[at] = tag | (i + 1);
          break;
        }
        const std::size_t first = (slot & 0xffffffffu) - 1;
        // The tag is compared first, so the names, which lie elsewhere in memory, are read only
        // when the upper hash halves agree. Equal tags do not prove equal names, hence the second
        // test.
        if ((slot >> 32 << 32) == tag && list_[first].first == list_[i].first) {
          // For a:1, b:2, a:3 the first a takes the 3 and the last member is marked, giving a:3,
          // b:2.
          list_[first].second = std::move(list_[i].second);
          if (dropped.empty()) dropped.assign(n, false);
          dropped[i] = true;
          break;
        }
      }
    }
    if (dropped.empty()) return;
    Members kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Names are const inside the object's pairs, so they are copied into a new vector rather
      // than shifted within the old one; the swap then puts that vector into out_.
      if (!dropped[i]) kept.emplace_back(list_[i].first, std::move(list_[i].second));
    }
    list_.swap(kept);
  }

  // Must stay declared before list_: members are initialised in declaration order, and list_ is
  // bound to the vector inside this object.
  json out_ = json::object();
  Members& list_;
};

json fold_counts(DecodedRows& decoded) {
  CountFolder folder(decoded.rows.size());
  // Each row gives up its key text here, so `decoded` is spent after the loop.
  for (auto& row : decoded.rows) folder.add(row);
  return std::move(folder).finish();
}

// SQLite: the column kinds (unless cached), the count and its folding in one blocking call, each
// row folded as it is read; the key texts are bound where they lie.
asio::awaitable<Result<json>> sqlite_relation_counts(const DatabaseConnection& conn, std::string_view schema,
                                                     std::string_view table, std::string_view column,
                                                     std::vector<std::string> texts) {
  // The callable owns copies of the names and the moved key texts, but holds the dialect by
  // pointer, so the connection must stay alive until the call ends.
  auto op = sqlite::SqliteIntrospector::with_resolved_columns<json>(
      conn, schema, table,
      [dialect = &conn.dialect(), s = std::string(schema), t = std::string(table), c = std::string(column),
       texts = std::move(texts)](sqlite::CatalogSession& session,
                                 const types::ResolvedColumns& columns) -> Result<json> {
        const std::string sql = counts_sql(*dialect, s, t, c, kind_in(columns, c), texts.size());
        CountFolder folder(texts.size());
        // Rows go straight into the folder, with no decoded result set in between; if the read
        // fails, the counts gathered so far are discarded with it.
        auto read = sqlite::each_text_bound_row(session, sql, texts, [&](std::span<DbValue> row) { folder.add(row); });
        if (!read) return std::unexpected(std::move(read.error()));
        return std::move(folder).finish();
      });
  co_return co_await std::move(op);
}

}  // namespace

// Answers with an object from key text to count. For the values 7, 7, null, 9, where three rows
// hold 7 and none holds 9, it is {"7": 3}: a repeated value matches the same rows once.
asio::awaitable<Result<json>> QueryEngine::get_relation_counts_impl(const DatabaseConnection& conn,
                                                                    std::string_view schema, std::string_view table,
                                                                    std::string_view column,
                                                                    std::span<const json> values) {
  const QueryDialect& d = conn.dialect();
  if (auto ok = types::validate_identifier(column); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& v : values) {
    // A null key equals no row, and key_text would turn it into the text null, which could match a
    // real text.
    if (v.is_null()) continue;
    texts.push_back(key_text(v));
  }
  // Settled before the engines part ways, so neither path builds a statement over an empty list.
  if (texts.empty()) co_return json::object();
  // SQLite resolves the kinds inside its own single call, so it branches off before the separate
  // look-up of column types below.
  if (d.engine() == DatabaseEngine::Sqlite) {
    auto op = sqlite_relation_counts(conn, schema, table, column, std::move(texts));
    co_return co_await std::move(op);
  }

  auto op = SchemaIntrospector::resolve_column_types(conn, schema, table);
  auto kinds = co_await std::move(op);
  if (!kinds) co_return std::unexpected(std::move(kinds.error()));
  const auto k = kinds->find(column);
  const ColumnKind kind = k == kinds->end() ? ColumnKind::Unknown : k->second;
  // The number of texts fixes the number of placeholders, so the same unchanged list has to be
  // bound below.
  const std::string sql = counts_sql(d, schema, table, column, kind, texts.size());
  auto run = conn.fetch_all_with_text_array_bind(sql, texts);
  auto decoded = co_await std::move(run);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return fold_counts(*decoded);
}

}  // namespace vellumdock::db::query_engine
