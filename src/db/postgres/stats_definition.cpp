/*
 * Reads PostgreSQL's catalogues and statistics to build two answers: per-column statistics of a
 * table, and the SQL definition of a table or view. For statistics, the row estimate is read first
 * because distinct counts and top values are scaled by it; then come the column rows, and on
 * request one more statement per range-like column measures its real minimum and maximum. For a
 * definition, the object's kind is read first and picks the route: table pieces are joined here
 * into a CREATE TABLE, while a view's text is used as the server returns it. Column values arrive
 * as text and pass through one converter to JSON. Nothing is kept between calls.
 */
#include "db/postgres/stats_definition.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/introspector.hpp"
#include "db/schema/traits.hpp"
#include "db/types/log_event.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::postgres {

namespace asio = boost::asio;
using introspector::name_params;
using types::AppError;
using types::ColumnStats;
using types::DbValue;
using types::NamedRow;
using types::ObjectDefinition;
using types::ObjectKind;
using types::RowExt;
using types::TableStats;
using types::TopValue;
using json = nlohmann::ordered_json;

// ── Pure helpers ────────────────────────────────────────────────────────────────────────────

bool is_range_type(std::string_view data_type) {
  // Matched as prefixes because format_type adds modifiers and suffixes: "numeric(10,2)" and
  // "timestamp without time zone" both pass. "int" also lets "interval" through.
  static constexpr std::array<std::string_view, 11> prefixes = {
      "int", "float", "numeric", "decimal", "serial", "smallint", "bigint", "integer", "date", "time", "timestamp"};
  // Matched whole. "bigserial" and "smallserial" need entries of their own, since the prefix
  // "serial" is compared with the start of the name only.
  static constexpr std::array<std::string_view, 5> exact = {"money", "real", "bigserial", "smallserial",
                                                            "double precision"};
  // Both lists are in lower case, so the name is folded once before either is searched.
  const std::string lower = text::to_lower_full(data_type);
  for (const auto prefix : prefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  for (const auto name : exact) {
    if (lower == name) return true;
  }
  return false;
}

namespace {

// Compared by hand, so the answer depends neither on the locale nor on whether char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the digit run at `at`.
std::size_t digits_at(std::string_view s, std::size_t at) {
  // An `at` equal to the text's length gives 0, so callers may ask right after the last character
  // without a check of their own, as decimal_number does for the fraction of "5.".
  std::size_t n = 0;
  while (at + n < s.size() && is_digit(s[at + n])) ++n;
  return n;
}

// An optional sign and one or more digits; the value when it fits int64.
std::optional<std::int64_t> whole_number(std::string_view s) {
  std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Everything after the sign must be digits, which refuses "", "+" and "12a". It also proves the
  // text is not empty before s[0] is read below.
  if (digits_at(s, at) == 0 || at + digits_at(s, at) != s.size()) return std::nullopt;
  // from_chars takes a minus but no plus.
  const std::string_view number = s[0] == '+' ? s.substr(1) : s;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone do not guarantee a fit: "9223372036854775808" is one above the int64 maximum and
  // gives nothing here, after which pg_text_to_json tries it as a double.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A decimal literal: sign, digits with an optional fraction (at least one digit in all), an
// optional exponent. Its value when finite; one too small for a double is a zero of its sign.
std::optional<double> decimal_number(std::string_view s) {
  // The positions and lengths found on the way are kept for the out-of-range case at the end. For
  // "-12.50e3", int_start is 1, int_digits 2, frac_start 4, frac_digits 2 and exponent 3.
  std::size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const bool negative = at == 1 && s[0] == '-';
  const std::size_t int_start = at, int_digits = digits_at(s, at);
  at += int_digits;
  std::size_t frac_start = at, frac_digits = 0;
  if (at < s.size() && s[at] == '.') {
    frac_start = at + 1;
    frac_digits = digits_at(s, frac_start);
    at = frac_start + frac_digits;
  }
  // Refuses "." and a lone sign, and also "NaN" and "Infinity", which from_chars would accept by
  // itself. Those stay text, as JSON has no number for them.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    std::size_t e = at + 1;
    const bool e_negative = e < s.size() && s[e] == '-';
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const std::size_t e_digits = digits_at(s, e);
    if (e_digits == 0) return std::nullopt;
    // The cap keeps the sum from overflowing however many digits follow: at most 1,000,000,000 *
    // 10 + 9 is formed, which fits a long long. The capped value still tells a huge exponent from
    // a tiny one.
    for (std::size_t i = e; i < e + e_digits; ++i) {
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (e_negative) exponent = -exponent;
    at = e + e_digits;
  }
  if (at != s.size()) return std::nullopt;

  const std::string_view number = s[0] == '+' ? s.substr(1) : s;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc() && end == number.data() + number.size()) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  // from_chars reports the same error for too large and too small and leaves `value` untouched, so
  // the digits themselves have to decide below.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: overflow is no number, underflow is zero. The decimal exponent of
  // the first significant digit tells which.
  long long magnitude = 0;
  // Finds the power of ten of the first non-zero digit, before the exponent is applied: 123.4
  // gives 2 and 0.05 gives -2. `found` stops both loops, so the fraction is searched only when the
  // integer part is empty or all zeros.
  bool found = false;
  for (std::size_t i = 0; i < int_digits && !found; ++i) {
    if (s[int_start + i] != '0') {
      magnitude = static_cast<long long>(int_digits - i) - 1;
      found = true;
    }
  }
  for (std::size_t i = 0; i < frac_digits && !found; ++i) {
    if (s[frac_start + i] != '0') {
      magnitude = -static_cast<long long>(i) - 1;
      found = true;
    }
  }
  // "1e400" gives 0 + 400, an overflow, and so no value; "-0.001e-400" gives -3 - 400, an
  // underflow, and so -0.0. With no non-zero digit the number is zero whatever its exponent.
  if (!found || magnitude + exponent < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

}  // namespace

// The order of the attempts matters. Whole numbers are tried before decimals, so "42" stays an
// integer and large int64 values keep every digit instead of being rounded to a double. What
// matches no form is returned as a string, trimmed of surrounding space, so the conversion has no
// failure case.
json pg_text_to_json(std::string_view raw) {
  const std::string_view s = text::trim_space(raw);
  if (s == "t" || text::equals_ascii_ci(s, "true")) return true;
  if (s == "f" || text::equals_ascii_ci(s, "false")) return false;
  if (text::equals_ascii_ci(s, "null")) return nullptr;
  if (auto whole = whole_number(s)) return *whole;
  if (auto number = decimal_number(s)) return *number;
  return std::string(s);
}

// Pairs the values of a PostgreSQL array literal with their frequencies by position. Either input
// missing, a text without its outer braces, an empty array or unequal lengths gives nullopt, so a
// caller never receives an empty list or values matched with the wrong frequencies.
std::optional<std::vector<TopValue>> parse_top_values(std::optional<std::string> most_common_vals,
                                                      std::optional<std::vector<double>> most_common_freqs,
                                                      std::int64_t row_count) {
  if (!most_common_vals || !most_common_freqs) return std::nullopt;
  const std::string_view literal = text::trim_space(*most_common_vals);
  if (literal.size() < 2 || literal.front() != '{' || literal.back() != '}') return std::nullopt;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.empty()) return std::nullopt;

  std::vector<std::string> items;
  std::string item;
  // Commas separate items only outside quotes. The literal {"a,b",c} therefore gives the two items
  // a,b and c: the first comma is read while `quoted` is true and is added to the item.
  bool quoted = false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (!quoted) {
      if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        items.emplace_back(text::trim_space(item));
        item.clear();
      } else {
        item += c;
      }
    } else if (c == '"') {
      // Inside quotes a doubled quote stands for one quote character; the index moves past the
      // second so that it does not close the item.
      if (i + 1 < inner.size() && inner[i + 1] == '"') {
        item += '"';
        ++i;
      } else {
        quoted = false;  // the next character is read outside the quotes
      }
    } else if (c == '\\') {
      // The character after a backslash is taken as it stands, so an escaped quote neither ends
      // the item nor leaves its backslash in it.
      if (i + 1 < inner.size()) item += inner[++i];  // a backslash at the very end is dropped
    } else {
      item += c;
    }
  }
  // No comma follows the last item, so the loop leaves it in `item` and it is added here.
  if (const std::string_view last = text::trim_space(item); !last.empty()) items.emplace_back(last);

  // Frequencies are looked up by index below, so the two lists must have the same length before
  // the loop starts.
  if (items.size() != most_common_freqs->size()) return std::nullopt;
  std::vector<TopValue> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(TopValue::estimated(pg_text_to_json(items[i]), row_count, (*most_common_freqs)[i]));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::int64_t distinct_count(double n_distinct, std::int64_t row_count) {
  if (n_distinct < 0) return TopValue::estimate_count(row_count, -n_distinct);
  // NaN fails the comparison above and would fail the one below too, reaching a cast to integer
  // that is undefined for it.
  if (std::isnan(n_distinct)) return 0;
  // 2^63 is exact as a double, whereas the int64 maximum, one less, is not. Testing against it
  // with >= keeps every value that reaches the cast within range.
  constexpr double two_63 = 9223372036854775808.0;
  if (n_distinct >= two_63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(n_distinct);  // truncated
}

std::string assemble_create_table_ddl(std::string_view schema, std::string_view table,
                                      const std::optional<std::string>& columns_def,
                                      const std::optional<std::string>& pk_def,
                                      const std::optional<std::string>& extra_def) {
  std::string out = "CREATE TABLE ";
  out.append(schema::qualify_identifiers(schema, table, '"')).append(" (\n");
  bool first = true;
  // A piece is null when the table has nothing of that sort, such as no primary key. The separator
  // is written before each kept piece but the first, so columns and constraints without a key
  // between them are still joined by a single ",\n". The pieces bring their own indentation and
  // inner commas from table_definition_sql.
  for (const auto* piece : {&columns_def, &pk_def, &extra_def}) {
    if (!*piece || (*piece)->empty()) continue;
    if (!first) out.append(",\n");
    out.append(**piece);
    first = false;
  }
  out.append("\n);");
  return out;
}

// ── Statements ──────────────────────────────────────────────────────────────────────────────

const std::string_view row_estimate_stats_sql = R"(
            SELECT COALESCE(c.reltuples, 0)::bigint AS val
            FROM pg_class c
            JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = $1 AND c.relname = $2
            )";

// An inheritance parent has a row of its own (inherited false) and one over its children
// (inherited true) per column; a partitioned table only the latter. One per column: its own first.
const std::string_view column_stats_sql = R"(
            SELECT DISTINCT ON (a.attnum)
                s.attname AS column_name,
                format_type(a.atttypid, a.atttypmod) AS data_type,
                s.null_frac::float8 AS null_fraction,
                s.n_distinct::float8 AS n_distinct,
                s.most_common_vals::text AS most_common_vals,
                s.most_common_freqs::float8[] AS most_common_freqs,
                s.avg_width::float8 AS avg_width
            FROM pg_stats s
            JOIN pg_attribute a
                ON a.attname = s.attname
                AND a.attrelid = (
                    SELECT c.oid FROM pg_class c
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    WHERE n.nspname = $1 AND c.relname = $2
                )
            WHERE s.schemaname = $1 AND s.tablename = $2
            ORDER BY a.attnum, s.inherited
            )";

// Identifiers cannot be bound as parameters, so the names are quoted into the text. The casts to
// text make every column type arrive in one form that pg_text_to_json can read. Unlike the other
// statistics, this reads the table itself, which can mean a full scan when no index serves the
// column.
std::string min_max_sql(std::string_view column, std::string_view schema, std::string_view table) {
  const std::string quoted = schema::quote_identifier(column, '"');
  std::string sql = "SELECT min(";
  sql.append(quoted).append(")::text AS min_val, max(").append(quoted).append(")::text AS max_val\n");
  sql.append("               FROM ").append(schema::qualify_identifiers(schema, table, '"'));
  return sql;
}

// The four kinds are ordinary table, partitioned table, view and materialized view. An index or a
// sequence of that name gives no row, which get_object_definition reports as not found.
const std::string_view definition_kind_sql = R"(
            SELECT c.relkind::text AS val
            FROM pg_class c
            JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p', 'v', 'm')
            )";

// A generated column keeps its expression as such, an identity column its identity; neither has
// a default of its own.
const std::string_view table_definition_sql = R"(
                    SELECT
                        string_agg(
                            '  ' || quote_ident(a.attname) || ' ' ||
                            pg_catalog.format_type(a.atttypid, a.atttypmod) ||
                            CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END ||
                            CASE
                                WHEN a.attgenerated = 's'
                                THEN ' GENERATED ALWAYS AS (' || pg_catalog.pg_get_expr(d.adbin, a.attrelid) || ') STORED'
                                WHEN a.attgenerated = 'v'
                                THEN ' GENERATED ALWAYS AS (' || pg_catalog.pg_get_expr(d.adbin, a.attrelid) || ') VIRTUAL'
                                WHEN a.atthasdef
                                THEN ' DEFAULT ' || pg_catalog.pg_get_expr(d.adbin, a.attrelid)
                                ELSE ''
                            END ||
                            CASE a.attidentity
                                WHEN 'a' THEN ' GENERATED ALWAYS AS IDENTITY'
                                WHEN 'd' THEN ' GENERATED BY DEFAULT AS IDENTITY'
                                ELSE ''
                            END,
                            E',\n'
                            ORDER BY a.attnum
                        ) AS columns_def,
                        (
                            SELECT '  PRIMARY KEY (' ||
                                string_agg(quote_ident(a2.attname), ', ' ORDER BY u.ordinality) || ')'
                            FROM pg_index i
                            JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS u(attnum, ordinality) ON true
                            JOIN pg_attribute a2 ON a2.attrelid = i.indrelid AND a2.attnum = u.attnum
                            WHERE i.indrelid = c.oid AND i.indisprimary
                        ) AS pk_def,
                        (
                            SELECT string_agg(
                                '  CONSTRAINT ' || quote_ident(con.conname) || ' ' ||
                                pg_get_constraintdef(con.oid),
                                E',\n'
                                ORDER BY con.contype, con.conname
                            )
                            FROM pg_constraint con
                            WHERE con.conrelid = c.oid AND con.contype IN ('f', 'u', 'c')
                        ) AS extra_def
                    FROM pg_class c
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
                    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
                    WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p')
                    GROUP BY c.oid
                    )";

// The definition is the view's query alone, without a CREATE VIEW around it. pg_matviews lists
// materialized views only, hence the outer join; a plain view stores no rows and always counts as
// populated.
const std::string_view view_definition_sql = R"(
                    SELECT
                        n.nspname AS schema_name,
                        c.relname AS view_name,
                        CASE c.relkind WHEN 'v' THEN 'view' ELSE 'materialized_view' END AS object_kind,
                        pg_get_viewdef(c.oid, true) AS definition,
                        CASE c.relkind WHEN 'm' THEN COALESCE(m.ispopulated, false) ELSE true END AS is_populated
                    FROM pg_class c
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    LEFT JOIN pg_matviews m ON m.schemaname = n.nspname AND m.matviewname = c.relname
                    WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('v', 'm')
                    )";

// ── Reads ───────────────────────────────────────────────────────────────────────────────────

namespace {

// "<What> not found: <schema>.<name>"
AppError not_found(std::string_view what, std::string_view schema, std::string_view name) {
  return AppError::InvalidParameter{fmt::format("{} not found: {}.{}", what, schema, name)};
}

}  // namespace

asio::awaitable<void> fetch_min_max(const DatabaseConnection& conn, std::string_view schema, std::string_view table,
                                    ColumnStats& column) {
  // A column whose name fails the check is passed over: it keeps its other statistics and simply
  // has no minimum or maximum.
  if (!types::validate_identifier(column.column)) co_return;
  const std::string sql = min_max_sql(column.column, schema, table);
  // A generated text over checked, quoted names: no text scan (a column may be called "update").
  auto op = conn.fetch_named_optional(sql, {});
  auto row = co_await std::move(op);
  // A failed statement is dropped here rather than returned, so one column that cannot be measured
  // does not cost the caller the statistics already gathered.
  if (!row || !*row) co_return;
  // An empty table, or a column holding only nulls, still gives one row, with both values null;
  // the fields then stay as they were.
  if (auto min = RowExt::get_optional_str(**row, "min_val")) column.min = pg_text_to_json(*min);
  if (auto max = RowExt::get_optional_str(**row, "max_val")) column.max = pg_text_to_json(*max);
}

asio::awaitable<Result<TableStats>> get_table_stats(const DatabaseConnection& conn, std::string_view schema_name,
                                                    std::string_view table_name, bool include_min_max) {
  // Both names are checked before anything is sent. The catalogue reads bind them as parameters,
  // but min_max_sql later writes them into statement text.
  if (auto ok = types::validate_identifier(schema_name); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = types::validate_identifier(table_name); !ok) co_return std::unexpected(std::move(ok.error()));
  TableStats stats;
  stats.schema = std::string(schema_name);
  stats.table = std::string(table_name);
  const auto params = name_params(stats.schema, stats.table);

  auto estimate_op = conn.fetch_named_optional(row_estimate_stats_sql, params);
  auto estimate = co_await std::move(estimate_op);
  if (!estimate) co_return std::unexpected(std::move(estimate.error()));
  // A table that is not in the catalogue counts as 0 rows and is no error; the column read then
  // finds nothing either, and the answer has an empty column list.
  stats.row_count = *estimate ? RowExt::get_i64(**estimate, "val") : 0;

  auto rows_op = conn.fetch_named_with(column_stats_sql, params);
  auto rows = co_await std::move(rows_op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  stats.columns.reserve(rows->size());
  for (const NamedRow& row : *rows) {
    ColumnStats c;
    c.column = RowExt::get_str(row, "column_name");
    c.data_type = RowExt::get_str(row, "data_type");
    // Needs row_count from the first read, as does parse_top_values below, so the two statements
    // cannot change places.
    c.distinct_count = distinct_count(RowExt::get_f64(row, "n_distinct"), stats.row_count);
    c.null_fraction = RowExt::get_f64(row, "null_fraction");
    c.top_values = parse_top_values(RowExt::get_optional_str(row, "most_common_vals"),
                                    RowExt::get_optional_f64_vec(row, "most_common_freqs"), stats.row_count);
    c.avg_length = RowExt::get_f64(row, "avg_width");
    // Costs one extra statement for each matching column, run one after another, which is why the
    // caller has to ask for it. The column is filled through a reference and is moved into the
    // list only after the wait has ended.
    if (include_min_max && is_range_type(c.data_type)) {
      auto measuring = fetch_min_max(conn, stats.schema, stats.table, c);
      co_await std::move(measuring);
    }
    stats.columns.push_back(std::move(c));
  }
  // Stamped after the last read, so it marks the end of the collection and not its start.
  stats.collected_at = types::log_event_now_ms();
  co_return stats;
}

// The names are not checked here: they reach the server only as bound parameters, and
// assemble_create_table_ddl quotes them in the text it returns. Each step gives up on the first
// failure and passes the server's error on.
asio::awaitable<Result<ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                std::string_view schema_name, std::string_view name) {
  const auto params = name_params(schema_name, name);
  auto kind_op = conn.fetch_named_optional(definition_kind_sql, params);
  auto kind = co_await std::move(kind_op);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  if (!*kind) co_return std::unexpected(not_found("Object", schema_name, name));
  const std::string relkind = RowExt::get_str(**kind, "val");

  ObjectDefinition d;
  if (relkind == "r" || relkind == "p") {
    auto table_op = conn.fetch_named_optional(table_definition_sql, params);
    auto row = co_await std::move(table_op);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // The kind and the definition are read by separate statements, so the table can be dropped
    // between them; that ends as not found too.
    if (!*row) co_return std::unexpected(not_found("Table", schema_name, name));
    d.schema = std::string(schema_name);
    d.name = std::string(name);
    d.object_kind = ObjectKind::Table;
    d.definition = assemble_create_table_ddl(schema_name, name, RowExt::get_optional_str(**row, "columns_def"),
                                             RowExt::get_optional_str(**row, "pk_def"),
                                             RowExt::get_optional_str(**row, "extra_def"));
    d.is_populated = true;
    co_return d;
  }
  // Only 'v' and 'm' can get this far, since definition_kind_sql admits four kinds and the two
  // table kinds have returned above.
  auto view_op = conn.fetch_named_optional(view_definition_sql, params);
  auto row = co_await std::move(view_op);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(not_found("View", schema_name, name));
  d.schema = RowExt::get_str(**row, "schema_name");
  d.name = RowExt::get_str(**row, "view_name");
  // The statement's CASE yields just two texts, so whatever is not "view" is a materialized view.
  // A new kind added to the SQL would need a branch here as well.
  d.object_kind = RowExt::get_str(**row, "object_kind") == "view" ? ObjectKind::View : ObjectKind::MaterializedView;
  d.definition = RowExt::get_str(**row, "definition");
  d.is_populated = RowExt::get_bool(**row, "is_populated");
  co_return d;
}

}  // namespace vellumdock::db::postgres
