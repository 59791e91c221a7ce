#include "db/sqlite/decode.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "db/sqlite/types.hpp"
#include "db/types/datetime.hpp"
#include "db/types/written_rows.hpp"
#include "db/value_text.hpp"
#include "logging.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::sqlite {

namespace {
// The fallback warnings of the decoder, under the connection module that runs it.
const logging::Logger log("vellumdock_lib::db::sqlite::connection");
}  // namespace

using types::AppError;
using types::ColumnKind;
using types::DateTime;
using types::DbError;
using types::DbFailure;
using types::DbValue;

namespace {

enum class Typed : std::uint8_t { Integer, Real, Boolean, Date, Time, DateTime, Blob, Text, ByClass };

Typed typed_of(std::string_view type_name) {
  if (type_name == "INTEGER") return Typed::Integer;
  if (type_name == "REAL") return Typed::Real;
  if (type_name == "BOOLEAN") return Typed::Boolean;
  if (type_name == "DATE") return Typed::Date;
  if (type_name == "TIME") return Typed::Time;
  if (type_name == "DATETIME") return Typed::DateTime;
  if (type_name == "BLOB") return Typed::Blob;
  if (type_name == "TEXT") return Typed::Text;
  return Typed::ByClass;
}

ColumnKind null_kind(Typed t) {
  switch (t) {
    case Typed::Integer: return ColumnKind::Integer;
    case Typed::Real: return ColumnKind::Float;
    case Typed::Boolean: return ColumnKind::Boolean;
    case Typed::Date: return ColumnKind::Date;
    case Typed::Time: return ColumnKind::Time;
    case Typed::DateTime: return ColumnKind::Timestamp;
    case Typed::Blob:
    case Typed::Text:
    case Typed::ByClass: break;
  }
  return ColumnKind::Text;
}

std::string_view class_name(int cls) {
  switch (cls) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Cells are read through the value of sqlite3_column_value: one call into the statement per
// cell rather than one per read. A pooled connection serves one task at a time, so nothing
// else can step the statement while its values are read.
std::string_view text_at(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

std::string_view blob_at(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// `text` into `out`, reusing the string a Text cell already holds.
void set_text(DbValue& out, std::string_view text) {
  if (auto* held = std::get_if<DbValue::Text>(&out.value)) {
    held->value.assign(text);
  } else {
    out.value.emplace<DbValue::Text>(std::string(text));
  }
}

// "YYYY-MM-DD[T| ]HH:MM[:SS[.f]]", optionally "Z" or "±HH:MM" (converted to UTC).
constexpr types::DateTimeForm datetime_form{
    types::DateForm::Server,   " T",  types::TimeForm::MinutesOrMore,
    types::ZoneForm::Optional, types::OffsetForm::HourMinute, "Z"};

// "YYYY-MM-DD HH:MM:SS" (or a "T" between), the form SQLite's datetime() writes, as
// parse_datetime reads it with datetime_form, without its general reader; nothing for any other
// text, which goes to that reader.
std::optional<DateTime> plain_datetime(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  unsigned wrong = 0;  // a bit set by any byte that is not a digit
  const auto two = [&](std::size_t at) {
    const unsigned a = static_cast<unsigned char>(t[at]) - '0', b = static_cast<unsigned char>(t[at + 1]) - '0';
    wrong |= static_cast<unsigned>(a > 9) | static_cast<unsigned>(b > 9);
    return a * 10 + b;
  };
  const unsigned year = two(0) * 100 + two(2), month = two(5), day = two(8);
  const unsigned hour = two(11), minute = two(14), second = two(17);
  if ((wrong | static_cast<unsigned>(hour > 23) | static_cast<unsigned>(minute > 59) |
       static_cast<unsigned>(second > 59)) != 0) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                         std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return DateTime{date, {static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                         static_cast<std::uint8_t>(second), 0}};
}

// A Julian day number, to the millisecond.
std::optional<DateTime> julian_day(double jd) {
  if (!std::isfinite(jd)) return std::nullopt;
  const double ms = std::round((jd - 2440587.5) * 86'400'000.0);
  if (std::abs(ms) > 9e15) return std::nullopt;
  const auto total = static_cast<std::int64_t>(ms);
  const std::int64_t seconds = total >= 0 ? total / 1000 : -((-total + 999) / 1000);
  auto dt = types::from_unix_seconds(seconds);
  if (!dt) return std::nullopt;
  dt->time.nanosecond = static_cast<std::uint32_t>((total - seconds * 1000) * 1'000'000);
  return dt;
}

// Where a read cell goes: over a cell already there (a text keeps the room its string has), or
// onto the end of a row being built.
struct Overwrite {
  DbValue& cell;
  template <class V>
  void put(V&& v) {
    cell.value = std::forward<V>(v);
  }
  void text(std::string_view t) { set_text(cell, t); }
};
struct Append {
  std::vector<DbValue>& row;
  template <class V>
  void put(V&& v) {
    row.emplace_back(std::forward<V>(v));
  }
  void text(std::string_view t) { row.emplace_back(DbValue::Text{std::string(t)}); }
};

// `read` as a `Cell` into `out`; false when there is none.
template <class Cell, class T, class Out>
bool set_read(Out& out, const std::optional<T>& read) {
  if (!read) return false;
  out.put(Cell{*read});
  return true;
}

// The typed read of a present value of storage class `cls` into `out`; false, with nothing put,
// when it has none.
template <class Out>
bool typed_read(sqlite3_value* v, Typed t, int cls, Out& out) {
  switch (t) {
    case Typed::Integer:
      if (cls != SQLITE_INTEGER) return false;
      out.put(DbValue::Int{sqlite3_value_int64(v)});
      return true;
    case Typed::Real:
      if (cls != SQLITE_FLOAT) return false;
      out.put(DbValue::Float{sqlite3_value_double(v)});
      return true;
    case Typed::Boolean:
      if (cls != SQLITE_INTEGER) return false;
      out.put(DbValue::Bool{sqlite3_value_int64(v) != 0});
      return true;
    case Typed::Date:
      return cls == SQLITE_TEXT &&
             set_read<DbValue::Date>(out, parse_date(text_at(v), types::DateForm::Server));
    case Typed::Time:
      return cls == SQLITE_TEXT &&
             set_read<DbValue::Time>(out, parse_time(text_at(v), types::TimeForm::MinutesOrMore));
    case Typed::DateTime: {
      std::optional<DateTime> dt;
      if (cls == SQLITE_INTEGER) dt = types::from_unix_seconds(sqlite3_value_int64(v));
      if (cls == SQLITE_FLOAT) dt = julian_day(sqlite3_value_double(v));
      if (cls == SQLITE_TEXT) {
        const auto text = text_at(v);
        dt = plain_datetime(text);
        if (!dt) dt = parse_datetime(text, datetime_form);
      }
      if (!dt) return false;
      out.put(DbValue::Timestamp{*dt});
      return true;
    }
    case Typed::Blob:
      if (cls == SQLITE_BLOB) {
        out.put(DbValue::Text{text::lossy_utf8(blob_at(v))});
        return true;
      }
      if (cls == SQLITE_TEXT) {
        out.put(DbValue::Text{text::lossy_utf8(text_at(v))});
        return true;
      }
      return false;
    case Typed::Text:
      if (cls == SQLITE_TEXT) {
        const auto text = text_at(v);
        if (text::valid_utf8(text)) {
          out.text(text);
          return true;
        }
      }
      return false;
    case Typed::ByClass:
      switch (cls) {
        case SQLITE_INTEGER: out.put(DbValue::Int{sqlite3_value_int64(v)}); return true;
        case SQLITE_FLOAT: out.put(DbValue::Float{sqlite3_value_double(v)}); return true;
        case SQLITE_BLOB: out.put(DbValue::Text{text::lossy_utf8(blob_at(v))}); return true;
        default: return typed_read(v, Typed::Text, cls, out);
      }
  }
  return false;
}

// What the value is as stored, whatever its column's type.
DbValue storage_value(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return DbValue::Int{sqlite3_value_int64(v)};
    case SQLITE_FLOAT: return DbValue::Float{sqlite3_value_double(v)};
    case SQLITE_BLOB: return DbValue::Text{text::lossy_utf8(blob_at(v))};
    case SQLITE_TEXT: return DbValue::Text{text::lossy_utf8(text_at(v))};
    default: return DbValue::Null{ColumnKind::Text};
  }
}

// The cell into `out`; RowDecode (and `out` left as it was) when the value has no form for
// `t` but its storage-class value.
Result<void> read_cell(sqlite3_value* v, Typed t, std::string_view type_name, DbValue& out) {
  const int cls = sqlite3_value_type(v);
  if (cls == SQLITE_NULL) {
    out.value = DbValue::Null{null_kind(t)};
    return {};
  }
  Overwrite over{out};
  if (typed_read(v, t, cls, over)) return {};
  if (t != Typed::Text && t != Typed::ByClass && cls == SQLITE_TEXT) {
    if (typed_read(v, Typed::Text, cls, over)) return {};
  }
  const std::string reason =
      cls == SQLITE_TEXT
          ? fmt::format("column type {} has no form for this TEXT value (not valid UTF-8)",
                        type_name)
          : fmt::format("mismatched types; column type {} is not compatible with SQLite storage "
                        "class {}",
                        type_name, class_name(cls));
  return std::unexpected(AppError(DbError::of(DbFailure::RowDecode, reason)));
}

}  // namespace

std::string_view sqlite_type_name(std::optional<std::string_view> declared_type) {
  if (!declared_type) return "NULL";
  std::string t(*declared_type);
  for (char& ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (t == "int4" || t == "int8") return "INTEGER";
  if (t == "bool" || t == "boolean") return "BOOLEAN";
  if (t == "date") return "DATE";
  if (t == "time") return "TIME";
  if (t == "datetime" || t == "timestamp") return "DATETIME";
  if (has("int")) return "INTEGER";
  if (has("char") || has("clob") || has("text")) return "TEXT";
  if (has("blob")) return "BLOB";
  if (has("real") || has("floa") || has("doub")) return "REAL";
  return "NULL";
}

std::vector<SqliteColumn> result_columns(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<SqliteColumn> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* decl = sqlite3_column_decltype(stmt, i);
    const auto type = sqlite_type_name(decl ? std::optional<std::string_view>(decl) : std::nullopt);
    out.push_back({name ? name : "", std::string(type), static_cast<std::uint8_t>(typed_of(type))});
  }
  return out;
}

std::vector<types::ColumnMeta> column_metas(std::span<const SqliteColumn> columns) {
  std::vector<types::ColumnMeta> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    std::string lower = c.type_name;
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    out.push_back({c.name, std::move(lower), column_kind_from_sqlite_wire_type(c.type_name)});
  }
  return out;
}

Result<DbValue> fallback_text(sqlite3_stmt* stmt, int column, ColumnKind null_kind) {
  sqlite3_value* v = sqlite3_column_value(stmt, column);
  const int cls = sqlite3_value_type(v);
  if (cls == SQLITE_NULL) return DbValue{DbValue::Null{null_kind}};
  DbValue text{DbValue::Null{}};
  Overwrite over{text};
  if (typed_read(v, Typed::Text, cls, over)) return text;
  return std::unexpected(AppError(DbError::of(
      DbFailure::RowDecode,
      fmt::format("a {} value cannot be read as text", class_name(cls)))));
}

Result<DbValue> extract_column(sqlite3_stmt* stmt, int column, std::string_view type_name) {
  DbValue cell{DbValue::Null{}};
  auto read = read_cell(sqlite3_column_value(stmt, column), typed_of(type_name), type_name, cell);
  if (!read) return std::unexpected(std::move(read.error()));
  return cell;
}

StoredTextPrefix stored_text_prefix(std::string_view text, std::size_t limit) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  if (const void* nul = n == 0 ? nullptr : std::memchr(p, 0, n)) n = static_cast<std::size_t>(static_cast<const char*>(nul) - p);
  // whether the `words` words from i are all ASCII
  const auto ascii = [&](std::size_t i, std::size_t words) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 8 * words);
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < words; ++k) any |= w[k];
    return (any & 0x8080808080808080ULL) == 0;
  };
  const auto next = [&](std::size_t i) {
    if (static_cast<unsigned char>(p[i++]) >= 0xC0) {
      while (i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  };
  std::size_t i = 0, chars = 0;
  while (i < n && chars < limit) {
    if (i + 32 <= n && chars + 32 <= limit && ascii(i, 4)) {
      i += 32, chars += 32;
    } else if (i + 8 <= n && chars + 8 <= limit && ascii(i, 1)) {
      i += 8, chars += 8;
    } else {
      i = next(i), ++chars;
    }
  }
  const std::size_t bytes = i;
  while (i < n) {
    if (i + 32 <= n && ascii(i, 4)) {
      i += 32, chars += 32;
    } else if (i + 8 <= n && ascii(i, 1)) {
      i += 8, chars += 8;
    } else {
      i = next(i), ++chars;
    }
  }
  return {bytes, chars};
}

namespace {

// Cell i of the current row into `cell`, whatever it held; with `stored`, a TEXT value of a
// text or untyped column as its bytes are.
// The usual cell put into `out`: a NULL, or the column's typed read; false, with nothing put,
// for anything else (read_cell's fallbacks and warning).
template <class Out>
bool plain_cell(sqlite3_value* v, Typed reader, Out& out) {
  const int cls = sqlite3_value_type(v);
  if (cls == SQLITE_NULL) {
    out.put(DbValue::Null{null_kind(reader)});
    return true;
  }
  return typed_read(v, reader, cls, out);
}

void read_into(sqlite3_stmt* stmt, const SqliteColumn& column, int i, DbValue& cell, bool stored = false) {
  sqlite3_value* v = sqlite3_column_value(stmt, i);
  const auto reader = static_cast<Typed>(column.reader);
  if (stored && (reader == Typed::Text || reader == Typed::ByClass) && sqlite3_value_type(v) == SQLITE_TEXT) {
    set_text(cell, text_at(v));
    return;
  }
  Overwrite over{cell};
  if (plain_cell(v, reader, over)) return;
  auto read = read_cell(v, reader, column.type_name, cell);
  if (!read) {
    log.warn("column extraction failed, using storage-class value", {{"column", column.name}, {"error", read.error()}});
    cell = storage_value(v);
  }
}

// The cells of the current row written from SQLite's own values: the usual cell of a column (a
// NULL, an integer, a real, a boolean, well-formed text) as its JSON with no decoded copy; any
// other through the cell read_into reads, as write_cell_json writes it.
class StepCellTexts final : public types::CellTexts {
 public:
  StepCellTexts(sqlite3_stmt* stmt, std::span<const SqliteColumn> columns) : stmt_(stmt), columns_(columns) {}

  void write(std::size_t index, std::string& out) override {
    sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(index));
    const auto put = [&](std::size_t room, auto&& writes) {
      const std::size_t old = out.size();
      out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
        return static_cast<std::size_t>(writes(buf + old) - buf);
      });
    };
    switch (direct(v, columns_[index])) {
      case Direct::Null: out += "null"; return;
      case Direct::Integer:
        put(codec::max_integer_text, [&](char* o) { return codec::write_integer(o, std::int64_t{sqlite3_value_int64(v)}); });
        return;
      case Direct::Boolean: out += sqlite3_value_int64(v) != 0 ? "true" : "false"; return;
      case Direct::Real: {
        const double d = sqlite3_value_double(v);
        if (!std::isfinite(d)) {
          out += "null";
          return;
        }
        put(codec::max_float_text, [&](char* o) { return codec::write_float(o, d); });
        return;
      }
      case Direct::Text: {
        const std::string_view t = text_at(v);
        put(codec::json_string_room(t.size()), [&](char* o) { return codec::write_json_string(o, t); });
        return;
      }
      case Direct::Decoded: break;
    }
    types::append_cell_json(out, decoded(index));
  }

  void write(std::size_t index, codec::JsonWriter& w) override {
    sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(index));
    switch (direct(v, columns_[index])) {
      case Direct::Null: w.null(); return;
      case Direct::Integer: w.sint(std::int64_t{sqlite3_value_int64(v)}); return;
      case Direct::Boolean: w.boolean(sqlite3_value_int64(v) != 0); return;
      case Direct::Real: {
        const double d = sqlite3_value_double(v);
        if (std::isfinite(d)) {
          w.f64(d);
        } else {
          w.null();
        }
        return;
      }
      case Direct::Text: w.string(text_at(v)); return;
      case Direct::Decoded: break;
    }
    types::write_cell_json(w, decoded(index));
  }

 private:
  enum class Direct : std::uint8_t { Null, Integer, Boolean, Real, Text, Decoded };

  // How a value is written: as plain_cell would read it, when that read is one of these.
  static Direct direct(sqlite3_value* v, const SqliteColumn& column) {
    const int cls = sqlite3_value_type(v);
    if (cls == SQLITE_NULL) return Direct::Null;
    switch (static_cast<Typed>(column.reader)) {
      case Typed::Integer: return cls == SQLITE_INTEGER ? Direct::Integer : Direct::Decoded;
      case Typed::Boolean: return cls == SQLITE_INTEGER ? Direct::Boolean : Direct::Decoded;
      case Typed::Real: return cls == SQLITE_FLOAT ? Direct::Real : Direct::Decoded;
      case Typed::ByClass:
        if (cls == SQLITE_INTEGER) return Direct::Integer;
        if (cls == SQLITE_FLOAT) return Direct::Real;
        [[fallthrough]];
      case Typed::Text:
        return cls == SQLITE_TEXT && text::valid_utf8(text_at(v)) ? Direct::Text : Direct::Decoded;
      default: return Direct::Decoded;
    }
  }

  const DbValue& decoded(std::size_t index) {
    read_into(stmt_, columns_[index], static_cast<int>(index), cell_);
    return cell_;
  }

  sqlite3_stmt* stmt_;
  std::span<const SqliteColumn> columns_;
  DbValue cell_{DbValue::Null{}};  // the last decoded cell, its room kept for the next
};

AppError step_error(sqlite3_stmt* stmt) {
  sqlite3* db = sqlite3_db_handle(stmt);
  return AppError(DbError::server(sqlite3_errmsg(db), std::nullopt, sqlite3_extended_errcode(db)));
}

}  // namespace

std::vector<DbValue> extract_row(sqlite3_stmt* stmt, std::span<const SqliteColumn> columns) {
  std::vector<DbValue> cells;
  cells.reserve(columns.size());
  Append row{cells};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // the usual cell built in place; anything else (a mismatch, with its warning) as read_into reads it
    if (!plain_cell(sqlite3_column_value(stmt, static_cast<int>(i)), static_cast<Typed>(columns[i].reader), row)) {
      read_into(stmt, columns[i], static_cast<int>(i), cells.emplace_back(DbValue::Null{}));
    }
  }
  return cells;
}

void extract_row_into(sqlite3_stmt* stmt, std::span<const SqliteColumn> columns, std::vector<DbValue>& cells) {
  cells.resize(columns.size(), DbValue{DbValue::Null{}});
  for (std::size_t i = 0; i < columns.size(); ++i) read_into(stmt, columns[i], static_cast<int>(i), cells[i]);
}

Result<std::size_t> step_each(sqlite3_stmt* stmt, const RowVisitor& row) {
  std::vector<SqliteColumn> columns;
  std::vector<DbValue> cells;
  std::size_t read = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return read;
    if (rc != SQLITE_ROW) return std::unexpected(step_error(stmt));
    if (read++ == 0) columns = result_columns(stmt);
    extract_row_into(stmt, columns, cells);
    row(cells);
  }
}

Result<DecodedRows> step_rows(sqlite3_stmt* stmt, std::optional<std::size_t> max_rows,
                              std::optional<types::RowsLayout> as_text) {
  DecodedRows out;
  std::vector<SqliteColumn> columns;
  // With text asked for, each row is written as it is stepped to, into one buffer that the
  // next row overwrites (its strings keep their room).
  std::optional<types::RowsTextWriter> writer;
  std::vector<DbValue> cells;
  std::vector<bool> stored;
  std::optional<StepCellTexts> texts;  // rows given as their cells' texts: a layout without a hook
  std::size_t read = 0;
  while (!max_rows || read < *max_rows) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(step_error(stmt));
    if (read++ == 0) {
      columns = result_columns(stmt);
      out.columns = column_metas(columns);
      if (as_text) {
        writer.emplace(out.columns, *as_text, as_text->expected_rows);  // the hook has seen the columns
        for (std::size_t i = 0; i < columns.size(); ++i) {
          stored.push_back(as_text->hook != nullptr && as_text->hook->takes_stored_text(i));
        }
        cells.resize(columns.size(), DbValue{DbValue::Null{}});
        if (writer->takes_texts()) texts.emplace(stmt, columns);
      }
    }
    if (texts) {
      writer->append_texts(columns.size(), *texts);
    } else if (writer) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        read_into(stmt, columns[i], static_cast<int>(i), cells[i], stored[i]);
      }
      writer->append(cells);
    } else {
      out.rows.push_back(extract_row(stmt, columns));
    }
  }
  if (writer) out.written = std::move(*writer).finish();
  return out;
}

}  // namespace vellumdock::db::sqlite
