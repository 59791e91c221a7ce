#include "db/value_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "codec/json_writer.hpp"

namespace vellumdock::db {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

using ojson = nlohmann::ordered_json;

// A reader for the plain subset of JSON that builds the same document as nlohmann's parser. It
// answers false for anything outside the subset (escapes, non-ASCII or control characters in
// strings, fractions and exponents, integers of more than 18 digits, deep nesting, a byte-order
// mark) as well as for malformed text; the caller then runs the full parser. These are the
// subset's tokens; PlainJson builds the document from them, PlainJsonText writes its text.
class PlainTokens {
 protected:
  explicit PlainTokens(std::string_view text) : s_(text) {}

  static constexpr int max_depth = 32;

  bool at(char c) const noexcept { return p_ < s_.size() && s_[p_] == c; }

  void blanks() noexcept {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool literal(std::string_view word) noexcept {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // At '"': the characters up to the closing quote.
  bool string(std::string_view& out) noexcept {
    const std::size_t start = ++p_;
    for (; p_ < s_.size(); ++p_) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  // An integer of at most 18 digits without leading zeros: its digits' value and sign.
  bool integer(std::uint64_t& v, bool& negative) noexcept {
    negative = at('-');
    if (negative) ++p_;
    const std::size_t first = p_;
    v = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) v = v * 10 + static_cast<std::uint64_t>(s_[p_++] - '0');
    const std::size_t n = p_ - first;
    if (n == 0 || n > 18 || (n > 1 && s_[first] == '0')) return false;
    return !at('.') && !at('e') && !at('E');
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

class PlainJson : PlainTokens {
 public:
  explicit PlainJson(std::string_view text) : PlainTokens(text) {}

  bool document(ojson& out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return p_ == s_.size();
  }

 private:
  bool value(ojson& out, int depth) {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out = text;
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  // nlohmann's integer types: number_unsigned for non-negative values, number_integer below 0.
  bool number(ojson& out) noexcept {
    std::uint64_t v = 0;
    bool negative = false;
    if (!integer(v, negative)) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  bool object(ojson& out, int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out = ojson(ojson::value_t::object);
    auto& members = out.get_ref<ojson::object_t&>();
    blanks();
    if (at('}')) {
      ++p_;
      return true;
    }
    members.reserve(4);
    while (true) {
      blanks();
      std::string_view key;
      if (!at('"') || !string(key)) return false;
      blanks();
      if (!at(':')) return false;
      ++p_;
      blanks();
      // A repeated key keeps its first place and takes the last value, as nlohmann's does.
      ojson* slot = nullptr;
      for (auto& member : members) {
        if (member.first == key) {
          slot = &member.second;
          break;
        }
      }
      if (slot == nullptr) slot = &members.emplace_back(std::string(key), nullptr).second;
      if (!value(*slot, depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(ojson& out, int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out = ojson(ojson::value_t::array);
    auto& elements = out.get_ref<ojson::array_t&>();
    blanks();
    if (at(']')) {
      ++p_;
      return true;
    }
    while (true) {
      blanks();
      if (!value(elements.emplace_back(), depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }
};

// The compact text codec::JsonWriter gives PlainJson's document, written as the tokens are read.
// The text is never longer than the document's own (blanks go, integers keep or lose digits),
// so it is written into room of that size.
class CompactSink {
 public:
  explicit CompactSink(char* out) : o_(out) {}
  char* end() const noexcept { return o_; }

  void begin_object() { *o_++ = '{'; }
  void key(std::string_view name, bool first) {
    if (!first) *o_++ = ',';
    quoted(name);
    *o_++ = ':';
  }
  void end_object() { *o_++ = '}'; }
  void begin_array() { *o_++ = '['; }
  void element(bool first) {
    if (!first) *o_++ = ',';
  }
  void end_array() { *o_++ = ']'; }
  // A string of the subset as codec::append_json_string writes it: printable ASCII other than
  // the quote and the backslash goes out as it is.
  void string(std::string_view text) { quoted(text); }
  void integer(bool negative, std::uint64_t v) {
    o_ = negative ? codec::write_integer(o_, -static_cast<std::int64_t>(v)) : codec::write_integer(o_, v);
  }
  void word(std::string_view w) { put(w); }

 private:
  void put(std::string_view text) {
    std::memcpy(o_, text.data(), text.size());
    o_ += text.size();
  }
  void quoted(std::string_view text) {
    *o_++ = '"';
    put(text);
    *o_++ = '"';
  }

  char* o_;
};

// The same document as codec_write puts it into a writer of any layout.
class WriterSink {
 public:
  explicit WriterSink(codec::JsonWriter& w) : w_(w) {}

  void begin_object() { w_.begin_map(0); }
  void key(std::string_view name, bool) { w_.key(name); }
  void end_object() { w_.end_map(); }
  void begin_array() { w_.begin_array(0); }
  void element(bool) {}
  void end_array() { w_.end_array(); }
  void string(std::string_view text) { w_.string(text); }
  void integer(bool negative, std::uint64_t v) {
    if (negative) {
      w_.sint(-static_cast<std::int64_t>(v));
    } else {
      w_.uint(v);
    }
  }
  void word(std::string_view w) {
    if (w == "null") {
      w_.null();
    } else {
      w_.boolean(w == "true");
    }
  }

 private:
  codec::JsonWriter& w_;
};

// PlainJson's document written into `Sink` as the tokens are read. An object with a repeated
// key (which the document merges) or with more members than it keeps track of is refused.
template <class Sink>
class PlainJsonOut : PlainTokens {
 public:
  PlainJsonOut(std::string_view text, Sink& out) : PlainTokens(text), out_(out) {}

  bool document() {
    blanks();
    if (!value(0)) return false;
    blanks();
    return p_ == s_.size();
  }

 private:
  static constexpr std::size_t max_members = 16;

  bool value(int depth) {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out_.string(text);
        return true;
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        std::uint64_t v = 0;
        bool negative = false;
        if (!integer(v, negative)) return false;
        out_.integer(negative, v);
        return true;
      }
    }
  }

  bool word(std::string_view w) {
    if (!literal(w)) return false;
    out_.word(w);
    return true;
  }

  bool object(int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out_.begin_object();
    blanks();
    if (at('}')) {
      ++p_;
      out_.end_object();
      return true;
    }
    std::array<std::string_view, max_members> keys;
    std::size_t count = 0;
    while (true) {
      blanks();
      std::string_view key;
      if (!at('"') || !string(key) || count == max_members) return false;
      for (std::size_t k = 0; k < count; ++k) {
        if (keys[k] == key) return false;
      }
      keys[count++] = key;
      blanks();
      if (!at(':')) return false;
      ++p_;
      blanks();
      out_.key(key, count == 1);
      if (!value(depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      out_.end_object();
      return true;
    }
  }

  bool array(int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out_.begin_array();
    blanks();
    if (at(']')) {
      ++p_;
      out_.end_array();
      return true;
    }
    for (bool first = true;; first = false) {
      blanks();
      out_.element(first);
      if (!value(depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      out_.end_array();
      return true;
    }
  }

  Sink& out_;
};

}  // namespace

bool parse_json_text(std::string_view text, ojson& out) {
  if (PlainJson(text).document(out)) return true;
  out = ojson::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

bool append_plain_json(std::string_view text, std::string& out) {
  const std::size_t old = out.size();
  bool done = false;
  out.resize_and_overwrite(old + text.size(), [&](char* buf, std::size_t) {
    CompactSink sink(buf + old);
    done = PlainJsonOut<CompactSink>(text, sink).document();
    return done ? static_cast<std::size_t>(sink.end() - buf) : old;
  });
  return done;
}

bool write_plain_json(std::string_view text, codec::JsonWriter& w) {
  // Read once into room of its own first: a refusal half-way must leave the writer untouched.
  thread_local std::string checked;
  checked.clear();
  if (!append_plain_json(text, checked)) return false;
  WriterSink sink(w);
  return PlainJsonOut<WriterSink>(checked, sink).document();
}

}  // namespace vellumdock::db
