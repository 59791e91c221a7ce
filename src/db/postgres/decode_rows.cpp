/*
 * Turns the text-form results of libpq into DbValue cells or straight into JSON text. A column's
 * type name, taken from the table of built-in OIDs or from PgTypeCache, is made into a Plan once,
 * and the cells of that column are read by it. read_cell does the typed read; when it fails,
 * RowReader logs a warning and shows the cell through raw_preview instead, so one odd value does
 * not lose the row. RowsText can skip the DbValue: write_cell_text writes the same JSON directly
 * and answers false where the value path has to take over. The Plans hold views of the caller's
 * type names, which therefore have to outlive the reader.
 */
#include "db/postgres/decode_rows.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "codec/json_writer.hpp"
#include "db/postgres/decode.hpp"
#include "db/postgres/types.hpp"
#include "db/types/datetime.hpp"
#include "db/types/uuid.hpp"
#include "db/value_text.hpp"
#include "logging.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::postgres {

namespace {
// The fallback warnings of the decoder, under the connection module that runs it.
const logging::Logger log("vellumdock_lib::db::postgres::connection");
}  // namespace

using types::AppError;
using types::ArrayElemKind;
using types::ColumnKind;
using types::ColumnMeta;
using types::DateTime;
using types::DbError;
using types::DbFailure;
using types::DbValue;
using types::TextCursor;
using types::TimeOfDay;
using json = nlohmann::ordered_json;

// ── Type names ──────────────────────────────────────────────────────────────────────────────

namespace {

// One base type and its array type. Where there is no array type, as for UNKNOWN and VOID,
// array_oid is 0 and array_name is empty.
struct BuiltinType {
  std::uint32_t oid;
  std::string_view name;
  std::uint32_t array_oid;
  std::string_view array_name;
};

// Built-in types whose OIDs are fixed in every PostgreSQL release, with their array types.
constexpr BuiltinType builtin_types[] = {
    {16, "BOOL", 1000, "BOOL[]"},
    {17, "BYTEA", 1001, "BYTEA[]"},
    {18, "CHAR", 1002, "CHAR[]"},
    {19, "NAME", 1003, "NAME[]"},
    {20, "INT8", 1016, "INT8[]"},
    {21, "INT2", 1005, "INT2[]"},
    {22, "INT2VECTOR", 1006, "INT2VECTOR[]"},
    {23, "INT4", 1007, "INT4[]"},
    {24, "REGPROC", 1008, "REGPROC[]"},
    {25, "TEXT", 1009, "TEXT[]"},
    {26, "OID", 1028, "OID[]"},
    {27, "TID", 1010, "TID[]"},
    {28, "XID", 1011, "XID[]"},
    {29, "CID", 1012, "CID[]"},
    {30, "OIDVECTOR", 1013, "OIDVECTOR[]"},
    {114, "JSON", 199, "JSON[]"},
    {142, "XML", 143, "XML[]"},
    {600, "POINT", 1017, "POINT[]"},
    {601, "LSEG", 1018, "LSEG[]"},
    {602, "PATH", 1019, "PATH[]"},
    {603, "BOX", 1020, "BOX[]"},
    {604, "POLYGON", 1027, "POLYGON[]"},
    {628, "LINE", 629, "LINE[]"},
    {650, "CIDR", 651, "CIDR[]"},
    {700, "FLOAT4", 1021, "FLOAT4[]"},
    {701, "FLOAT8", 1022, "FLOAT8[]"},
    {705, "UNKNOWN", 0, {}},
    {718, "CIRCLE", 719, "CIRCLE[]"},
    {774, "MACADDR8", 775, "MACADDR8[]"},
    {790, "MONEY", 791, "MONEY[]"},
    {829, "MACADDR", 1040, "MACADDR[]"},
    {869, "INET", 1041, "INET[]"},
    {1033, "ACLITEM", 1034, "ACLITEM[]"},
    {1042, "BPCHAR", 1014, "BPCHAR[]"},
    {1043, "VARCHAR", 1015, "VARCHAR[]"},
    {1082, "DATE", 1182, "DATE[]"},
    {1083, "TIME", 1183, "TIME[]"},
    {1114, "TIMESTAMP", 1115, "TIMESTAMP[]"},
    {1184, "TIMESTAMPTZ", 1185, "TIMESTAMPTZ[]"},
    {1186, "INTERVAL", 1187, "INTERVAL[]"},
    {1266, "TIMETZ", 1270, "TIMETZ[]"},
    {1560, "BIT", 1561, "BIT[]"},
    {1562, "VARBIT", 1563, "VARBIT[]"},
    {1700, "NUMERIC", 1231, "NUMERIC[]"},
    {1790, "REFCURSOR", 2201, "REFCURSOR[]"},
    {2202, "REGPROCEDURE", 2207, "REGPROCEDURE[]"},
    {2203, "REGOPER", 2208, "REGOPER[]"},
    {2204, "REGOPERATOR", 2209, "REGOPERATOR[]"},
    {2205, "REGCLASS", 2210, "REGCLASS[]"},
    {2206, "REGTYPE", 2211, "REGTYPE[]"},
    {2249, "RECORD", 2287, "RECORD[]"},
    {2275, "CSTRING", 1263, "CSTRING[]"},
    {2278, "VOID", 0, {}},
    {2950, "UUID", 2951, "UUID[]"},
    {2970, "TXID_SNAPSHOT", 2949, "TXID_SNAPSHOT[]"},
    {3220, "PG_LSN", 3221, "PG_LSN[]"},
    {3614, "TSVECTOR", 3643, "TSVECTOR[]"},
    {3615, "TSQUERY", 3645, "TSQUERY[]"},
    {3642, "GTSVECTOR", 3644, "GTSVECTOR[]"},
    {3734, "REGCONFIG", 3735, "REGCONFIG[]"},
    {3769, "REGDICTIONARY", 3770, "REGDICTIONARY[]"},
    {3802, "JSONB", 3807, "JSONB[]"},
    {3904, "INT4RANGE", 3905, "INT4RANGE[]"},
    {3906, "NUMRANGE", 3907, "NUMRANGE[]"},
    {3908, "TSRANGE", 3909, "TSRANGE[]"},
    {3910, "TSTZRANGE", 3911, "TSTZRANGE[]"},
    {3912, "DATERANGE", 3913, "DATERANGE[]"},
    {3926, "INT8RANGE", 3927, "INT8RANGE[]"},
    {4072, "JSONPATH", 4073, "JSONPATH[]"},
    {4089, "REGNAMESPACE", 4090, "REGNAMESPACE[]"},
    {4096, "REGROLE", 4097, "REGROLE[]"},
    {4191, "REGCOLLATION", 4192, "REGCOLLATION[]"},
    {4451, "INT4MULTIRANGE", 6150, "INT4MULTIRANGE[]"},
    {4532, "NUMMULTIRANGE", 6151, "NUMMULTIRANGE[]"},
    {4533, "TSMULTIRANGE", 6152, "TSMULTIRANGE[]"},
    {4534, "TSTZMULTIRANGE", 6153, "TSTZMULTIRANGE[]"},
    {4535, "DATEMULTIRANGE", 6155, "DATEMULTIRANGE[]"},
    {4536, "INT8MULTIRANGE", 6157, "INT8MULTIRANGE[]"},
    {5038, "PG_SNAPSHOT", 5039, "PG_SNAPSHOT[]"},
    {5069, "XID8", 271, "XID8[]"},
};

}  // namespace

// Scans the table once and tests both OIDs of a row, so 23 gives "INT4" and 1007 gives "INT4[]".
// The views returned point at literals and stay valid for the whole run.
std::optional<std::string_view> builtin_type_name(std::uint32_t oid) {
  for (const auto& t : builtin_types) {
    if (t.oid == oid) return t.name;
    // OID 0 has to be ruled out here: the rows without an array type carry array_oid 0, and a
    // match on one would answer an empty name instead of nothing.
    if (t.array_oid == oid && oid != 0) return t.array_name;
  }
  return std::nullopt;
}

// Works in two passes. The first, under the lock, fills in built-in and cached names and collects
// the OIDs it could not resolve; the look-up then runs without the lock, and the second pass
// stores its rows and fills the gaps. Two threads may thus ask for the same OID at once, which
// only stores the entry twice. A column still unresolved is called "unknown"; that name is not
// cached, so a later call asks again.
std::vector<std::string> PgTypeCache::column_type_names(const pg_result* result,
                                                        const Lookup& lookup) {
  const int n = PQnfields(result);
  std::vector<std::string> names(static_cast<std::size_t>(n));
  std::vector<std::uint32_t> missing;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t oid = PQftype(result, i);
      if (const auto b = builtin_type_name(oid)) {
        names[static_cast<std::size_t>(i)] = *b;
      } else if (const auto it = names_.find(oid); it != names_.end()) {
        names[static_cast<std::size_t>(i)] = it->second.name;
      } else if (std::find(missing.begin(), missing.end(), oid) == missing.end()) {
        // Each OID is asked for once, even when several columns share the type.
        missing.push_back(oid);
      }
    }
  }
  if (missing.empty()) return names;
  std::vector<TypeRow> found;
  // An empty `lookup` is allowed, and a failed one is only logged: in both cases `found` stays
  // empty and the open columns end up as "unknown".
  if (lookup) {
    auto answer = lookup(missing);
    if (answer) {
      found = std::move(*answer);
    } else {
      spdlog::warn("type name look-up failed error={}", answer.error().display());
    }
  }
  // The mutex was free during the look-up, so the cache may have changed meanwhile, even been
  // cleared; the names are therefore searched again rather than remembered from the first pass.
  std::lock_guard lock(mutex_);
  for (auto& row : found) names_.insert_or_assign(row.oid, Entry{std::move(row.name), row.delimiter});
  for (int i = 0; i < n; ++i) {
    auto& name = names[static_cast<std::size_t>(i)];
    // An empty name marks a column the first pass left open.
    if (!name.empty()) continue;
    const auto it = names_.find(PQftype(result, i));
    name = it != names_.end() ? it->second.name : "unknown";
  }
  return names;
}

// Reads only what is already cached and looks nothing up, so call column_type_names on the same
// result first. A type that is not in the cache gets ',', which is right for the built-in arrays
// other than box.
std::vector<char> PgTypeCache::column_delimiters(const pg_result* result) const {
  constexpr std::uint32_t box_array = 1020;  // the one built-in element type whose delimiter is not ','
  const int n = PQnfields(result);
  std::vector<char> out(static_cast<std::size_t>(n), ',');
  std::lock_guard lock(mutex_);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t oid = PQftype(result, i);
    if (oid == box_array) {
      out[static_cast<std::size_t>(i)] = ';';
    } else if (const auto it = names_.find(oid); it != names_.end()) {
      out[static_cast<std::size_t>(i)] = it->second.delimiter;
    }
  }
  return out;
}

// Knows the looked-up types only; column_type_names does not put built-in ones in the cache. The
// name is returned as a copy, so a later clear() does not affect it.
std::optional<std::string> PgTypeCache::cached(std::uint32_t oid) const {
  std::lock_guard lock(mutex_);
  if (const auto it = names_.find(oid); it != names_.end()) return it->second.name;
  return std::nullopt;
}

void PgTypeCache::clear() {
  std::lock_guard lock(mutex_);
  names_.clear();
}

// The closure keeps the bare connection pointer, so the connection must outlive it. It runs a
// blocking query, which means that the connection must not be in the middle of another command
// when the closure is called.
PgTypeCache::Lookup catalogue_lookup(pg_conn* conn) {
  return [conn](std::span<const std::uint32_t> oids) -> Result<std::vector<PgTypeCache::TypeRow>> {
    // All OIDs travel as one text parameter in array form: 16385 and 16390 become "{16385,16390}".
    // The size test leaves out the comma before the first one, when the list holds just the brace.
    std::string list = "{";
    for (const auto oid : oids) {
      if (list.size() > 1) list += ',';
      list += std::to_string(oid);
    }
    list += '}';
    const char* values[] = {list.c_str()};
    const Oid types[] = {1028};  // oid[]
    // The join reaches the element type of true arrays only (category 'A'), because the delimiter
    // belongs to the element type. Any other type has no match there and gets ',' from coalesce.
    // The last argument, 0, asks for text results, which the loop below relies on.
    PGresult* res = PQexecParams(
        conn,
        "SELECT t.oid::int8, t.typname::text, coalesce(e.typdelim, ',')::text FROM pg_catalog.pg_type t "
        "LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem AND t.typcategory = 'A' WHERE t.oid = ANY($1)",
        1, types, values, nullptr, nullptr, 0);
    // A null result, which libpq gives when it runs out of memory, lands here too: its status
    // counts as a fatal error, its message is empty, and PQclear accepts it. The connection's own
    // message is used in that case.
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(res);
      if (message.empty()) message = PQerrorMessage(conn);
      PQclear(res);
      return std::unexpected(AppError(DbError::of(DbFailure::Other, std::move(message))));
    }
    std::vector<PgTypeCache::TypeRow> out;
    for (int r = 0; r < PQntuples(res); ++r) {
      const char* delimiter = PQgetvalue(res, r, 2);
      // The strings belong to `res`, so they are copied into the row before PQclear frees them.
      out.push_back({static_cast<std::uint32_t>(std::stoul(PQgetvalue(res, r, 0))), PQgetvalue(res, r, 1),
                     delimiter[0] != '\0' ? delimiter[0] : ','});
    }
    PQclear(res);
    return out;
  };
}

// ── Text forms (DateStyle ISO) ──────────────────────────────────────────────────────────────

namespace {

// " BC" after a date turns year y into 1 - y (there is no year 0 in PostgreSQL's text).
bool eat_bc(TextCursor& c, std::chrono::year_month_day& date) {
  // Having no suffix is a success that leaves the date alone; false means only that the shifted
  // date does not exist.
  if (!c.eat(" BC")) return true;
  const int y = static_cast<int>(date.year());
  // 44 BC is read as year 44 and becomes 1 - 44 = -43. Leap years move with the shift, hence the
  // ok() afterwards: 29 February of 4 BC would fall in year -3, which has no such day.
  date = std::chrono::year_month_day{std::chrono::year{1 - y}, date.month(), date.day()};
  return date.ok();
}

// The whole text has to be used up: anything left after the date and its optional " BC" makes the
// read fail.
std::optional<std::chrono::year_month_day> pg_date(std::string_view text) {
  TextCursor c{text};
  auto d = read_date(c, types::DateForm::Server);
  if (!d || !eat_bc(c, *d) || !c.done()) return std::nullopt;
  return d;
}

// "YYYY-MM-DD HH:MM:SS[.f]", "+HH[:MM[:SS]]" when zoned, then " BC"; zoned values in UTC.
constexpr types::DateTimeForm pg_timestamp_form{types::DateForm::Server, " ",
                                                types::TimeForm::Seconds};
constexpr types::DateTimeForm pg_timestamptz_form{
    types::DateForm::Server, " ", types::TimeForm::Seconds, types::ZoneForm::Required,
    types::OffsetForm::HourToSecond};

// The suffix stands after the offset, so the date is corrected while the value is still local
// time. utc() has to come last, since applying the offset can move the value into another day or
// year.
std::optional<DateTime> pg_timestamp(std::string_view text, bool zoned) {
  TextCursor c{text};
  auto ts = read_datetime(c, zoned ? pg_timestamptz_form : pg_timestamp_form);
  if (!ts || !eat_bc(c, ts->local.date) || !c.done()) return std::nullopt;
  return ts->utc();
}

// Takes the whole text or nothing. from_chars ignores the locale and refuses leading blanks, a
// leading '+' and values outside T, so "40000" gives nothing as an int16. For floating types it
// also reads "NaN", "Infinity" and "-Infinity", the words the server writes.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The server writes a boolean as a single letter; "true" or "T" is refused.
std::optional<bool> pg_bool(std::string_view s) {
  if (s == "t") return true;
  if (s == "f") return false;
  return std::nullopt;
}

// JSON has no notation for NaN or the infinities.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The elements of a one-dimensional array literal ("{1,NULL,\"a b\"}", optionally after its
// bounds "[0:1]="), split at `delimiter`; nothing for another shape.
std::optional<std::vector<std::optional<std::string>>> parse_pg_array(std::string_view text, char delimiter) {
  TextCursor c{text};
  // With bounds, as in "[0:1]={7,8}", reading starts after the '='. A second '[' before it means a
  // second dimension, which is refused. The bounds themselves are dropped and not checked against
  // the elements.
  if (c.peek() == '[') {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || text.find('[', 1) < eq) return std::nullopt;
    c.pos = eq + 1;
  }
  const auto skip_space = [&] {
    while (c.peek() == ' ' || c.peek() == '\t' || c.peek() == '\n' || c.peek() == '\r') ++c.pos;
  };
  if (!c.eat('{')) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  skip_space();
  // "{}" is an empty array, not a failure. It needs its own test because the loop below expects at
  // least one element.
  if (c.eat('}')) return c.done() ? std::optional(std::move(out)) : std::nullopt;
  while (true) {
    skip_space();
    std::string element;
    bool quoted = false, escaped = false;
    if (c.eat('"')) {
      quoted = true;
      while (true) {
        // The text ended inside the quotes.
        if (c.done()) return std::nullopt;
        const char ch = c.text[c.pos++];
        if (ch == '"') break;
        if (ch == '\\') {
          if (c.done()) return std::nullopt;
          element += c.text[c.pos++];
        } else {
          element += ch;
        }
      }
      // Blanks after the closing quote are skipped; any other character there is neither a
      // delimiter nor '}' and fails at the end of the loop body.
      skip_space();
    } else {
      std::size_t trailing = 0;  // unescaped blanks at the end, which do not count
      while (!c.done() && c.peek() != delimiter && c.peek() != '}') {
        const char ch = c.text[c.pos++];
        // A brace inside an unquoted element opens a nested array, as in "{{1,2},{3,4}}", and a
        // quote may only start an element. Both are refused.
        if (ch == '{' || ch == '"') return std::nullopt;
        if (ch == '\\') {
          if (c.done()) return std::nullopt;
          element += c.text[c.pos++];
          escaped = true;
          trailing = 0;
        } else {
          element += ch;
          trailing = (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') ? trailing + 1 : 0;
        }
      }
      element.resize(element.size() - trailing);
      // Catches "{1,,2}" and "{1,}". An empty element has to be written as "" in quotes, which
      // takes the other branch.
      if (element.empty() && !escaped) return std::nullopt;
    }
    // Only the bare word is a null. Quoted or with an escape in it, it is the four-letter text.
    if (!quoted && !escaped && text::equals_ascii_ci(element, "NULL")) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(element));
    }
    if (c.eat(delimiter)) continue;
    if (c.eat('}')) break;
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return out;
}

}  // namespace

std::string format_pg_timetz(const TimeOfDay& time, std::int32_t offset_seconds) {
  return types::format_timetz(DbValue::TimeTz{time, offset_seconds});
}

// read_scalar uses this for TIMETZ cells and array elements as well, so changing the accepted
// forms changes how columns are read.
std::optional<DbValue::TimeTz> parse_pg_timetz(std::string_view text) {
  return types::parse_zoned_time(text, types::TimeForm::MinutesOrMore, types::OffsetForm::Lenient);
}

std::optional<DateTime> parse_ts_naive(const json& value) {
  static constexpr types::DateTimeForm naive_form{types::DateForm::Server, "T ",
                                                  types::TimeForm::Seconds};
  // Tested first because get_ref throws when the JSON value holds another type.
  if (!value.is_string()) return std::nullopt;
  return types::parse_datetime(value.get_ref<const std::string&>(), naive_form);
}

// ── Cells ───────────────────────────────────────────────────────────────────────────────────

namespace {

// Scalar cells are read by their Typed form, and Array cells are split into elements. Vector cells
// go directly to raw_preview, which knows the pgvector forms. Other covers the rest, TEXT and
// VARCHAR included: the cell is taken as text when it is valid UTF-8.
enum class Rule : std::uint8_t { Scalar, Vector, Array, Other };

// Typed forms of rule 1 and of typed array elements.
enum class Typed : std::uint8_t {
  Bool, Int2, Int4, Int8, Float4, Float8, Numeric, Json, Uuid, Date, Time, TimeTz, Timestamp,
  TimestampTz, None
};

struct TypedName {
  std::string_view name;
  Typed typed;
};

// Names compare exactly, in the upper case that builtin_types uses. A catalogue name in lower
// case, such as "mood", matches none of them and its cells are read as text.
constexpr TypedName typed_names[] = {
    {"BOOL", Typed::Bool},       {"INT2", Typed::Int2},
    {"INT4", Typed::Int4},       {"INT8", Typed::Int8},
    {"FLOAT4", Typed::Float4},   {"FLOAT8", Typed::Float8},
    {"NUMERIC", Typed::Numeric}, {"JSON", Typed::Json},
    {"JSONB", Typed::Json},      {"UUID", Typed::Uuid},
    {"DATE", Typed::Date},       {"TIME", Typed::Time},
    {"TIMETZ", Typed::TimeTz},   {"TIMESTAMP", Typed::Timestamp},
    {"TIMESTAMPTZ", Typed::TimestampTz},
};

Typed typed_of(std::string_view name) {
  for (const auto& t : typed_names) {
    if (t.name == name) return t.typed;
  }
  return Typed::None;
}

// How a column is read, decided once per column from its type name.
struct Plan {
  // A view of the caller's string, which must live as long as the Plan.
  std::string_view type_name;
  Rule rule = Rule::Other;
  Typed typed = Typed::None;  // Scalar: the type; Array: the element type (None: texts)
  char delimiter = ',';       // Array: between elements
};

// The order of the tests matters. pgvector_base_type ignores array marks, so "_vector" and
// "vector[]" become Rule::Vector and do not reach the array test. Of the rest, "INT4[]" becomes an
// Array of Int4 and "_mood" an Array of texts, since "mood" has no typed form. A name that matches
// nothing keeps Rule::Other.
Plan plan_for(std::string_view type_name, char delimiter = ',') {
  Plan p{type_name};
  p.delimiter = delimiter;
  if (const Typed t = typed_of(type_name); t != Typed::None) {
    p.rule = Rule::Scalar;
    p.typed = t;
    return p;
  }
  if (pgvector_base_type(type_name)) {
    p.rule = Rule::Vector;
    return p;
  }
  std::string_view elem;
  if (type_name.starts_with('_')) {
    elem = type_name.substr(1);
  } else if (type_name.size() >= 2 && type_name.ends_with("[]")) {
    elem = type_name.substr(0, type_name.size() - 2);
  } else {
    return p;
  }
  p.rule = Rule::Array;
  p.typed = typed_of(elem);
  if (p.typed == Typed::Json) p.typed = Typed::None;  // json[] reads as texts
  return p;
}

// Gives a NULL cell the kind of its column, so the type is not lost with the value. The three
// integer widths share one kind, as do the two float widths.
ColumnKind null_kind(Typed t) {
  switch (t) {
    case Typed::Bool: return ColumnKind::Boolean;
    case Typed::Int2:
    case Typed::Int4:
    case Typed::Int8: return ColumnKind::Integer;
    case Typed::Float4:
    case Typed::Float8: return ColumnKind::Float;
    case Typed::Numeric: return ColumnKind::Numeric;
    case Typed::Json: return ColumnKind::Json;
    case Typed::Uuid: return ColumnKind::Uuid;
    case Typed::Date: return ColumnKind::Date;
    case Typed::Time: return ColumnKind::Time;
    case Typed::TimeTz: return ColumnKind::TimeTz;
    case Typed::Timestamp: return ColumnKind::Timestamp;
    case Typed::TimestampTz: return ColumnKind::TimestampTz;
    case Typed::None: break;
  }
  return ColumnKind::Unknown;
}

// Quotes at most 64 bytes of the value, so a huge cell does not fill the message: a text of 70
// bytes shows its first 64 and then "...".
AppError decode_error(std::string_view type_name, std::string_view text) {
  constexpr std::size_t shown = 64;
  std::string value(text.substr(0, shown));
  if (text.size() > shown) value += "...";
  return AppError(DbError::of(DbFailure::RowDecode,
                              fmt::format("cannot decode {} value \"{}\"", type_name, value)));
}

// A scalar of type `t` from its text into `out`; false (and `out` as it was) when the text does
// not read as one.
bool read_scalar(Typed t, std::string_view s, DbValue& out) {
  // Each case calls this only after its parse has succeeded, which is what keeps `out` unchanged
  // on failure. It returns true so that a case can store and leave in one statement.
  const auto set = [&](auto value) {
    out.value = std::move(value);
    return true;
  };
  switch (t) {
    case Typed::Bool:
      if (auto b = pg_bool(s)) return set(DbValue::Bool{*b});
      break;
    case Typed::Int2:
      // Parsing into the column's own width makes the range check part of the parse; the value is
      // widened only afterwards.
      if (auto v = parse_number<std::int16_t>(s)) return set(DbValue::Int{*v});
      break;
    case Typed::Int4:
      if (auto v = parse_number<std::int32_t>(s)) return set(DbValue::Int{*v});
      break;
    case Typed::Int8:
      if (auto v = parse_number<std::int64_t>(s)) return set(DbValue::Int{*v});
      break;
    case Typed::Float4:
      // Read as a float first and widened after, which keeps the value the column holds: "0.1"
      // becomes 0.10000000149011612, not the double nearest to 0.1.
      if (auto v = parse_number<float>(s)) return set(DbValue::Float{static_cast<double>(*v)});
      break;
    case Typed::Float8:
      if (auto v = parse_number<double>(s)) return set(DbValue::Float{*v});
      break;
    case Typed::Numeric:
      // Kept as an exact decimal; going through a double would lose digits of long values.
      if (auto d = types::ExactDecimal::parse(s)) return set(DbValue::Decimal{std::move(*d)});
      break;
    case Typed::Json: {
      json doc;
      if (parse_json_text(s, doc)) {
        out.value.emplace<DbValue::Json>(std::move(doc));  // one move into the cell
        return true;
      }
      break;
    }
    case Typed::Uuid:
      if (auto u = parse_uuid(s, types::UuidForm::Hyphenated)) return set(DbValue::Uuid{*u});
      break;
    case Typed::Date:
      if (auto d = pg_date(s)) return set(DbValue::Date{*d});
      break;
    case Typed::Time:
      if (auto tm = parse_time(s, types::TimeForm::Seconds)) return set(DbValue::Time{*tm});
      break;
    case Typed::TimeTz:
      if (auto tz = parse_pg_timetz(s)) return set(*tz);
      break;
    case Typed::Timestamp:
      if (auto ts = pg_timestamp(s, false)) return set(DbValue::Timestamp{*ts});
      break;
    case Typed::TimestampTz:
      if (auto ts = pg_timestamp(s, true)) return set(DbValue::TimestampTz{*ts});
      break;
    case Typed::None: break;
  }
  return false;
}

// The JSON form of one typed array element.
std::optional<json> element_json(Typed t, std::string_view s) {
  switch (t) {  // the common element types without a DbValue in between
    case Typed::Int2:
    // Both widths are parsed as 32 bits, and the range of int2 is tested by hand: "40000" passes
    // for Int4 and gives nothing for Int2.
    case Typed::Int4: return parse_number<std::int32_t>(s).and_then([&](std::int32_t v) {
        return t == Typed::Int4 || (v >= -32768 && v <= 32767) ? std::optional<json>(v) : std::nullopt;
      });
    case Typed::Int8: return parse_number<std::int64_t>(s).transform([](std::int64_t v) { return json(v); });
    case Typed::Bool: return pg_bool(s).transform([](bool v) { return json(v); });
    default: break;
  }
  std::optional<DbValue> v{DbValue::Null{}};
  // After a successful read the variant holds the alternative that belongs to `t`, so the get_if
  // calls below can be used without a null test.
  if (!read_scalar(t, s, *v)) return std::nullopt;
  switch (t) {
    case Typed::Float4:
    // A NaN element thus becomes a JSON null, even though a SQL NULL in the same float array is an
    // error in array_value.
    case Typed::Float8: return finite_or_null(v->get_if<DbValue::Float>()->value);
    case Typed::TimeTz: {
      const auto* tz = v->get_if<DbValue::TimeTz>();
      return json(format_pg_timetz(tz->time, tz->offset_seconds));
    }
    default: return v->to_json();
  }
}

// Element kinds recorded for typed arrays: only the nullable, date and time ones carry theirs.
ArrayElemKind recorded_elem(Typed t) {
  switch (t) {
    case Typed::Date: return ArrayElemKind::Date;
    case Typed::Time: return ArrayElemKind::Time;
    case Typed::TimeTz: return ArrayElemKind::TimeTz;
    case Typed::Timestamp: return ArrayElemKind::Timestamp;
    case Typed::TimestampTz: return ArrayElemKind::TimestampTz;
    default: return ArrayElemKind::Unknown;
  }
}

// Decides whether array_value accepts NULL elements. "{2024-01-01,NULL}" as DATE[] keeps its null,
// while "{1,NULL}" as INT4[] is a decode error.
bool nullable_elements(Typed t) { return recorded_elem(t) != ArrayElemKind::Unknown; }

// The view points into the result and dies with PQclear. A NULL cell gives an empty text just as
// an empty string does, so callers that care must ask PQgetisnull.
std::string_view cell_text(const PGresult* res, int row, int col) {
  return {PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col))};
}

// libpq reports a cell outside the result as NULL, so without this test a wrong index would pass
// for a null value.
bool in_range(const PGresult* res, int row, int col) {
  return row >= 0 && row < PQntuples(res) && col >= 0 && col < PQnfields(res);
}

// The untyped reading of a cell, tried in order: NULL, a pgvector value, valid UTF-8 as text, and
// last a label with the size. It needs no Plan, and the one error it returns is for a cell outside
// the result.
Result<DbValue> raw_preview(const PGresult* res, int row, int col, std::string_view type_name) {
  if (!in_range(res, row, col)) {
    return std::unexpected(AppError(DbError::of(
        DbFailure::RowDecode, fmt::format("no column {} in row {} of the result", col, row))));
  }
  if (PQgetisnull(res, row, col)) {
    return DbValue{DbValue::Null{pgvector_base_type(type_name) ? ColumnKind::Vector
                                                               : ColumnKind::Unknown}};
  }
  const std::string_view bytes = cell_text(res, row, col);
  const Bytes raw{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  if (auto v = decode_pgvector_decoded(type_name, raw)) {
    // A dense vector is shown as an array of Float4 elements; a sparse one has no array form and
    // becomes a JSON object.
    if (std::holds_alternative<PgVectorDecoded::Dense>(v->value)) {
      return DbValue{DbValue::Array{v->to_json(), ArrayElemKind::Float4}};
    }
    return DbValue{DbValue::Json{v->to_json()}};
  }
  if (text::valid_utf8(bytes)) return DbValue{DbValue::Text{std::string(bytes)}};
  // Bytes that are not text are described instead of shown: 12 of them under the type "_MOOD" give
  // "mood[] (12 bytes)".
  std::string label(type_name);
  std::transform(label.begin(), label.end(), label.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  if (label.starts_with('_')) label = label.substr(1) + "[]";
  return DbValue{DbValue::Text{fmt::format("{} ({} bytes)", label, bytes.size())}};
}

// raw_preview into `cell`.
Result<void> preview_into(const PGresult* res, int row, int col, std::string_view type_name, DbValue& cell) {
  auto preview = raw_preview(res, row, col, type_name);
  if (!preview) return std::unexpected(std::move(preview.error()));
  cell = std::move(*preview);
  return {};
}

// The element count of a plain array text: braces around elements without quotes, escapes,
// blanks or braces, none of them empty. parse_pg_array reads such a text as the texts between
// its delimiters, NULL (in any case) for a null element.
std::optional<std::size_t> plain_array_size(std::string_view text, char delimiter) {
  // Lets read_array and write_plain_array split at the delimiter without handling quotes. A
  // refusal does not mean the text is malformed, only that parse_pg_array has to read it.
  // "{1,2,3}" gives 3, "{}" gives 0 and "{a b}" gives nothing.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.empty()) return 0;
  std::size_t count = 1;
  // Starting as if a delimiter had just been read makes a leading one count as an empty element,
  // so "{,1}" is refused. The test after the loop does the same for "{1,}".
  char prev = delimiter;
  for (const char ch : inner) {
    switch (ch) {
      case '"':
      case '\\':
      case '{':
      case '}':
      case ' ':
      case '\t':
      case '\n':
      case '\r': return std::nullopt;
      default:
        if (ch != delimiter) break;
        if (prev == delimiter) return std::nullopt;
        ++count;
        break;
    }
    prev = ch;
  }
  if (prev == delimiter) return std::nullopt;
  return count;
}

// The array value of a cell with `count` elements into `cell`; `next(element)` gives each in
// turn, a std::nullopt for NULL.
template <class Next>
Result<void> array_value(const PGresult* res, int row, int col, const Plan& plan,
                         std::string_view text, std::size_t count, DbValue& cell, Next next) {
  json out = json::array();
  // Elements go straight into the underlying vector, which lets the space for all of them be
  // reserved at once.
  auto& elements = out.get_ref<json::array_t&>();
  elements.reserve(count);
  const bool nullable = nullable_elements(plan.typed);
  for (std::size_t i = 0; i < count; ++i) {
    // `next` is called at most once per element and not beyond `count`; the callers rely on that,
    // since their closures do not test for the end.
    const std::optional<std::string_view> e = next();
    if (plan.typed == Typed::None) {
      // Texts: an element that is NULL or not UTF-8 sends the cell to its raw preview.
      if (!e || !text::valid_utf8(*e)) return preview_into(res, row, col, plan.type_name, cell);
      elements.emplace_back(std::string(*e));
      continue;
    }
    if (!e) {
      // `cell` is written only after the loop, so leaving with an error here keeps it as it was.
      if (!nullable) {
        return std::unexpected(AppError(DbError::of(
            DbFailure::RowDecode, fmt::format("unexpected NULL element in {} value", plan.type_name))));
      }
      elements.emplace_back(nullptr);
      continue;
    }
    auto v = element_json(plan.typed, *e);
    // The message quotes the whole array text, not just the element that failed.
    if (!v) return std::unexpected(decode_error(plan.type_name, text));
    elements.push_back(std::move(*v));
  }
  // Typed elements other than dates and times are recorded as Unknown; their JSON values already
  // tell what they are.
  const ArrayElemKind elem = plan.typed == Typed::None ? ArrayElemKind::Text : recorded_elem(plan.typed);
  cell.value.emplace<DbValue::Array>(std::move(out), elem);  // one move into the cell
  return {};
}

Result<void> read_array(const PGresult* res, int row, int col, const Plan& plan, DbValue& cell) {
  const std::string_view text = cell_text(res, row, col);
  // The fast path: the elements are views into the cell, cut off one by one. For "{1,2}", `rest`
  // is "1,2", then "2", then empty. find answers npos at the last element, and substr(0, npos)
  // takes all that is left.
  if (const auto count = plain_array_size(text, plan.delimiter)) {
    std::string_view rest = text.substr(1, text.size() - 2);
    return array_value(res, row, col, plan, text, *count, cell, [&]() -> std::optional<std::string_view> {
      const auto comma = rest.find(plan.delimiter);
      const std::string_view e = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (text::equals_ascii_ci(e, "NULL")) return std::nullopt;
      return e;
    });
  }
  // Owns the unescaped strings that the closure below hands out as views, so it has to stay alive
  // until array_value returns.
  const auto elements = parse_pg_array(text, plan.delimiter);
  if (!elements) {
    // A shape the parser does not take, such as "{{a,b},{c,d}}", is still shown as text when the
    // elements have no typed form. For typed elements it is an error, and the caller decides about
    // a preview.
    if (plan.typed == Typed::None) return preview_into(res, row, col, plan.type_name, cell);
    return std::unexpected(decode_error(plan.type_name, text));
  }
  std::size_t i = 0;
  return array_value(res, row, col, plan, text, elements->size(), cell, [&]() -> std::optional<std::string_view> {
    const auto& e = (*elements)[i++];
    if (!e) return std::nullopt;
    return std::string_view(*e);
  });
}

// The cell into `out`; the error of its typed read (and `out` as it was) when that fails.
Result<void> read_cell(const PGresult* res, int row, int col, const Plan& plan, DbValue& out) {
  // A case that breaks ends in the preview at the bottom; the typed ones return their own value or
  // error.
  switch (plan.rule) {
    case Rule::Scalar: {
      // Asked before the text is read, because a NULL would otherwise look like an empty string
      // and fail to parse.
      if (PQgetisnull(res, row, col)) {
        out.value = DbValue::Null{null_kind(plan.typed)};
        return {};
      }
      const std::string_view text = cell_text(res, row, col);
      if (read_scalar(plan.typed, text, out)) return {};
      return std::unexpected(decode_error(plan.type_name, text));
    }
    case Rule::Vector: break;
    case Rule::Array:
      if (PQgetisnull(res, row, col)) {
        out.value = DbValue::Null{ColumnKind::Array};
        return {};
      }
      return read_array(res, row, col, plan, out);
    case Rule::Other: {
      // A NULL here gets its kind from the preview, and text that is not UTF-8 gets its size label
      // there.
      if (PQgetisnull(res, row, col)) break;
      const std::string_view text = cell_text(res, row, col);
      if (!text::valid_utf8(text)) break;
      out.value.emplace<DbValue::Text>(std::string(text));
      return {};
    }
  }
  return preview_into(res, row, col, plan.type_name, out);
}

void append_integer(std::string& out, std::int64_t v) {
  // Room enough for any 64-bit integer: the longest, -9223372036854775808, takes 20 characters.
  char digits[24];
  out.append(digits, codec::write_integer(digits, v));
}

// A one-dimensional array of integers or booleans written straight from its plain text; false
// for any other array.
bool write_plain_array(std::string_view text, const Plan& plan, std::string& out) {
  // Types whose elements need no escaping, so each can be copied out as soon as it is checked.
  if (plan.typed != Typed::Int2 && plan.typed != Typed::Int4 && plan.typed != Typed::Int8 &&
      plan.typed != Typed::Bool) {
    return false;
  }
  const auto count = plain_array_size(text, plan.delimiter);
  if (!count) return false;
  // Remembers the length so a failure halfway can be undone. For "{1,40000}" as INT2[], "[1," is
  // already written when 40000 proves too large; resize removes it and the value path starts from
  // a clean `out`.
  const std::size_t old = out.size();
  out += '[';
  std::string_view rest = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < *count; ++i) {
    const auto at = rest.find(plan.delimiter);
    const std::string_view e = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (i) out += ',';
    bool ok = false;
    if (plan.typed == Typed::Bool) {
      if (const auto b = pg_bool(e)) {
        out += *b ? "true" : "false";
        ok = true;
      }
    } else if (const auto v = parse_number<std::int64_t>(e)) {
      // A NULL element does not parse as a number and so refuses the whole array, leaving the
      // value path to report it.
      const bool fits = plan.typed == Typed::Int8 ||
                        (plan.typed == Typed::Int4 ? *v >= std::numeric_limits<std::int32_t>::min() &&
                                                         *v <= std::numeric_limits<std::int32_t>::max()
                                                   : *v >= -32768 && *v <= 32767);
      if (fits) {
        append_integer(out, *v);
        ok = true;
      }
    }
    // Whatever this path refuses is read again by read_one, which logs the failure and picks the
    // preview.
    if (!ok) {
      out.resize(old);
      return false;
    }
  }
  out += ']';
  return true;
}

// The compact JSON text of a cell whose typed read needs no DbValue, written straight from the
// driver's text: the text append_cell_json gives the value read_cell reads. False (and `out` as
// it was) for the other cells and for a text the typed read does not take.
bool write_cell_text(const PGresult* res, int row, int col, const Plan& plan, std::string& out) {
  const std::string_view text = cell_text(res, row, col);
  // Testing for an empty text first saves the libpq call for most cells; a cell that is empty but
  // not NULL goes on to the switch.
  if (text.empty() && PQgetisnull(res, row, col)) {  // a NULL reads as an empty text
    out += "null";
    return true;
  }
  switch (plan.rule) {
    case Rule::Other:
      // The value path then writes the label with the byte count.
      if (!text::valid_utf8(text)) return false;
      codec::append_json_string(out, text);
      return true;
    case Rule::Array: return write_plain_array(text, plan, out);
    case Rule::Vector: return false;
    case Rule::Scalar: break;
  }
  switch (plan.typed) {
    case Typed::Bool:
      if (const auto b = pg_bool(text)) {
        out += *b ? "true" : "false";
        return true;
      }
      return false;
    case Typed::Int2:
    case Typed::Int4:
    case Typed::Int8: {
      // Goes through read_scalar for the sake of its range check, so a value too wide for the
      // column is refused here just as it is there.
      DbValue cell{DbValue::Null{}};
      if (!read_scalar(plan.typed, text, cell)) return false;
      append_integer(out, cell.get_if<DbValue::Int>()->value);
      return true;
    }
    case Typed::Numeric:
      if (const auto d = types::ExactDecimal::parse(text)) {
        out += '"';
        out += d->text();  // digits, a sign and a point: nothing to escape
        out += '"';
        return true;
      }
      return false;
    case Typed::Uuid:
      // The server's text is the 36 lower-case characters format_uuid writes; read to check it.
      if (parse_uuid(text, types::UuidForm::Hyphenated)) {
        // `at` is the place of the opening quote. The loop covers what lies between the two quotes
        // and lowers A to F, so the result is the same whichever case the text came in.
        const std::size_t at = out.size();
        out += '"';
        out += text;
        out += '"';
        for (std::size_t i = at + 1; i < out.size() - 1; ++i) {
          if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
        return true;
      }
      return false;
    case Typed::Json:
      return append_plain_json(text, out);
    default: {
      // Floats, dates and times: their JSON form is made in one place, append_cell_json, rather
      // than repeated here.
      DbValue cell{DbValue::Null{}};
      if (!read_scalar(plan.typed, text, cell)) return false;
      types::append_cell_json(out, cell);
      return true;
    }
  }
}

}  // namespace

// Unlike RowReader, hands a failed typed read back to the caller as an error and does not fall
// back to the preview.
Result<DbValue> extract_column(const pg_result* result, int row, int column,
                               std::string_view type_name) {
  // read_cell does not check indexes; raw_preview does, and builds the error for them.
  if (!in_range(result, row, column)) return raw_preview(result, row, column, type_name);
  DbValue cell{DbValue::Null{}};
  auto read = read_cell(result, row, column, plan_for(type_name), cell);
  if (!read) return std::unexpected(std::move(read.error()));
  return cell;
}

Result<DbValue> extract_raw_preview(const pg_result* result, int row, int column,
                                    std::string_view type_name) {
  return raw_preview(result, row, column, type_name);
}

namespace {

// The columns of a result and how each is read; rows of that result (or of later results of
// the same statement) decode into a row of cells.
struct RowReader {
  RowReader(const pg_result* result, std::span<const std::string> type_names, std::span<const char> delimiters) {
    // Columns without a type name are left out, so indexes below ncols are valid for `plans` and
    // `columns` as well as for the first result. Missing delimiters count as ','.
    ncols = std::min(PQnfields(result), static_cast<int>(type_names.size()));
    plans.reserve(static_cast<std::size_t>(ncols));
    columns.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      const std::string& type = type_names[static_cast<std::size_t>(c)];
      const auto at = static_cast<std::size_t>(c);
      plans.push_back(plan_for(type, at < delimiters.size() ? delimiters[at] : ','));
      columns.push_back(ColumnMeta{PQfname(result, c), text::to_lower_full(type), column_kind_from_pg_wire_type(type)});
    }
  }

  // Reuses the vector's memory from row to row; the previous row's cells are dropped first.
  void read(const pg_result* result, int r, std::vector<DbValue>& cells) const {
    cells.clear();
    cells.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) read_one(result, r, c, cells.emplace_back(DbValue::Null{}));
  }

  // One cell into `cell` (a Null), its raw preview when the typed read fails.
  void read_one(const pg_result* result, int r, int c, DbValue& cell) const {
    const Plan& plan = plans[static_cast<std::size_t>(c)];
    // On failure the cell is still the Null it came in as, and the warning carries the reason,
    // since the preview alone does not show that a typed read was tried.
    auto read = read_cell(result, r, c, plan, cell);
    if (read) return;
    log.warn("column extraction failed, using raw preview",
             {{"column", columns[static_cast<std::size_t>(c)].name}, {"error", read.error()}});
    if (auto preview = raw_preview(result, r, c, plan.type_name)) {
      cell = std::move(*preview);
    } else if (PQgetisnull(result, r, c)) {
      cell = DbValue{DbValue::Null{column_kind_from_pg_wire_type(plan.type_name)}};
    } else {
      cell = DbValue{DbValue::Text{fmt::format("{} (present)", plan.type_name)}};
    }
  }

  // The compact JSON text of one cell, as append_cell_json writes the value read_one gives it.
  void write_one(const pg_result* result, int r, int c, std::string& out) const {
    // A refusal leaves `out` untouched, so the text of the value can simply be appended after it.
    if (write_cell_text(result, r, c, plans[static_cast<std::size_t>(c)], out)) return;
    DbValue cell{DbValue::Null{}};
    read_one(result, r, c, cell);
    types::append_cell_json(out, cell);
  }

  // The same as the next value of an indented writer. Cells that always read as a scalar
  // (whose text has no layout) are written as compact text, plain JSON documents straight into
  // the writer, the others through their value.
  void write_one(const pg_result* result, int r, int c, codec::JsonWriter& w) const {
    const Plan& plan = plans[static_cast<std::size_t>(c)];
    if (plan.rule == Rule::Other || (plan.rule == Rule::Scalar && plan.typed != Typed::Json)) {
      write_one(result, r, c, w.value_out());
      return;
    }
    if (plan.typed == Typed::Json && plan.rule == Rule::Scalar) {
      const std::string_view text = cell_text(result, r, c);
      // An empty text may be a NULL, which has to be written through its value and not parsed as a
      // document.
      if (!text.empty() && write_plain_json(text, w)) return;
    }
    DbValue cell{DbValue::Null{}};
    read_one(result, r, c, cell);
    types::write_cell_json(w, cell);
  }

  int ncols = 0;
  // Runs parallel to `columns`, both indexed by column number. The type names inside are views of
  // the strings given to the constructor.
  std::vector<Plan> plans;
  std::vector<ColumnMeta> columns;
};

}  // namespace

DecodedRows extract_rows(const pg_result* result, std::span<const std::string> type_names,
                         std::span<const char> delimiters, std::optional<types::RowsLayout> as_text) {
  const int nrows = PQntuples(result);
  // A result without rows gives no columns either.
  if (nrows == 0) return {};
  if (as_text) {
    // The number of rows is known here, so it is passed on and takes precedence over the layout's
    // own estimate.
    RowsText rows(result, type_names, delimiters, *as_text, static_cast<std::size_t>(nrows));
    rows.append(result);
    return std::move(rows).finish();
  }
  const RowReader reader(result, type_names, delimiters);
  DecodedRows out;
  out.rows.reserve(static_cast<std::size_t>(nrows));
  for (int r = 0; r < nrows; ++r) reader.read(result, r, out.rows.emplace_back());
  out.columns = reader.columns;
  return out;
}

struct RowsText::State {
  // An expected_rows of 0 means that the caller does not know, and the estimate in the layout is
  // used.
  State(const pg_result* first, std::span<const std::string> type_names, std::span<const char> delimiters,
        types::RowsLayout layout, std::size_t expected_rows)
      : reader(first, type_names, delimiters),
        writer(reader.columns, layout, expected_rows ? expected_rows : layout.expected_rows) {}

  // Has to be declared before `writer`: members are built in this order, and the writer's
  // constructor is given reader.columns.
  RowReader reader;
  types::RowsTextWriter writer;
  std::vector<DbValue> cells;  // one row, overwritten by the next
};

// The plans are made from `first` and serve all later results, so those must have the same
// columns. `type_names` must outlive this object, because the plans keep views of it.
RowsText::RowsText(const pg_result* first, std::span<const std::string> type_names, std::span<const char> delimiters,
                   types::RowsLayout layout, std::size_t expected_rows)
    : state_(std::make_unique<State>(first, type_names, delimiters, layout, expected_rows)) {}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
RowsText::~RowsText() = default;

namespace {

// The cells of one row of a result as their texts.
struct RowCellTexts final : types::CellTexts {
  // Keeps references only: the reader and the result must outlive it.
  RowCellTexts(const RowReader& reader, const pg_result* result) : reader(reader), result(result) {}
  void write(std::size_t index, std::string& out) override {
    // `index` is the column; the row is the one last set in `row`, so that has to be set before
    // the writer asks for cells.
    reader.write_one(result, row, static_cast<int>(index), out);
  }
  void write(std::size_t index, codec::JsonWriter& w) override {
    reader.write_one(result, row, static_cast<int>(index), w);
  }
  const RowReader& reader;
  const pg_result* result;
  int row = 0;
};

}  // namespace

// May be called for several results in turn; their rows follow one another in the same output, and
// a result without rows adds nothing.
void RowsText::append(const pg_result* result) {
  const int nrows = PQntuples(result);
  // The writer decides whether it can take the cells as finished texts. If not, each row is
  // decoded into values first, in a buffer shared by all rows.
  if (state_->writer.takes_texts()) {
    RowCellTexts texts(state_->reader, result);
    for (int r = 0; r < nrows; ++r) {
      texts.row = r;
      state_->writer.append_texts(static_cast<std::size_t>(state_->reader.ncols), texts);
    }
    return;
  }
  for (int r = 0; r < nrows; ++r) {
    state_->reader.read(result, r, state_->cells);
    state_->writer.append(state_->cells);
  }
}

// Callable on an rvalue only, because it empties the state: the columns and the writer are moved
// out, so no append may follow.
DecodedRows RowsText::finish() && {
  DecodedRows out;
  out.columns = std::move(state_->reader.columns);
  out.written = std::move(state_->writer).finish();
  return out;
}

}  // namespace vellumdock::db::postgres
