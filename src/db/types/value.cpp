/*
 * Converts database cells between JSON, plain text and SQL literals. JSON source text enters
 * through from_json_source, which keeps decimal digits that a double would lose and leaves the
 * rest to from_json_with_elem; there the column kind picks the variant, and a refused value
 * becomes the error built by parse_err. On the way out, to_text, to_json and to_sql_literal share
 * the text_form overloads, so a change to one of those can show in all three. The row readers at
 * the end answer a default, or nothing, when a column is missing.
 */
#include "db/types/value.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"

namespace vellumdock::db::types {

namespace {

// ── Number, boolean and decimal texts ──────────────────────────────────────────────

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shortest text that reads back as the same double, in plain notation; whole values have no
// point.
std::string float_text(double v) {
  // to_chars may write a NaN in lower case or with a sign, so the non-finite values get fixed
  // spellings first. parse_float_text reads all three back.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed notation can run long: the smallest positive double, 5e-324, takes 326 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;  // 400 characters hold every double in fixed notation
  return std::string(buf, end);
}

// Optional sign, then digits: the whole text, within the signed 64-bit range.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  bool negative = false;
  // The sign comes off by hand because from_chars refuses a leading '+' and, for an unsigned
  // target, a '-' as well.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also stops a lone or doubled sign: "+-5" leaves "-5", which is not all digits.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // With only digits left, the failure to expect here is a magnitude beyond 64 bits.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. "-9223372036854775808" has the
    // magnitude max + 1, which no positive int64 can hold, so it is answered as min() and not by
    // negation.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Only the first text is lowered, so `b` must be passed in lower case. The sizes are compared
// first because std::equal reads as much of `b` as `a` is long.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for a negative char, hence the cast.
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// Optional sign, digits with optional fraction and exponent, or inf / infinity / nan in any
// letter case. A value beyond the double range is refused.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" gives the same NaN as "nan".
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then [e [sign] digits]
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One side of the point may be empty, but not both: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  // The scan above has settled the grammar, so what is left to refuse is range, as with "1e400".
  // It reads `body`, not `s`, because from_chars takes no leading '+'.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

// Plain notation only: optional sign, digits, optional point and fraction digits.
std::optional<std::string> canonical_decimal(std::string_view s) {
  // One pass over the text; most texts (the servers' own) are canonical already and are copied.
  const std::string_view text = s;
  // The canonical form has no plus sign, no needless leading zeros and no minus on zero. Trailing
  // fraction zeros stay, since they carry the scale: "-007.50" becomes "-7.50", "+5" becomes "5"
  // and "-0.00" becomes "0.00".
  bool negative = false;
  const bool signed_text = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_text) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t point = s.npos;
  bool zero = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A second point falls through to the digit test and is refused there.
    if (c == '.' && point == s.npos) {
      point = i;
    } else if (!is_digit(c)) {
      return std::nullopt;
    } else if (c != '0') {
      zero = false;
    }
  }
  std::string_view whole = s.substr(0, point);
  const std::string_view frac = point == s.npos ? std::string_view{} : s.substr(point + 1);
  // Stricter than parse_float_text: a point needs digits on both sides, so ".5" and "5." are
  // refused, as are a bare sign and an empty text.
  if (whole.empty() || (point != s.npos && frac.empty())) return std::nullopt;
  // The last digit stays even when it is zero, so "000" becomes "0". The size limit below
  // therefore counts no leading zeros.
  std::size_t lead = 0;
  while (lead + 1 < whole.size() && whole[lead] == '0') ++lead;
  whole.remove_prefix(lead);
  // The limits of PostgreSQL's numeric.
  if (whole.size() > 131072 || frac.size() > 16383) return std::nullopt;
  // `text` still has its sign, so it can be copied only when no zeros were stripped and the sign,
  // if there is one, is a minus on a non-zero value.
  if (lead == 0 && (!signed_text || (negative && !zero))) return std::string(text);
  std::string out;
  out.reserve(whole.size() + frac.size() + 2);
  if (negative && !zero) out += '-';
  out += whole;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}
using json = nlohmann::ordered_json;

std::string compact(const json& value) {
  std::string out;
  codec::JsonWriter w(out);
  codec::codec_write(w, value);
  return out;
}

// Doubles each single quote, so O'Brien becomes 'O''Brien'. Only for Mysql is a backslash doubled
// too; the other engines get it unchanged.
std::string quoted(std::string_view text, schema::DatabaseEngine engine) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\' && engine == schema::DatabaseEngine::Mysql) {
      // MySQL reads a backslash in a string literal as an escape character.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The list of words is closed: "on", "y" and a text with spaces around it give nothing.
std::optional<bool> parse_bool_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower == "t" || lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "f" || lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

// The text a text-like column takes from any JSON value.
std::string text_of(const json& value) {
  // A string is taken without its JSON quotes; any other value becomes its JSON text, so the
  // number 5 gives "5".
  if (value.is_string()) return value.get_ref<const std::string&>();
  return compact(value);
}

}  // namespace

// ── ExactDecimal, JsonDocument ───────────────────────────────────────────────────

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view text) {
  ExactDecimal d;
  auto canonical = canonical_decimal(text);
  if (!canonical) return std::nullopt;
  // Only canonical text is stored here, and scale() relies on that.
  d.text_ = std::move(*canonical);
  return d;
}

// Counts the characters behind the point: "12.50" gives 2 and "12" gives 0. Canonical text never
// ends in a point or has an exponent, so each of them is a digit.
std::uint32_t ExactDecimal::scale() const noexcept {
  const auto point = text_.find('.');
  return point == std::string::npos ? 0 : static_cast<std::uint32_t>(text_.size() - point - 1);
}

// A nlohmann build with another layout stops here, at compile time, and not when a constructor
// writes past storage_.
static_assert(sizeof(json) == 16 && alignof(json) <= 8, "JsonDocument's storage holds one json");

// Each constructor has to place a json in storage_, because get() and the destructor take one to
// be there. The parentheses matter: json{value} may choose the initializer-list constructor and
// wrap the value in an array.
JsonDocument::JsonDocument() { new (storage_) json(); }
JsonDocument::JsonDocument(const json& value) { new (storage_) json(value); }
JsonDocument::JsonDocument(json&& value) { new (storage_) json(std::move(value)); }
JsonDocument::JsonDocument(const JsonDocument& other) { new (storage_) json(other.get()); }
// The source still holds a json afterwards, null after nlohmann's move, so its own destructor has
// an object to destroy.
JsonDocument::JsonDocument(JsonDocument&& other) noexcept { new (storage_) json(std::move(other.get())); }
JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  // Assigns to the json already living in storage_; placing a new one over it would leak the old
  // value's memory.
  if (this != &other) get() = other.get();
  return *this;
}
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) get() = std::move(other.get());
  return *this;
}
// storage_ is not declared as a json, so launder is needed to get a usable pointer to the object
// placed there.
const json& JsonDocument::get() const noexcept { return *std::launder(reinterpret_cast<const json*>(storage_)); }
json& JsonDocument::get() noexcept { return *std::launder(reinterpret_cast<json*>(storage_)); }
namespace {

// Empties the containers of `value` from the leaves up. nlohmann's destructor moves the children
// of every container it destroys onto a stack it allocates; emptied ones need none. Below
// `depth` levels the rest is left to that destructor.
void empty_containers(json& value, int depth) {
  // The limit caps this function's own recursion, so a deeply nested document cannot exhaust the
  // call stack here.
  if (depth == 0) return;
  if (value.is_array()) {
    auto& elements = value.get_ref<json::array_t&>();
    for (auto& e : elements) empty_containers(e, depth - 1);
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    for (auto& m : members) empty_containers(m.second, depth - 1);
    members.clear();
  }
}

}  // namespace

JsonDocument::~JsonDocument() {
  json& value = get();
  // Covers containers on the 64 outermost levels. The explicit destructor call must follow, since
  // nothing else ends the life of an object made by placement new.
  empty_containers(value, 64);
  value.~json();
}

// ── DbValue ─────────────────────────────────────────────────────────────────────────────────

namespace {
// The text of every variant but Null.
std::string text_form(const DbValue::Int& v) { return std::to_string(v.value); }
std::string text_form(const DbValue::Float& v) { return float_text(v.value); }
std::string text_form(const DbValue::Decimal& v) { return v.value.text(); }
std::string text_form(const DbValue::Bool& v) { return v.value ? "true" : "false"; }
std::string text_form(const DbValue::Text& v) { return v.value; }
std::string text_form(const DbValue::Uuid& v) { return format_uuid(v.value); }
std::string text_form(const DbValue::Date& v) { return format_date(v.value); }
std::string text_form(const DbValue::Time& v) {
  return format_time(v.value, FractionForm::Trimmed);
}
std::string text_form(const DbValue::TimeTz& v) { return format_timetz(v); }
std::string text_form(const DbValue::Timestamp& v) {
  return format_datetime(v.value, 'T', FractionForm::Micro6);
}
std::string text_form(const DbValue::TimestampTz& v) {
  // A Timestamp is written without a zone mark, a TimestampTz with the 'Z' of UTC. That matches
  // parse_timestamp_tz, which takes a text without an offset as UTC.
  return format_datetime(v.value, 'T', FractionForm::Micro6) + 'Z';
}
std::string text_form(const DbValue::Interval& v) { return v.value; }
std::string text_form(const DbValue::Json& v) { return compact(v.value.get()); }
std::string text_form(const DbValue::Array& v) { return compact(v.value.get()); }
}  // namespace

namespace {
// A JSON string read by `parse` (text → optional payload) into the variant V; any other JSON
// value, or a text that does not parse, is refused.
template <class V, class Parse>
Result<DbValue> from_string(const json& value, ColumnKind kind, Parse parse) {
  // Kinds that also accept JSON numbers or booleans must handle those before calling this, because
  // anything but a string ends in the error below.
  if (value.is_string()) {
    if (auto v = parse(value.get_ref<const std::string&>())) return DbValue{V{std::move(*v)}};
  }
  return std::unexpected(parse_err(kind, value));
}

std::optional<DateTime> parse_timestamp_tz(std::string_view text) {
  // A text refused as RFC 3339 gets a second reading without an offset; only when both fail is
  // there no value.
  if (auto t = parse_datetime(text, rfc3339_form)) return t;
  return parse_naive_datetime(text);  // taken as UTC
}

// The interface's texts of the date, time and UUID kinds.
std::optional<boost::uuids::uuid> parse_any_uuid(std::string_view text) {
  return parse_uuid(text, UuidForm::Any);
}
std::optional<std::chrono::year_month_day> parse_json_date(std::string_view text) {
  return parse_date(text, DateForm::Json);
}
std::optional<TimeOfDay> parse_json_time(std::string_view text) {
  return parse_time(text, TimeForm::Seconds);
}
std::optional<DbValue::TimeTz> parse_json_timetz(std::string_view text) {
  return parse_zoned_time(text, TimeForm::Seconds, OffsetForm::HourMinute);
}
}  // namespace

Result<DbValue> DbValue::from_json_with_elem(const json& value, ColumnKind kind,
                                             ArrayElemType elem) {
  using K = ColumnKind;
  // Comes before the switch so that null is accepted for every kind. The variant keeps the kind,
  // so a null Integer and a null Text stay distinct.
  if (value.is_null()) return DbValue{Null{kind}};
  switch (kind) {
    case K::Integer:
      // nlohmann counts unsigned numbers as integers too, so this test must come before
      // is_number_integer(). Otherwise 9223372036854775808 would be fetched as a signed value and
      // turn negative. The break leads to the refusal behind the switch.
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        return DbValue{Int{static_cast<std::int64_t>(u)}};
      }
      if (value.is_number_integer()) return DbValue{Int{value.get<std::int64_t>()}};
      // A JSON number with a fraction, even 3.0, also gets here and is refused, as it is not a
      // string. The string "42" is read as 42.
      return from_string<Int>(value, kind, parse_int_text);
    case K::Float:
      // Integers count as numbers too, so 3 becomes 3.0. The string path admits what JSON numbers
      // cannot express, such as "NaN" and "-inf".
      if (value.is_number()) return DbValue{Float{value.get<double>()}};
      return from_string<Float>(value, kind, parse_float_text);
    case K::Numeric:
      if (value.is_number()) {
        // The number as the writer writes it: 12.5, and 1e-7 (refused).
        if (auto d = ExactDecimal::parse(compact(value))) return DbValue{Decimal{std::move(*d)}};
        break;
      }
      return from_string<Decimal>(value, kind, ExactDecimal::parse);
    case K::Boolean:
      if (value.is_boolean()) return DbValue{Bool{value.get<bool>()}};
      // The string "1" is true, but the number 1 is refused.
      return from_string<Bool>(value, kind, parse_bool_text);
    case K::Uuid: return from_string<Uuid>(value, kind, parse_any_uuid);
    case K::Date: return from_string<Date>(value, kind, parse_json_date);
    case K::Time: return from_string<Time>(value, kind, parse_json_time);
    case K::TimeTz: return from_string<TimeTz>(value, kind, parse_json_timetz);
    case K::Timestamp: return from_string<Timestamp>(value, kind, parse_naive_datetime);
    case K::TimestampTz: return from_string<TimestampTz>(value, kind, parse_timestamp_tz);
    // The text is not checked: any JSON value is accepted and carried as it is.
    case K::Interval: return DbValue{Interval{text_of(value)}};
    case K::Json: return DbValue{Json{JsonDocument(value)}};
    // Nothing here requires the value to be a JSON array, so readers have to test for that
    // themselves, as array_cell does.
    case K::Array: return DbValue{Array{JsonDocument(value), elem}};
    case K::Text:
    case K::Inet:
    case K::Cidr:
    case K::Vector:
    case K::Unknown: return DbValue{Text{text_of(value)}};
  }
  return std::unexpected(parse_err(kind, value));
}

Result<DbValue> DbValue::from_json(const json& value, ColumnKind kind) {
  // The element type matters for Array only, where it is stored beside the document; the other
  // kinds ignore it.
  return from_json_with_elem(value, kind, ArrayElemType::Other);
}

json DbValue::to_json() const {
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, Int> || std::is_same_v<V, Bool>) {
          return v.value;
        } else if constexpr (std::is_same_v<V, Float>) {
          // JSON has no NaN or infinity. They become null and then look like a Null cell, whereas
          // to_text keeps them apart.
          return std::isfinite(v.value) ? json(v.value) : json(nullptr);
        } else if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, Array>) {
          return v.value.get();
        } else if constexpr (std::is_same_v<V, Text> || std::is_same_v<V, Interval>) {
          return v.value;
        } else if constexpr (std::is_same_v<V, Decimal>) {
          // Written as a string, because many JSON readers turn a number into a double and would
          // lose digits or the scale of "1.10".
          return v.value.text();
        } else {
          return text_form(v);
        }
      },
      value);
}

// Gives the same JSON as to_json, but moves the payloads of four variants out where to_json copies
// them. The object is left moved-from, which is why this can be called on an rvalue only.
json DbValue::into_json() && {
  if (auto* t = std::get_if<Text>(&value)) return std::move(t->value);
  if (auto* i = std::get_if<Interval>(&value)) return std::move(i->value);
  if (auto* j = std::get_if<Json>(&value)) return std::move(j->value.get());
  if (auto* a = std::get_if<Array>(&value)) return std::move(a->value.get());
  return to_json();
}

std::optional<std::string> DbValue::to_text() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          // Only Null has no text, so an absent result means NULL and an empty Text still gives an
          // empty string.
          return std::nullopt;
        } else {
          return text_form(v);
        }
      },
      value);
}

std::string DbValue::to_sql_literal(schema::DatabaseEngine engine) const {
  // Has to come first: to_text gives nothing for Null, and dereferencing that below would be
  // undefined.
  if (is_null()) return "NULL";
  // Must come before the bare numbers, or float_text's inf and NaN would go into the statement as
  // unquoted words.
  if (const auto* f = get_if<Float>(); f && !std::isfinite(f->value)) {
    // Engines have no bare words for these; PostgreSQL reads the quoted forms as floats.
    if (std::isnan(f->value)) return "'NaN'";
    return f->value < 0 ? "'-Infinity'" : "'Infinity'";
  }
  std::string text = *to_text();
  // Numbers and booleans stand bare. All else is quoted, JSON and arrays included, so an array
  // arrives as a string holding its JSON text.
  if (std::holds_alternative<Int>(value) || std::holds_alternative<Float>(value) ||
      std::holds_alternative<Decimal>(value) || std::holds_alternative<Bool>(value)) {
    return text;
  }
  return quoted(text, engine);
}

namespace {

// Builds a document as nlohmann's parser does, but keeps a fraction or an integer beyond 64 bits
// as its source text (a string) wherever that text is a plain decimal: a double would round it.
class KeepDecimalText {
 public:
  // The false turns exceptions off: a syntax error makes the parse return false, which
  // from_json_source checks.
  explicit KeepDecimalText(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    // nlohmann also reports integers beyond 64 bits here. 1.10 is kept as "1.10" and
    // 18446744073709551616 keeps all its digits, while 1e5 is not plain notation and becomes a
    // double.
    if (!ExactDecimal::parse(text)) return dom_.number_float(v, text);
    // The builder takes a non-const reference, so the const source text has to be copied first.
    json::string_t copy = text;
    return dom_.string(copy);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace

Result<DbValue> DbValue::from_json_source(std::string_view json_text, ColumnKind kind,
                                          ArrayElemType elem) {
  json value;
  if (kind == ColumnKind::Array && elem == ArrayElemType::Numeric) {
    // Numeric elements keep every digit too: the binder reads a decimal text as exactly that.
    KeepDecimalText sax(value);
    // A failed parse may leave part of the tree in `value`. Replacing it with the discarded mark
    // lets both branches share one failure test.
    if (!json::sax_parse(json_text, &sax)) value = json(json::value_t::discarded);
  } else {
    value = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  }
  if (value.is_discarded()) {
    return std::unexpected(AppError::InvalidParameter{"cannot parse " + std::string(json_text) +
                                                      " as JSON"});
  }
  // The double is already rounded, so it serves only to show that the text is such a number; the
  // digits are read again from the source. 0.10000000000000000001 survives whole, and 1e5 is
  // refused because it is not plain notation. Integers within 64 bits are exact and take the usual
  // path.
  if (kind == ColumnKind::Numeric && value.is_number_float()) {
    // A lone number: its source text is the whole text without the white space around it.
    const auto first = json_text.find_first_not_of(" \t\r\n");
    // The parse succeeded, so the text has a character that is not white space and neither search
    // gives npos.
    const auto last = json_text.find_last_not_of(" \t\r\n");
    const std::string_view number = json_text.substr(first, last - first + 1);
    auto d = ExactDecimal::parse(number);
    if (!d) {
      return std::unexpected(AppError::InvalidParameter{"cannot parse " + std::string(number) +
                                                        " as " + std::string(display_name(kind))});
    }
    return DbValue{Decimal{std::move(*d)}};
  }
  return from_json_with_elem(value, kind, elem);
}

AppError parse_err(ColumnKind kind, const json& value) {
  // The value is shown as JSON, so a string appears with its quotes: cannot parse "abc" as
  // Integer.
  return AppError::InvalidParameter{"cannot parse " + compact(value) + " as " +
                                    std::string(display_name(kind))};
}

// ── RowExt ──────────────────────────────────────────────────────────────────────────────────

namespace {
template <class V>
const V* cell(const NamedRow& row, std::string_view column) {
  auto it = row.find(column);
  // The pointer leads into the row and must not outlive the cell. Callers cannot tell a missing
  // column from a cell that holds another variant.
  return it == row.end() ? nullptr : it->second.get_if<V>();
}

const json* array_cell(const NamedRow& row, std::string_view column) {
  const auto* a = cell<DbValue::Array>(row, column);
  return a && a->value.get().is_array() ? &a->value.get() : nullptr;
}
}  // namespace

std::string RowExt::get_str(const NamedRow& row, std::string_view column) {
  const auto* t = cell<DbValue::Text>(row, column);
  // A missing column and an empty text look alike here; get_optional_str tells them apart.
  return t ? t->value : std::string();
}

std::optional<std::string> RowExt::get_optional_str(const NamedRow& row, std::string_view column) {
  const auto* t = cell<DbValue::Text>(row, column);
  return t ? std::optional<std::string>(t->value) : std::nullopt;
}

std::int64_t RowExt::get_i64(const NamedRow& row, std::string_view column) {
  const auto* i = cell<DbValue::Int>(row, column);
  return i ? i->value : 0;
}

std::int32_t RowExt::get_i32(const NamedRow& row, std::string_view column) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // Clamped because a bare cast would wrap: 3000000000 becomes 2147483647, not a negative number.
  return static_cast<std::int32_t>(std::clamp(get_i64(row, column), lo, hi));
}

double RowExt::get_f64(const NamedRow& row, std::string_view column) {
  if (const auto* f = cell<DbValue::Float>(row, column)) return f->value;
  // Integer cells are widened, with rounding possible beyond 2^53. No other variant is converted:
  // a Decimal cell gives 0.0.
  if (const auto* i = cell<DbValue::Int>(row, column)) return static_cast<double>(i->value);
  return 0.0;
}

bool RowExt::get_bool(const NamedRow& row, std::string_view column) {
  const auto* b = cell<DbValue::Bool>(row, column);
  return b && b->value;
}

std::vector<std::string> RowExt::get_str_vec(const NamedRow& row, std::string_view column) {
  std::vector<std::string> out;
  if (const json* items = array_cell(row, column)) {
    for (const auto& item : *items) {
      // Items that are not strings are left out, so ["a", 1, "b"] gives two entries and positions
      // need not match the array's.
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<std::vector<double>> RowExt::get_optional_f64_vec(const NamedRow& row,
                                                                std::string_view column) {
  const json* items = array_cell(row, column);
  // Nothing means there was no array; an empty vector means an array without numbers. Items that
  // are not numbers are skipped.
  if (!items) return std::nullopt;
  std::vector<double> out;
  for (const auto& item : *items) {
    if (item.is_number()) out.push_back(item.get<double>());
  }
  return out;
}

}  // namespace vellumdock::db::types
