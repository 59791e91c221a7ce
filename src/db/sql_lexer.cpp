/*
 * Cuts SQL text into tokens under one engine's LexerRules and finds statement boundaries from
 * them. Lexer::next recognises the token at the current position and moves past it through take,
 * so tokens follow one another without gaps and their texts are slices of the input. The splitting
 * functions pass code tokens to a StatementTracker, which decides which semicolons end a
 * statement, and turn token addresses back into offsets in the input. The views they return point
 * into the caller's text, which must outlive them.
 */
#include "db/sql_lexer.hpp"

#include <array>
#include <string>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::sql {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The rest of a dollar-quote tag after the opening "$": the tag's length up to and including
// its closing "$", or none when this is no tag.
std::optional<std::size_t> dollar_tag(std::string_view sql, std::size_t from) {
  std::size_t i = from;
  // "$$" is the empty tag: only the closing "$" is left, so the length is 1. For "$fn$" the
  // function returns 3.
  if (i < sql.size() && sql[i] == '$') return 1;
  const auto start = [](unsigned char c) { return is_ascii_letter(c) || c == '_' || c >= 0x80; };
  // A digit cannot start a tag, which keeps "$1$" from opening a quoted string.
  if (i >= sql.size() || !start(static_cast<unsigned char>(sql[i]))) return std::nullopt;
  while (i < sql.size() && (start(static_cast<unsigned char>(sql[i])) || is_digit(static_cast<unsigned char>(sql[i])))) ++i;
  if (i < sql.size() && sql[i] == '$') return i - from + 1;
  return std::nullopt;
}

}  // namespace

bool Token::is_word(std::string_view keyword) const noexcept {
  if (kind != TokenKind::Word || text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the token's side is upper-cased, so `keyword` must be given in capitals: "begin"
    // matches "BEGIN", but nothing matches "begin".
    if (upper_ascii(text[i]) != keyword[i]) return false;
  }
  return true;
}

namespace {

// `count` hexadecimal digits of `text` at `at`, or none.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
  // Too few characters left counts as a malformed escape, not as a shorter number.
  if (at + count > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The escapes of a U& name's inside decoded; none when the server would refuse one.
std::optional<std::string> decode_unicode_escapes(std::string_view text, char escape) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != escape) {
      out.push_back(text[i++]);
      continue;
    }
    // A doubled escape character stands for itself and must be tested before the digits are read.
    if (i + 1 < text.size() && text[i + 1] == escape) {
      out.push_back(escape);
      i += 2;
      continue;
    }
    const bool wide = i + 1 < text.size() && text[i + 1] == '+';
    // The forms are four digits, as in \0061, or a plus sign and six digits, as in \+000061; both
    // give "a".
    const std::size_t digits = wide ? 6 : 4;
    auto cp = hex_at(text, i + (wide ? 2 : 1), digits);
    if (!cp) return std::nullopt;
    i += (wide ? 2 : 1) + digits;
    // The pair is joined into one code point before it is written as UTF-8: D83D and DE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Either half may use the four-digit or the
    // six-digit form.
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {  // a high surrogate: its low half must follow
      if (i >= text.size() || text[i] != escape) return std::nullopt;
      const bool low_wide = i + 1 < text.size() && text[i + 1] == '+';
      auto low = hex_at(text, i + (low_wide ? 2 : 1), low_wide ? 6 : 4);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      i += (low_wide ? 2 : 1) + (low_wide ? 6 : 4);
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    } else if ((*cp >= 0xDC00 && *cp <= 0xDFFF) || *cp == 0 || *cp > 0x10FFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, *cp);
  }
  return out;
}

// The inside of a quoted run (quotes at both ends), each doubled quote made single.
std::string undoubled(std::string_view quoted, char quote) {
  std::string out;
  const auto inside = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < inside.size(); ++i) {
    // Stepping over the first quote of a pair lets the push below write the second, so a""b gives
    // a"b.
    if (inside[i] == quote && i + 1 < inside.size() && inside[i + 1] == quote) ++i;
    out.push_back(inside[i]);
  }
  return out;
}

}  // namespace

// Gives the name a token stands for, without folding case: a plain word comes back as written.
// Tokens that are not names, and quoted ones too short to hold two quotes, give an empty string.
std::string name_value(const Token& token) {
  const std::string_view text = token.text;
  if (token.kind == TokenKind::Word) return std::string(text);
  if (token.kind != TokenKind::QuotedName || text.size() < 2) return {};
  if ((text[0] == 'U' || text[0] == 'u') && text.size() >= 4 && text[1] == '&') {
    // U&"...", then perhaps blanks, UESCAPE and 'c'
    std::size_t close = 3;
    while (close < text.size() && !(text[close] == '"' && (close + 1 >= text.size() || text[close + 1] != '"'))) {
      close += text[close] == '"' ? 2 : 1;
    }
    // A name without its closing quote comes back as raw text, as does one whose escapes cannot be
    // decoded.
    if (close >= text.size()) return std::string(text);
    char escape = '\\';
    const auto tail = text.substr(close + 1);
    // The lexer keeps the UESCAPE clause inside the token, so the escape character is the single
    // byte between the last two quotes of the tail: in U&"d!0061" UESCAPE '!' it is "!", and the
    // name is "da".
    if (const auto quote = tail.rfind('\''); quote != std::string_view::npos && quote >= 2 && tail[quote - 2] == '\'') {
      escape = tail[quote - 1];
    }
    // The slice runs from the opening quote at 2 through the one at `close`, hence the length
    // close - 1. Quotes are undoubled before the escapes are decoded.
    const std::string inside = undoubled(text.substr(2, close - 1), '"');
    auto decoded = decode_unicode_escapes(inside, escape);
    return decoded ? std::move(*decoded) : std::string(text);
  }
  // Brackets are the one form whose closing character differs from the opening one.
  const char quote = text.front() == '[' ? ']' : text.front();
  return undoubled(text, quote);
}

bool is_word_start(const LexerRules& rules, unsigned char c) noexcept {
  // Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded.
  return is_ascii_letter(c) || c == '_' || c >= 0x80 || (c == '$' && rules.dollar_starts_words);
}

bool is_word_part(const LexerRules& rules, unsigned char c) noexcept {
  return is_ascii_letter(c) || c == '_' || c >= 0x80 || is_digit(c) || (c == '$' && rules.dollar_in_words);
}

// The one place where pos_ moves forward; `length` must be at least 1, or a loop over next() would
// not end.
Token Lexer::take(TokenKind kind, std::size_t length, bool closed) noexcept {
  Token token{kind, sql_.substr(pos_, length), closed};
  pos_ += length;
  return token;
}

// The end of a line comment starting at `from`: the position of its line end (kept for the
// next token) or the text's end.
std::size_t Lexer::line_comment_end(std::size_t from) const noexcept {
  for (std::size_t i = from; i < sql_.size(); ++i) {
    if (sql_[i] == '\n' || (sql_[i] == '\r' && rules_->cr_ends_line_comment)) return i;
  }
  return sql_.size();
}

// The end (one past the closing quote) of a quoted run whose opening quote is at `from`. A
// doubled quote stands for one; with `backslash`, a backslash takes the next byte as it is.
std::size_t Lexer::quoted_end(std::size_t from, char quote, bool backslash, bool& closed) const noexcept {
  std::size_t i = from + 1;
  while (i < sql_.size()) {
    const char c = sql_[i];
    if (backslash && c == '\\') {
      // The skip may pass the end of the text when a backslash is the last byte; the loop then
      // stops and the run is reported as unclosed at the text's size.
      i += 2;
      continue;
    }
    if (c == quote) {
      // 'it''s' is therefore one run: the pair in the middle is stepped over and only the last
      // quote closes it.
      if (i + 1 < sql_.size() && sql_[i + 1] == quote) {
        i += 2;
        continue;
      }
      closed = true;
      return i + 1;
    }
    ++i;
  }
  closed = false;
  return sql_.size();
}

// Where a U& literal or name that ends at `from` really ends: after its UESCAPE 'c' when one
// follows (blanks and comments between), else at `from`.
std::size_t Lexer::unicode_escape_end(std::size_t from) const noexcept {
  // Looks ahead with a separate lexer on the remaining text, so this lexer's own position is
  // untouched if no UESCAPE follows.
  Lexer rest(*rules_, sql_.substr(from));
  auto token = rest.next();
  while (token && !token->is_code()) token = rest.next();
  if (!token || !token->is_word("UESCAPE")) return from;
  token = rest.next();
  while (token && !token->is_code()) token = rest.next();
  // The character must come in a closed, plain single-quoted string; otherwise the literal ends at
  // `from` and the words after it become tokens of their own.
  if (!token || token->kind != TokenKind::String || !token->closed || token->text.front() != '\'') return from;
  // Token texts point into the input, so the distance from the start of the lookahead to the
  // string's end is the number of bytes to add.
  return from + static_cast<std::size_t>(token->text.data() + token->text.size() - sql_.substr(from).data());
}

// The order of the tests matters: comments come before single punctuation, and U& and E strings
// before plain words, since their first letter could also start a word. Whatever no test claims
// becomes one byte of Punct, so every call advances.
std::optional<Token> Lexer::next() noexcept {
  if (pos_ >= sql_.size()) return std::nullopt;
  const auto& r = *rules_;
  const std::string_view rest = sql_.substr(pos_);
  const auto c = static_cast<unsigned char>(rest[0]);
  // Reading past the end gives 0, which is no digit, blank, letter or quote, so the lookaheads
  // below need no bounds checks.
  const auto at = [&](std::size_t i) -> unsigned char {
    return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0;
  };

  if (is_space(c)) {
    std::size_t n = 1;
    while (n < rest.size() && is_space(at(n))) ++n;
    return take(TokenKind::Space, n);
  }

  // The end of an executable comment: "*/" where a token may start.
  if (in_executable_ && c == '*' && at(1) == '/') {
    // Only the markers of an executable comment are Comment tokens; the text between them was
    // lexed as ordinary code.
    in_executable_ = false;
    return take(TokenKind::Comment, 2);
  }

  if (c == '-' && at(1) == '-') {
    // MariaDB: "--" followed by a blank or a control byte (the text's end counts as one).
    const bool comment = !r.dash_comment_needs_blank || rest.size() == 2 || is_space(at(2)) || at(2) < 0x20 || at(2) == 0x7F;
    // If a blank is required and missing, as in 1--1, control falls through and each "-" becomes
    // its own Punct.
    if (comment) return take(TokenKind::Comment, line_comment_end(pos_ + 2) - pos_);
  }
  if (c == '#' && r.hash_comments) {
    // Only "\n" ends this kind of comment; a lone "\r" stays inside it.
    std::size_t i = pos_ + 1;
    while (i < sql_.size() && sql_[i] != '\n') ++i;
    return take(TokenKind::Comment, i - pos_);
  }
  if (c == '/' && at(1) == '*') {
    if (r.executable_comments) {
      std::size_t marker = 0;
      if (at(2) == '!') marker = 3;
      else if (at(2) == 'M' && at(3) == '!') marker = 4;
      if (marker != 0) {
        std::size_t digits = 0;
        while (digits < 6 && is_digit(at(marker + digits))) ++digits;
        if (digits < 5) {  // no version: the digits, if any, are code
          in_executable_ = true;
          return take(TokenKind::Comment, marker);
        }
        std::uint32_t version = 0;
        for (std::size_t k = 0; k < digits; ++k) version = version * 10 + (at(marker + k) - '0');
        const bool mysql_57 = marker == 3 && version >= 50700 && version <= 99999;
        if (version <= r.server_version && !mysql_57) {
          in_executable_ = true;
          return take(TokenKind::Comment, marker + digits);
        }
        // Skipped: a comment that may hold one nested "/* */".
        std::size_t i = pos_ + marker + digits;
        while (i < sql_.size()) {
          if (sql_[i] == '/' && i + 1 < sql_.size() && sql_[i + 1] == '*') {
            const auto close = sql_.find("*/", i + 2);
            // An inner comment that never closes leaves the outer one unclosed, and the rest of
            // the text becomes one token.
            if (close == std::string_view::npos) break;
            i = close + 2;
            continue;
          }
          if (sql_[i] == '*' && i + 1 < sql_.size() && sql_[i + 1] == '/') return take(TokenKind::Comment, i + 2 - pos_);
          ++i;
        }
        return take(TokenKind::Comment, sql_.size() - pos_, false);
      }
    }
    std::size_t i = pos_ + 2;
    int depth = 1;
    while (i < sql_.size()) {
      if (sql_[i] == '*' && i + 1 < sql_.size() && sql_[i + 1] == '/') {
        i += 2;
        if (--depth == 0) return take(TokenKind::Comment, i - pos_);
        continue;
      }
      if (r.nested_block_comments && sql_[i] == '/' && i + 1 < sql_.size() && sql_[i + 1] == '*') {
        ++depth;
        i += 2;
        continue;
      }
      ++i;
    }
    return take(TokenKind::Comment, sql_.size() - pos_, false);
  }

  if (c == '\'') {
    bool closed = false;
    const auto end = quoted_end(pos_, '\'', r.backslash_in_single_quotes, closed);
    return take(TokenKind::String, end - pos_, closed);
  }
  if (c == '"') {
    bool closed = false;
    const bool string = r.double_quotes_are_strings;
    // Backslashes matter only when the run is a string; as a name, only a doubled quote is
    // special.
    const auto end = quoted_end(pos_, '"', string && r.backslash_in_double_quotes, closed);
    return take(string ? TokenKind::String : TokenKind::QuotedName, end - pos_, closed);
  }
  if (c == '`' && r.backtick_names) {
    bool closed = false;
    const auto end = quoted_end(pos_, '`', false, closed);
    return take(TokenKind::QuotedName, end - pos_, closed);
  }
  if (c == '[' && r.bracket_names) {
    // The first "]" closes the name; a doubled one is not treated as an escape here.
    const auto close = rest.find(']', 1);
    if (close == std::string_view::npos) return take(TokenKind::QuotedName, rest.size(), false);
    return take(TokenKind::QuotedName, close + 1);
  }

  if (c == '$' && r.dollar_quotes) {
    if (is_digit(at(1))) {  // a parameter, $1
      std::size_t n = 2;
      while (is_digit(at(n))) ++n;
      return take(TokenKind::Punct, n);
    }
    if (auto tag = dollar_tag(sql_, pos_ + 1)) {
      // The closing delimiter must repeat the opening one, tag included: $a$ x $$ y $a$ is one
      // string, because "$$" does not match "$a$".
      const std::string_view delimiter = rest.substr(0, 1 + *tag);
      const auto close = rest.find(delimiter, delimiter.size());
      if (close == std::string_view::npos) return take(TokenKind::String, rest.size(), false);
      return take(TokenKind::String, close + delimiter.size());
    }
    return take(TokenKind::Punct, 1);
  }

  // U&"name" and U&'text', each with the UESCAPE 'c' that may follow it.
  if (r.unicode_escapes && (c == 'U' || c == 'u') && at(1) == '&' && (at(2) == '"' || at(2) == '\'')) {
    const bool name = at(2) == '"';
    bool closed = false;
    std::size_t end = quoted_end(pos_ + 2, static_cast<char>(at(2)), false, closed);
    // Only a closed literal can be followed by UESCAPE; an unclosed one already reaches the end of
    // the text.
    if (closed) end = unicode_escape_end(end);
    return take(name ? TokenKind::QuotedName : TokenKind::String, end - pos_, closed);
  }

  if (is_word_start(r, c)) {
    // The whole word is read before the E test, so the final "e" of a longer word in front of a
    // quote is not taken for a string prefix.
    std::size_t n = 1;
    while (n < rest.size() && is_word_part(r, at(n))) ++n;
    // E'...': a word of the single letter E right before a quote takes backslash escapes.
    if (r.e_strings && n == 1 && (c == 'E' || c == 'e') && at(1) == '\'') {
      bool closed = false;
      const auto end = quoted_end(pos_ + 1, '\'', true, closed);
      return take(TokenKind::String, end - pos_, closed);
    }
    return take(TokenKind::Word, n);
  }

  if (is_digit(c) || (c == '.' && is_digit(at(1)))) {
    std::size_t n = 0;
    while (is_digit(at(n))) ++n;
    // The dot needs no digit after it, so "1." is a number; a leading dot gets here only with a
    // digit behind it.
    if (at(n) == '.') {
      ++n;
      while (is_digit(at(n))) ++n;
    }
    if ((at(n) == 'e' || at(n) == 'E') &&
        (is_digit(at(n + 1)) || ((at(n + 1) == '+' || at(n + 1) == '-') && is_digit(at(n + 2))))) {
      // Steps over the "e" and the digit or sign after it, checked above. In "1e" the check fails,
      // and "e" becomes a word of its own.
      n += 2;
      while (is_digit(at(n))) ++n;
    }
    return take(TokenKind::Number, n);
  }

  if (c == ';') return take(TokenKind::Semicolon, 1);
  return take(TokenKind::Punct, 1);
}

namespace {

// Follows the code tokens of a text and tells which semicolons end a statement: all of them,
// except inside the bodies that hold their own (a PostgreSQL BEGIN ATOMIC body, a SQLite
// trigger body), told by the heuristics the engines' own shells use.
class StatementTracker {
 public:
  // Keeps a pointer to the rules, which must outlive the tracker.
  explicit StatementTracker(const LexerRules& rules) : rules_(&rules) {}

  // True when `token` (a code token) is a semicolon that ends the current statement.
  bool ends_statement(const Token& token) {
    if (token.kind == TokenKind::Semicolon) {
      bool ends = true;
      // In CREATE FUNCTION ... BEGIN ATOMIC SELECT 1; END; the first semicolon comes at depth 1
      // and stays inside; END brings the depth to 0, so the second one ends the statement.
      if (form_ == Form::Routine && begin_depth_ > 0) ends = false;
      // A trigger ends only at the sequence ";", END, ";". The semicolon that closes a CASE ...
      // END expression has no semicolon right before its END, so it does not end the trigger.
      if (form_ == Form::Trigger && !(previous_ == Prev::End && before_previous_ == Prev::Semicolon)) ends = false;
      if (ends) {
        *this = StatementTracker(*rules_);
        return true;
      }
      // The kept semicolon has to be remembered, since a later END is judged by what came before
      // it.
      shift(Prev::Semicolon);
      return false;
    }
    if (token.kind == TokenKind::Word) {
      note_leading_word(token);
      if (form_ == Form::Routine && paren_depth_ == 0) {
        // CASE is counted because it also closes with END; uncounted, its END would bring the body
        // to depth 0 too early. Words inside parentheses are left out of the count.
        if (token.is_word("BEGIN")) ++begin_depth_;
        else if (token.is_word("CASE") && begin_depth_ > 0) ++begin_depth_;
        else if (token.is_word("END") && begin_depth_ > 0) --begin_depth_;
      }
      shift(token.is_word("END") ? Prev::End : Prev::Other);
    } else {
      if (token.text == "(") ++paren_depth_;
      if (token.text == ")" && paren_depth_ > 0) --paren_depth_;
      shift(Prev::Other);
    }
    ++code_tokens_;
    return false;
  }

 private:
  enum class Form : std::uint8_t { Plain, Routine, Trigger };
  enum class Prev : std::uint8_t { None, Semicolon, End, Other };

  void shift(Prev now) {
    before_previous_ = previous_;
    previous_ = now;
  }

  // CREATE [OR REPLACE] FUNCTION|PROCEDURE, CREATE [TEMP|TEMPORARY] TRIGGER.
  void note_leading_word(const Token& token) {
    // code_tokens_ is raised after this call, so the two counts agree only while every earlier
    // code token was a word.
    if (code_tokens_ != words_) return;  // only an unbroken run of leading words counts
    ++words_;
    if (words_ == 1) {
      create_ = token.is_word("CREATE");
      return;
    }
    if (!create_ || form_ != Form::Plain) return;
    if (rules_->begin_atomic_bodies) {
      if (words_ == 2 && token.is_word("OR")) return;
      if (words_ == 3 && token.is_word("REPLACE")) return;
      // FUNCTION or PROCEDURE is the second word after a bare CREATE and the fourth after CREATE
      // OR REPLACE.
      if ((words_ == 2 || words_ == 4) && (token.is_word("FUNCTION") || token.is_word("PROCEDURE"))) {
        form_ = Form::Routine;
        return;
      }
    }
    if (rules_->trigger_bodies) {
      if (words_ == 2 && (token.is_word("TEMP") || token.is_word("TEMPORARY"))) return;
      if ((words_ == 2 || words_ == 3) && token.is_word("TRIGGER")) {
        form_ = Form::Trigger;
        return;
      }
    }
    // Any other word in these positions rules out a body, and later words are no longer examined.
    create_ = false;
  }

  const LexerRules* rules_;
  Form form_ = Form::Plain;
  bool create_ = false;
  std::size_t words_ = 0;
  std::size_t code_tokens_ = 0;
  int paren_depth_ = 0;
  int begin_depth_ = 0;
  Prev previous_ = Prev::None;
  Prev before_previous_ = Prev::None;
};

// Calls `done(first, last)` for each statement (its first and last code tokens' views).
template <class F>
void each_statement(const LexerRules& rules, std::string_view sql, F done) {
  Lexer lex(rules, sql);
  StatementTracker tracker(rules);
  std::optional<Token> first, last;
  while (auto token = lex.next()) {
    if (!token->is_code()) continue;
    if (tracker.ends_statement(*token)) {
      // A semicolon with no code before it has no first token, so empty statements and comments
      // alone are not reported.
      if (first) done(*first, *last);
      first.reset();
      last.reset();
      continue;
    }
    if (!first) first = token;
    last = token;
  }
  // The last statement needs no semicolon.
  if (first) done(*first, *last);
}

}  // namespace

std::vector<std::string_view> split_statements(const LexerRules& rules, std::string_view sql) {
  std::vector<std::string_view> out;
  each_statement(rules, sql, [&](const Token& first, const Token& last) {
    const auto begin = static_cast<std::size_t>(first.text.data() - sql.data());
    const auto end = static_cast<std::size_t>(last.text.data() - sql.data()) + last.text.size();
    out.push_back(sql.substr(begin, end - begin));
  });
  return out;
}

// Unlike split_statements, this keeps the comments around a statement, and it also follows
// DELIMITER lines. `piece` marks where the pending text starts and `base` where the current lexer
// started; both are offsets into the whole script.
std::vector<std::string_view> split_script(const LexerRules& rules, std::string_view sql) {
  std::vector<std::string_view> out;
  std::string delimiter = ";";
  std::size_t piece = 0;  // where the current piece starts
  const auto finish = [&](std::size_t end) {
    const auto text = text::trim_space(sql.substr(piece, end - piece));
    if (!text.empty()) out.push_back(text);
  };
  std::size_t base = 0;  // the lexer starts over here after a custom delimiter or a DELIMITER line
  for (bool again = true; again;) {
    again = false;
    const std::string_view rest = sql.substr(base);
    Lexer lex(rules, rest);
    StatementTracker tracker(rules);
    bool code_seen = false;
    while (auto token = lex.next()) {
      if (!token->is_code()) continue;
      const std::size_t at = base + static_cast<std::size_t>(token->text.data() - rest.data());
      // The command counts only before any code of the current piece, and only when a blank, a tab
      // or the text's end follows, so the word can still occur inside a statement.
      if (rules.delimiter_command && !code_seen && token->is_word("DELIMITER") &&
          (at + 9 == sql.size() || sql[at + 9] == ' ' || sql[at + 9] == '\t')) {
        auto eol = sql.find('\n', at);
        if (eol == std::string_view::npos) eol = sql.size();
        auto word = text::trim_space(sql.substr(at + 9, eol - at - 9));
        // Only the first word of the line is used; when there is no separator, the search gives
        // npos and min keeps the whole word.
        word = word.substr(0, std::min(word.size(), word.find_first_of(" \t\r")));
        if (!word.empty()) {
          delimiter.assign(word);
          // Text since the previous piece, including the DELIMITER line, is dropped, and lexing
          // restarts at the line end with the new delimiter.
          piece = base = eol;
          again = true;
          break;
        }
      }
      if (delimiter == ";") {
        if (tracker.ends_statement(*token)) {
          finish(at);
          // One byte is skipped, the semicolon itself; the tracker has already reset itself.
          piece = at + 1;
          code_seen = false;
        } else {
          code_seen = true;
        }
        continue;
      }
      // A custom delimiter ends the statement wherever it starts in the code.
      if (token->kind != TokenKind::String && token->kind != TokenKind::QuotedName) {
        std::size_t found = std::string_view::npos;
        for (std::size_t i = 0; i < token->text.size() && found == std::string_view::npos; ++i) {
          // Compared with the script, not the token, because a delimiter can start inside a token
          // or span several: in "END$$" it may sit within one word, while "//" is two Punct
          // tokens.
          if (sql.substr(at + i).starts_with(delimiter)) found = at + i;
        }
        if (found != std::string_view::npos) {
          finish(found);
          // The lexer starts again behind the delimiter, since the current token may reach past
          // it.
          piece = base = found + delimiter.size();
          again = true;
          break;
        }
      }
      code_seen = true;
    }
  }
  // Whatever follows the last delimiter is a piece too, unless it is blank.
  finish(sql.size());
  return out;
}

std::size_t count_statements(const LexerRules& rules, std::string_view sql) noexcept {
  std::size_t n = 0;
  // Uses the same walk as split_statements, so the count equals the number of slices that function
  // returns.
  each_statement(rules, sql, [&](const Token&, const Token&) { ++n; });
  return n;
}

std::string_view strip_leading_comments(const LexerRules& rules, std::string_view sql) noexcept {
  Lexer lex(rules, sql);
  while (auto token = lex.next()) {
    // Only what comes before the first code token is removed; later comments stay, and text
    // without code gives an empty view.
    if (token->is_code()) return sql.substr(static_cast<std::size_t>(token->text.data() - sql.data()));
  }
  return {};
}

std::string_view first_word(const LexerRules& rules, std::string_view sql) noexcept {
  Lexer lex(rules, sql);
  while (auto token = lex.next()) {
    if (!token->is_code()) continue;
    // Decided by the first code token alone: "(SELECT 1)" starts with a parenthesis, so the result
    // is empty. The word keeps the case it was written in.
    return token->kind == TokenKind::Word ? token->text : std::string_view();
  }
  return {};
}

}  // namespace vellumdock::db::sql
