#include "db/value_text.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace vellumdock::db {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

using ojson = nlohmann::ordered_json;

// A reader for the plain subset of JSON that builds the same document as nlohmann's parser. It
// answers false for anything outside the subset (escapes, non-ASCII or control characters in
// strings, fractions and exponents, integers of more than 18 digits, deep nesting, a byte-order
// mark) as well as for malformed text; the caller then runs the full parser.
class PlainJson {
 public:
  explicit PlainJson(std::string_view text) : s_(text) {}

  bool document(ojson& out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return p_ == s_.size();
  }

 private:
  static constexpr int max_depth = 32;

  bool at(char c) const noexcept { return p_ < s_.size() && s_[p_] == c; }

  void blanks() noexcept {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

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

  // nlohmann's integer types: number_unsigned for non-negative values, number_integer below 0.
  bool number(ojson& out) noexcept {
    const bool negative = at('-');
    if (negative) ++p_;
    const std::size_t first = p_;
    std::uint64_t v = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) v = v * 10 + static_cast<std::uint64_t>(s_[p_++] - '0');
    const std::size_t n = p_ - first;
    if (n == 0 || n > 18 || (n > 1 && s_[first] == '0')) return false;
    if (at('.') || at('e') || at('E')) return false;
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

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

bool parse_json_text(std::string_view text, ojson& out) {
  if (PlainJson(text).document(out)) return true;
  out = ojson::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace vellumdock::db
