/*
 * Turns the rows of an executed MySQL or MariaDB prepared statement into DbValue cells, or into
 * text written row by row. fetch_rows names each column's type from its metadata, picks a Reader
 * from that name and the protocol type, and binds one Slot per column; the Reader then decides the
 * buffer, the typed conversion and the kind of a NULL. The same slots are overwritten by the next
 * fetch, so a row is converted before another is read. A present value goes to typed_cell first; a
 * refusal there is logged and answered by text_form, so an odd value loses its type but the row
 * goes on.
 */
#include "db/mysql/decode.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/mysql/types.hpp"
#include "db/value_text.hpp"
#include "logging.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::mysql {

namespace {
// The fallback warnings of the decoder, under the connection module that runs it.
const logging::Logger log("vellumdock_lib::db::mysql::connection");
}  // namespace

using types::AppError;
using types::ColumnKind;
using types::DbError;
using types::DbFailure;
using types::DbValue;

namespace {

// The protocol's character set number for "binary", meaning bytes without a text encoding.
constexpr unsigned binary_charset = 63;

// Both tests are needed: a text column with a _bin collation also carries BINARY_FLAG, but its
// character set number is not 63, so it stays TEXT or VARCHAR. Numbers and dates can pass too,
// which does no harm because only the string and blob names ask for the result.
bool is_binary(const MYSQL_FIELD& f) { return (f.flags & BINARY_FLAG) && f.charsetnr == binary_charset; }

// Reads MariaDB's extended metadata. A column without a format attribute gives false, and the name
// is compared by its length because it is a pointer and length pair, not a C string.
bool is_json_format(const MYSQL_FIELD& f) {
  MARIADB_CONST_STRING attr{};
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || !attr.str) return false;
  return std::string_view(attr.str, attr.length) == "json";
}

std::string with_unsigned(const MYSQL_FIELD& f, std::string name) {
  return (f.flags & UNSIGNED_FLAG) ? name + " UNSIGNED" : name;
}

// How a column's cells are read.
enum class Reader : std::uint8_t {
  Int, Bool, Float, Double, Decimal, Date, Time, DateTime, Json, Bytes, Text, Year, Bit, Geometry,
  Set
};

// Protocol types that settle the reading alone are handled in the switch; strings and blobs share
// protocol types, so they fall through to the tests on type_name. The name must therefore come
// from mysql_type_name for the same field: renaming "BOOLEAN", "JSON" or a BLOB or BINARY name
// there changes how cells are read here.
Reader reader_for(const MYSQL_FIELD& f, std::string_view type_name) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: return type_name == "BOOLEAN" ? Reader::Bool : Reader::Int;
    case MYSQL_TYPE_FLOAT: return Reader::Float;
    case MYSQL_TYPE_DOUBLE: return Reader::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Reader::Decimal;
    case MYSQL_TYPE_DATE: return Reader::Date;
    case MYSQL_TYPE_TIME: return Reader::Time;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Reader::DateTime;
    case MYSQL_TYPE_YEAR: return Reader::Year;
    case MYSQL_TYPE_BIT: return Reader::Bit;
    case MYSQL_TYPE_GEOMETRY: return Reader::Geometry;
    case MYSQL_TYPE_SET: return Reader::Set;
    default: break;
  }
  if (type_name == "JSON") return Reader::Json;
  if (type_name.ends_with("BLOB") || type_name.ends_with("BINARY")) return Reader::Bytes;
  return Reader::Text;
}

// Gives a NULL the kind that a typed value of the same column would have. Readers whose values end
// up as text, such as Year, Bit, Set and Bytes, take the default.
ColumnKind null_kind(Reader r) {
  switch (r) {
    case Reader::Int: return ColumnKind::Integer;
    case Reader::Bool: return ColumnKind::Boolean;
    case Reader::Float:
    case Reader::Double: return ColumnKind::Float;
    case Reader::Decimal: return ColumnKind::Numeric;
    case Reader::Date: return ColumnKind::Date;
    case Reader::Time: return ColumnKind::Time;
    case Reader::DateTime: return ColumnKind::Timestamp;
    case Reader::Json: return ColumnKind::Json;
    default: return ColumnKind::Text;
  }
}

// One column's result buffer.
struct Slot {
  // For an unsigned column this holds the bits of an unsigned value, so it has to be cast back
  // before it is compared or printed.
  std::int64_t integer = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  // Stays empty for readers that use one of the fixed fields above; fetch_rows tells the two
  // groups apart by that.
  std::vector<char> bytes;
  // The full length of the current value as reported by the client, which can be more than bytes
  // holds.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// What is decided about a column once, before the first fetch, and then used for its cell in every
// row.
struct Column {
  std::string name;
  std::string type_name;
  Reader reader = Reader::Text;
  bool is_unsigned = false;
  unsigned bit_width = 0;  // BIT(M)
};

// Codes 2006 (server has gone away) and 2013 (connection lost) become Io, so a caller can tell a
// broken connection from other client errors. Codes outside 2000 to 2999 are taken as the server's
// and keep their number and SQLSTATE. Call it before anything else is done with the statement,
// since a later call can replace the stored error.
AppError client_error(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  std::string message = mysql_stmt_error(stmt);
  if (code >= 2000 && code < 3000) {  // the client library's own errors (CR_*)
    return AppError(DbError::of(code == 2013 || code == 2006 ? DbFailure::Io : DbFailure::Other,
                                std::move(message)));
  }
  return AppError(DbError::server(std::move(message), std::string(mysql_stmt_sqlstate(stmt)),
                                  static_cast<std::int64_t>(code)));
}

AppError decode_error(std::string_view type_name, std::string_view why) {
  return AppError(DbError::of(DbFailure::RowDecode, fmt::format("cannot decode {} value: {}", type_name, why)));
}

// Prints the fields without checking them, because it also serves dates that calendar_date
// refused: a zero date gives 0000-00-00.
std::string date_text(const MYSQL_TIME& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// Two digits are a minimum for the hour, so a negative time of 838 hours, 59 minutes and 59
// seconds gives -838:59:59. The fraction appears only when it is not zero and is padded to
// microseconds: 1500 gives .001500.
std::string time_text(const MYSQL_TIME& t) {
  std::string out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.hour, t.minute, t.second);
  if (t.second_part) out += fmt::format(".{:06}", t.second_part);
  return out;
}

std::optional<std::chrono::year_month_day> calendar_date(const MYSQL_TIME& t) {
  const std::chrono::year_month_day d{std::chrono::year{static_cast<int>(t.year)},
                                      std::chrono::month{t.month}, std::chrono::day{t.day}};
  // The year needs its own test because chrono accepts year 0: 0000-01-01 passes ok() and is
  // refused here, while 2024-00-10 already fails ok() on its month.
  if (!d.ok() || t.year == 0) return std::nullopt;
  return d;
}

// The hour must be below 24 before this is called, as the narrowing cast would turn 838 into 70;
// typed_cell checks it for TIME. The fraction goes from microseconds to nanoseconds: 250000
// becomes 250000000, and the largest, 999999000, still fits 32 bits.
types::TimeOfDay time_of_day(const MYSQL_TIME& t) {
  return {static_cast<std::uint8_t>(t.hour), static_cast<std::uint8_t>(t.minute),
          static_cast<std::uint8_t>(t.second), static_cast<std::uint32_t>(t.second_part * 1000)};
}

// Two lower-case digits per byte, high half first: the bytes 1 and 255 give 0x01ff. Empty input
// gives just 0x.
std::string hex_text(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "0x";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Writes the bytes highest bit first, then cuts the padding in front. A BIT(10) holding 5 comes as
// two bytes, 0 and 5, so 16 digits are built and the first 6 erased, leaving 0000000101. A width
// of 0 keeps all digits.
std::string bit_text(std::string_view bytes, unsigned width) {
  std::string bits;
  for (const char c : bytes) {
    for (int i = 7; i >= 0; --i) bits += (static_cast<unsigned char>(c) >> i) & 1 ? '1' : '0';
  }
  if (width && bits.size() > width) bits.erase(0, bits.size() - width);
  return bits;
}

// A cell whose value has a typed form into `out`, or the error that sends it to its text form
// (`out` as it was).
Result<void> typed_cell(const Column& c, const Slot& s, std::string_view bytes, DbValue& out) {
  switch (c.reader) {
    case Reader::Int:
      // The bind stores an unsigned 64-bit value in a signed field, so 18446744073709551615 sits
      // there as -1 and only the cast shows its size. Up to 9223372036854775807 the value
      // continues as an Int below.
      if (c.is_unsigned && static_cast<std::uint64_t>(s.integer) >
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // BIGINT UNSIGNED above 2^63-1: exact, never negative.
        out.value = DbValue::Decimal{
            *types::ExactDecimal::parse(std::to_string(static_cast<std::uint64_t>(s.integer)))};
        return {};
      }
      out.value = DbValue::Int{s.integer};
      return {};
    case Reader::Bool: out.value = DbValue::Bool{s.integer != 0}; return {};
    case Reader::Float: out.value = DbValue::Float{static_cast<double>(s.f32)}; return {};
    case Reader::Double: out.value = DbValue::Float{s.f64}; return {};
    case Reader::Decimal:
      // DECIMAL is bound as bytes, so its digits arrive as text and are parsed without passing
      // through a double, which would round them.
      if (auto d = types::ExactDecimal::parse(bytes)) {
        out.value.emplace<DbValue::Decimal>(std::move(*d));
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "not a decimal number"));
    case Reader::Date:
      if (auto d = calendar_date(s.time)) {
        out.value = DbValue::Date{*d};
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "no calendar date"));
    case Reader::Time:
      if (!s.time.neg && s.time.hour < 24) {
        out.value = DbValue::Time{time_of_day(s.time)};
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "outside one day"));
    case Reader::DateTime:
      if (auto d = calendar_date(s.time)) {
        out.value = DbValue::Timestamp{{*d, time_of_day(s.time)}};
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "no calendar date"));
    case Reader::Json: {
      // Parsed into a local first, so a failed parse leaves the cell untouched as the caller
      // expects.
      nlohmann::ordered_json doc;
      if (parse_json_text(bytes, doc)) {
        out.value.emplace<DbValue::Json>(std::move(doc));  // one move into the cell
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "not a JSON document"));
    }
    // Has no failing path: bytes that are not UTF-8 are normal in a binary column and raise no
    // warning, unlike in the Text case below.
    case Reader::Bytes: out.value = DbValue::Text{text::lossy_utf8(bytes)}; return {};
    case Reader::Text:
      if (text::valid_utf8(bytes)) {
        out.value.emplace<DbValue::Text>(std::string(bytes));
        return {};
      }
      return std::unexpected(decode_error(c.type_name, "not valid UTF-8"));
    // These have no typed value, so they leave the switch for the error below, and text_form then
    // writes each present cell.
    case Reader::Year:
    case Reader::Bit:
    case Reader::Geometry:
    case Reader::Set: break;
  }
  return std::unexpected(decode_error(c.type_name, "no text read for this type"));
}

// The text that stands in for a value without a typed form.
std::string text_form(const Column& c, const Slot& s, std::string_view bytes) {
  // Covers readers that typed_cell can refuse. Date and time values were bound as MYSQL_TIME and
  // have no bytes, so they are rebuilt from the struct; the default case takes the raw bytes of
  // decimals, JSON, SET and text.
  switch (c.reader) {
    case Reader::Date: return date_text(s.time);
    case Reader::Time: return time_text(s.time);
    case Reader::DateTime: {
      std::string out = date_text(s.time) + ' ' + time_text(s.time);
      return out;
    }
    case Reader::Year: return std::to_string(s.integer);
    case Reader::Bit: return bit_text(bytes, c.bit_width);
    case Reader::Geometry: return hex_text(bytes);
    default: return text::lossy_utf8(bytes);
  }
}

}  // namespace

// The returned names are more than labels: reader_for and column_kind_from_mysql_wire_type both
// take them as input. Display length 1 is what marks a TINYINT as BOOLEAN, and that test comes
// before the unsigned one.
std::string mysql_type_name(const MYSQL_FIELD& f) {
  const bool binary = is_binary(f);
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : with_unsigned(f, "TINYINT");
    case MYSQL_TYPE_SHORT: return with_unsigned(f, "SMALLINT");
    case MYSQL_TYPE_LONG: return with_unsigned(f, "INT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_LONGLONG: return with_unsigned(f, "BIGINT");
    case MYSQL_TYPE_INT24: return with_unsigned(f, "MEDIUMINT");
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_STRING:
      if (binary) return "BINARY";
      // An ENUM column usually arrives in a result as a plain string type, with only the flag to
      // show what it is.
      return (f.flags & ENUM_FLAG) ? "ENUM" : "CHAR";
    default: break;
  }
  // Must come before the blob names below, which would otherwise call such a column by its storage
  // type and have it read as plain text.
  if (is_json_format(f)) return "JSON";  // MariaDB's JSON is a LONGTEXT marked by its format
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "UNKNOWN";
  }
}

Result<DecodedRows> fetch_rows(MYSQL_STMT* stmt, std::optional<std::size_t> max_rows,
                               std::optional<types::RowsLayout> as_text) {
  DecodedRows out;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt),
                                                                 &mysql_free_result);
  // No metadata has two meanings, a failure or a statement that returns no rows, and only the
  // error number separates them.
  if (!meta) {
    if (mysql_stmt_errno(stmt) != 0) return std::unexpected(client_error(stmt));
    return out;  // no result set
  }
  // Rows asked for as text are read from the server one at a time, without a stored copy of the
  // whole result; a value longer than its buffer is then read again in full.
  const bool streamed = as_text.has_value();
  if (!streamed) {
    // Has to be set before the result is stored: the client works out max_length during the store
    // only when asked, and the buffers below are sized from it.
    const my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(client_error(stmt));
  }
  // A streamed result has no max_length, and the declared length of a LONGTEXT is about 4 GiB, so
  // the first buffer is capped at 65536 bytes.
  constexpr unsigned long streamed_buffer = 64 << 10;
  // Releases the result on every return from here on. For a streamed result that stops early, by
  // max_rows or an error, this also discards the unread rows, without which the connection could
  // not run its next command.
  struct FreeResult {
    MYSQL_STMT* stmt;
    ~FreeResult() { mysql_stmt_free_result(stmt); }
  } free_result{stmt};

  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<Column> columns(n);
  // Sized once and never grown: the binds keep pointers into these elements, and a reallocation
  // would leave the client writing to freed memory.
  std::vector<Slot> slots(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    Column& c = columns[i];
    c.name.assign(f.name, f.name_length);
    c.type_name = mysql_type_name(f);
    c.reader = reader_for(f, c.type_name);
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.bit_width = static_cast<unsigned>(f.length);
    Slot& s = slots[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (c.reader) {
      case Reader::Int:
      case Reader::Bool:
      case Reader::Year:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // Without this the client would treat a large BIGINT UNSIGNED as not fitting the signed
        // target.
        b.is_unsigned = c.is_unsigned;
        b.buffer = &s.integer;
        break;
      case Reader::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f32;
        break;
      case Reader::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.f64;
        break;
      case Reader::Date:
      case Reader::Time:
      case Reader::DateTime:
        // TIMESTAMP and DATETIME both fill a MYSQL_TIME, so one bind type serves the two.
        b.buffer_type = f.type == MYSQL_TYPE_TIMESTAMP ? MYSQL_TYPE_DATETIME : f.type;
        b.buffer = &s.time;
        break;
      default:
        b.buffer_type = MYSQL_TYPE_BLOB;
        // A stored result uses its longest actual value, a streamed one its declared length up to
        // the cap: 200 stays 200, 4294967295 becomes 65536. The minimum of 1 keeps bytes non-empty
        // even if all values are empty, as the row loop uses that to recognise columns read as
        // bytes.
        s.bytes.resize(std::max<unsigned long>(streamed ? std::min(f.length, streamed_buffer) : f.max_length, 1));
        b.buffer = s.bytes.data();
        b.buffer_length = static_cast<unsigned long>(s.bytes.size());
        break;
    }
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return std::unexpected(client_error(stmt));

  const auto total = static_cast<std::size_t>(mysql_stmt_num_rows(stmt));
  const std::size_t wanted = max_rows ? std::min(total, *max_rows) : total;
  // With text asked for, one row of cells at a time: written, then overwritten by the next.
  std::optional<types::RowsTextWriter> writer;
  std::vector<DbValue> row;
  std::size_t read = 0;
  if (!as_text) out.rows.reserve(wanted);
  // The loop is bounded by max_rows and MYSQL_NO_DATA, not by wanted, because the row count of a
  // streamed result is not known before its rows are read.
  while (!max_rows || read < *max_rows) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is a failure. MYSQL_DATA_TRUNCATED passes on purpose: the row is there, and a value
    // too long for its buffer is recognised below by its length.
    if (rc == 1) return std::unexpected(client_error(stmt));
    // Column metadata is filled in with the first row, so a result set without rows returns no
    // columns and creates no writer.
    if (out.columns.empty() && n > 0) {
      out.columns.reserve(n);
      for (const auto& c : columns) {
        std::string lower = c.type_name;
        for (char& ch : lower) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        out.columns.push_back({c.name, std::move(lower), column_kind_from_mysql_wire_type(c.type_name)});
      }
      if (as_text) writer.emplace(out.columns, *as_text, wanted);
    }
    ++read;
    // With text output the same vector serves all rows, which keeps memory at one row of cells;
    // otherwise the new row is built in place.
    auto& cells = as_text ? row : out.rows.emplace_back();
    cells.clear();
    cells.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      const Column& c = columns[i];
      Slot& s = slots[i];
      // Tested before anything else in the slot, since a NULL leaves the buffer with what an
      // earlier row put there.
      if (s.is_null) {
        cells.push_back(DbValue::Null{null_kind(c.reader)});
        continue;
      }
      std::string_view bytes;
      std::string whole;  // a value longer than its buffer, read again in full
      if (!s.bytes.empty()) {
        // Happens for long streamed values: with a buffer of 65536 and a value of 100000 bytes,
        // whole is sized to 100000 and the column is fetched again from offset 0. This works only
        // while the row is current, so it cannot be put off until after the next mysql_stmt_fetch.
        if (s.length > s.bytes.size()) {
          whole.resize(s.length);
          MYSQL_BIND again{};
          again.buffer_type = MYSQL_TYPE_BLOB;
          again.buffer = whole.data();
          again.buffer_length = s.length;
          unsigned long got = 0;
          again.length = &got;
          if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) {
            log.warn("column extraction failed, substituting NULL",
                     {{"column", c.name}, {"error", client_error(stmt)}});
            cells.push_back(DbValue::Null{null_kind(c.reader)});
            continue;
          }
          bytes = whole;
        } else {
          bytes = std::string_view(s.bytes.data(), s.length);
        }
      }
      // The cell is added before it is decoded, so the typed value and the text form both land in
      // the same place and the row keeps one cell per column.
      DbValue& cell = cells.emplace_back(DbValue::Null{});
      if (auto typed = typed_cell(c, s, bytes, cell); !typed) {
        log.warn("column extraction failed, using text form", {{"column", c.name}, {"error", typed.error()}});
        cell.value = DbValue::Text{text_form(c, s, bytes)};
      }
    }
    if (writer) writer->append(cells);
  }
  if (writer) out.written = std::move(*writer).finish();
  return out;
}

}  // namespace vellumdock::db::mysql
