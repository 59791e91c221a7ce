#pragma once
// JSON text writing: the JSON writer, float and string texts, to_json.
#include "codec/writing.hpp"

namespace vellumdock::codec {

enum class Style : std::uint8_t { Compact, Indented };

// JSON text. Floats take their shortest text (format_float), non-finite ones are written as
// null, and invalid UTF-8 in strings is replaced by U+FFFD.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
  // Writes one value that stands inside `depth` containers of another writer of this style, at
  // the place that writer's value_out() gave: indented as that writer would have.
  JsonWriter(std::string& out, Style style, std::size_t depth)
      : out_(out), style_(style), has_items_(depth, 1), after_key_(depth > 0) {}

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  void f64(double value);
  void string(std::string_view value);
  void begin_array(std::size_t count);
  void end_array();
  void begin_map(std::size_t count);
  void key(std::string_view name);
  void end_map();
  void begin_record(std::size_t count) { begin_map(count); }
  void member(std::string_view name) { key(name); }
  void end_record() { end_map(); }

  Style style() const noexcept { return style_; }
  // The number of containers open around the next value.
  std::size_t depth() const noexcept { return has_items_.size(); }
  // For writing one value's text directly: what goes before the next value is written, and
  // the caller appends exactly one JSON value (compact, or laid out for this place).
  std::string& value_out() {
    before_value();
    return out_;
  }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<char> has_items_;  // per open container: whether it holds an item yet
  bool after_key_ = false;
};


// Shortest text that reads back as the same double: 1e-7 → "1e-7", 12.5 → "12.5", 1.0 → "1.0",
// 1e16 → "1e16", 1e15 → "1000000000000000.0". Finite values only.
std::string format_float(double value);

// Appends `value` as a quoted JSON string, invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view value);
// The same characters without the quotes: texts cut between whole UTF-8 characters give, one
// after another, the characters of their joined text.
void append_json_chars(std::string& out, std::string_view value);
// JSON texts written into a buffer known to have room for them, for writers that size their
// output once for many values; each returns the end of the text. write_float writes
// format_float's text (finite values only).
inline constexpr std::size_t max_float_text = 32;
inline constexpr std::size_t max_integer_text = 20;
constexpr std::size_t json_string_room(std::size_t bytes) { return 6 * bytes + 2; }
char* write_json_string(char* out, std::string_view value);
char* write_json_chars(char* out, std::string_view value);
char* write_float(char* out, double value);
char* write_integer(char* out, std::int64_t value);
char* write_integer(char* out, std::uint64_t value);


template <class T>
std::string to_json(const T& value, Style style = Style::Compact) {
  return detail::written<JsonWriter>(value, style);
}

}  // namespace vellumdock::codec
