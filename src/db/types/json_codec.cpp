// JSON text: the parser into Node (nlohmann's SAX reader) and the writer.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "db/types/codec.hpp"

namespace vellumdock::db::types::codec {

namespace {

// Builds the Node tree from SAX events, keeping every member (duplicates too) in order.
class TreeBuilder {
 public:
  using json = nlohmann::ordered_json;

  bool null() { return set<std::monostate>(); }
  bool boolean(bool v) { return set<bool>(v); }
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return set<std::uint64_t>(static_cast<std::uint64_t>(v));
    return set<std::int64_t>(v);
  }
  bool number_unsigned(json::number_unsigned_t v) { return set<std::uint64_t>(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return set<double>(v); }
  bool string(json::string_t& v) { return set<std::string>(std::move(v)); }
  bool binary(json::binary_t&) { return set<std::monostate>(); }  // not produced by JSON text
  bool start_object(std::size_t) { return open<Node::Map>(); }
  bool key(json::string_t& k) {
    auto& e = std::get<Node::Map>(stack_.back()->value).emplace_back();
    e.key.value.emplace<std::string>(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open<Node::Array>(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag
    std::string_view what = ex.what();
    if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != what.npos) {
      what.remove_prefix(cut + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The slot of the next value: the root, a new array element, or the last member's value.
  Node& slot() {
    if (stack_.empty()) return root_;
    Node& top = *stack_.back();
    if (auto* items = std::get_if<Node::Array>(&top.value)) return items->emplace_back();
    return std::get<Node::Map>(top.value).back().value;
  }
  template <class V, class... Args>
  bool set(Args&&... args) {
    slot().value.template emplace<V>(std::forward<Args>(args)...);
    return true;
  }
  template <class Container>
  bool open() {
    if (stack_.size() >= max_depth) {
      error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    // The parent is not touched again until this container closes, so the pointer stays valid.
    Node& n = slot();
    n.value.template emplace<Container>();
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

// Length of the UTF-8 sequence at `i` and whether it is complete and valid; an invalid one
// spans its maximal well-formed prefix (at least one byte), which becomes one U+FFFD.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
    need = 2;
  } else if (c0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c0 >= 0xF1 && c0 <= 0xF3) {
    need = 3;
  } else if (c0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

Decoded<Node> parse_json(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::ordered_json::sax_parse(text.data(), text.data() + text.size(),
                                                    &builder);
  if (!ok) {
    return std::unexpected(
        DecodeError{ErrorKind::Syntax, builder.error().empty() ? "invalid JSON" : builder.error(),
                    {}, {}});
  }
  return std::move(builder.root());
}

bool valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    auto [len, ok] = utf8_sequence(text, i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [len, ok] = utf8_sequence(s, i);
      if (!ok) {
        flush();
        out += "\xEF\xBF\xBD";
        start = i + len;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    start = ++i;
  }
  flush();
  out += '"';
}

std::string format_float(double value) {
  // Shortest round-trip digits and exponent, then laid out like the usual JSON writers do.
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point from the first digit
  const int k = kk - length;    // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Indented) newline_indent();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::Indented) newline_indent();
  out_ += bracket;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::uint(std::uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::sint(std::int64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::f64(double value) {
  before_value();
  out_ += std::isfinite(value) ? format_float(value) : "null";
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::begin_array(std::size_t) { open('['); }
void JsonWriter::end_array() { close(']'); }
void JsonWriter::begin_map(std::size_t) { open('{'); }
void JsonWriter::end_map() { close('}'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::Indented ? ": " : ":";
  after_key_ = true;
}

}  // namespace vellumdock::db::types::codec
