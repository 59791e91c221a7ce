/*
 * Lays out SQL text again by changing white space and, on request, the case of keywords; the
 * characters of a token are otherwise copied. format_sql has lex cut the text, repeats the cut
 * under the other readings where they could differ, and hands the input back unchanged when a cut
 * fails or two disagree. Layout then walks the tokens once: step chooses the breaks, line_break
 * only records them, and emit carries out the latest one before it writes. A stack of frames holds
 * the indent and clause state of the open parentheses, and end_query starts it afresh after each
 * semicolon.
 */
#include "platform/sql_format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vellumdock::platform {

namespace {

enum class Kind : std::uint8_t {
  LineComment,
  BlockComment,
  Word,
  Quoted,  // "name", `name`, [name]
  String,  // '...' with any prefix (E, N, X, B, U&, _charset), $tag$...$tag$
  Number,
  Placeholder,  // $1, ?, :name, @var, @@var
  Op,           // a run of operator characters
  Open,
  Close,
  Comma,
  Semicolon,
  Dot,
};

// A half-open byte range [begin, end) of the source text. It holds no text itself, so it is only
// usable together with that source.
struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// How one engine cuts the text where the engines differ.
struct Reading {
  bool backslash = false;  // '\'' and "\"" (MariaDB)
  bool nested = false;     // nested block comments, "--" ended by CR (PostgreSQL)
};

// format_sql takes its tokens from the first entry; the others only confirm that cut.
constexpr std::array<Reading, 3> readings{Reading{}, Reading{true, false}, Reading{false, true}};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded.
bool is_word_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool is_word_part(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }
bool is_op_char(unsigned char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~': case '!': case '@':
    case '%': case '^': case '&': case '|': case '`': case '?': case ':': case '\\':
      return true;
    default: return false;
  }
}

// The text cut into tokens (white space dropped); none when it ends inside a literal, a quoted
// name or a comment.
std::optional<std::vector<Token>> lex(std::string_view s, Reading reading) {
  std::vector<Token> out;
  out.reserve(s.size() / 4);
  const std::size_t n = s.size();
  // Reads as 0 past the end, so the look-aheads below need no bounds check of their own.
  const auto at = [&](std::size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(s[i]) : 0; };
  // One past the closing quote of a run opened at `from`; none when never closed.
  const auto quoted = [&](std::size_t from, char quote, bool backslash) -> std::optional<std::size_t> {
    for (std::size_t i = from + 1; i < n; ++i) {
      // The escaped character is skipped unseen: in 'a\'b' the second quote does not close the
      // literal.
      if (backslash && s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] != quote) continue;
      // A doubled quote stands for one inside the run: 'it''s' is a single token.
      if (at(i + 1) == static_cast<unsigned char>(quote)) {
        ++i;
        continue;
      }
      return i + 1;
    }
    return std::nullopt;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    const std::size_t start = i;
    // Appends the token and moves the scan to its end, which must lie beyond `start` or the loop
    // would not advance.
    const auto push = [&](Kind kind, std::size_t end) {
      out.push_back({kind, start, end});
      i = end;
    };
    if (is_space(c)) {
      ++i;
    } else if ((c == '-' && at(i + 1) == '-') || c == '#') {
      // '#' opens a comment in all readings, so the rest of its line is copied as it stands.
      std::size_t j = i + 1;
      while (j < n && s[j] != '\n' && !(reading.nested && s[j] == '\r')) ++j;
      push(Kind::LineComment, j);
    } else if (c == '/' && at(i + 1) == '*') {
      std::size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (s[j] == '*' && at(j + 1) == '/') {
          --depth;
          j += 2;
        } else if (reading.nested && s[j] == '/' && at(j + 1) == '*') {
          ++depth;
          j += 2;
        } else {
          ++j;
        }
      }
      if (depth > 0) return std::nullopt;
      push(Kind::BlockComment, j);
    } else if (c == '\'' || c == '"' || c == '`') {
      const auto end = quoted(i, static_cast<char>(c), reading.backslash && c != '`');
      if (!end) return std::nullopt;
      push(c == '\'' ? Kind::String : Kind::Quoted, *end);
    } else if (c == '[') {
      // Taken whole up to the first "]", so an array subscript such as a[1] is carried through
      // untouched as well.
      const auto close = s.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      push(Kind::Quoted, close + 1);
    } else if (c == '$' && is_digit(at(i + 1))) {
      std::size_t j = i + 1;
      while (is_digit(at(j))) ++j;
      push(Kind::Placeholder, j);
    } else if (c == '$' && (at(i + 1) == '$' || is_word_start(at(i + 1)))) {
      std::size_t j = i + 1;
      while (j < n && s[j] != '$' && is_word_part(at(j))) ++j;
      // Without a second $ after the name this is no dollar quote: the $ alone becomes an operator
      // and the scan resumes right behind it.
      if (at(j) != '$') {
        push(Kind::Op, i + 1);
        continue;
      }
      const auto tag = s.substr(i, j - i + 1);
      // The closing tag must match the opening one in full: in $f$ a $$ b $f$ the inner $$ is
      // content.
      const auto close = s.find(tag, j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      push(Kind::String, close + tag.size());
    } else if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
      std::size_t j = i;
      while (j < n && (is_word_part(at(j)) || at(j) == '.')) {
        // The sign belongs to the number only between an exponent letter and a digit: 1e-5 is one
        // token, 1-5 is three.
        if ((at(j) == 'e' || at(j) == 'E') && (at(j + 1) == '+' || at(j + 1) == '-') && is_digit(at(j + 2))) j += 2;
        ++j;
      }
      push(Kind::Number, j);
    } else if (is_word_start(c)) {
      std::size_t j = i + 1;
      while (j < n && is_word_part(at(j))) ++j;
      // A literal's prefix sticks to it: E'..', N'..', X'..', B'..', _utf8'..', U&'..', U&"..".
      const auto word = s.substr(i, j - i);
      const bool prefix = word.size() == 1 || word.front() == '_';
      // An E literal takes backslash escapes in every reading, as PostgreSQL defines it, so E'\''
      // closes at its third quote.
      const bool escapes = word == "E" || word == "e";
      if (at(j) == '\'' && prefix) {
        const auto end = quoted(j, '\'', reading.backslash || escapes);
        if (!end) return std::nullopt;
        push(Kind::String, *end);
      } else if ((word == "U" || word == "u") && at(j) == '&' && (at(j + 1) == '\'' || at(j + 1) == '"')) {
        const auto end = quoted(j + 1, static_cast<char>(at(j + 1)), false);
        if (!end) return std::nullopt;
        push(at(j + 1) == '\'' ? Kind::String : Kind::Quoted, *end);
      } else {
        push(Kind::Word, j);
      }
    } else if (c == '@' && (at(i + 1) == '@' || is_word_start(at(i + 1)) || at(i + 1) == '\'' || at(i + 1) == '"' || at(i + 1) == '`')) {
      std::size_t j = i + 1;
      if (at(j) == '@') ++j;
      while (j < n && (is_word_part(at(j)) || at(j) == '.')) ++j;
      // Before a quote nothing is taken beyond the @, so 'u'@'h' yields a lone "@" token, which
      // space_before looks for.
      push(Kind::Placeholder, j);
    } else if (c == ':' && at(i + 1) != ':' && is_word_start(at(i + 1)) && (i == 0 || s[i - 1] != ':')) {
      std::size_t j = i + 1;
      while (j < n && is_word_part(at(j))) ++j;
      push(Kind::Placeholder, j);
    } else if (is_op_char(c)) {
      std::size_t j = i;
      // A run of operator characters, never taking in the start of a comment or of a
      // placeholder (:name, @var) that follows it.
      const auto placeholder_at = [&](std::size_t k) {
        return k > i && ((at(k) == ':' && at(k - 1) != ':' && is_word_start(at(k + 1))) ||
                         (at(k) == '@' && (is_word_start(at(k + 1)) || at(k + 1) == '@')));
      };
      while (j < n && is_op_char(at(j)) && !(at(j) == '-' && at(j + 1) == '-') && !(at(j) == '/' && at(j + 1) == '*') &&
             !placeholder_at(j)) {
        ++j;
      }
      if (j == i) ++j;
      // Only a run that is exactly "?" is a placeholder; a longer one such as ?| stays an
      // operator.
      push(s.substr(i, j - i) == "?" ? Kind::Placeholder : Kind::Op, j);
    } else if (c == '(') {
      push(Kind::Open, i + 1);
    } else if (c == ')') {
      push(Kind::Close, i + 1);
    } else if (c == ',') {
      push(Kind::Comma, i + 1);
    } else if (c == ';') {
      push(Kind::Semicolon, i + 1);
    } else if (c == '.') {
      push(Kind::Dot, i + 1);
    } else {
      // Whatever is left, such as a control byte or a stray "]", passes through as a one-byte
      // operator, so nothing but white space is dropped.
      push(Kind::Op, i + 1);
    }
  }
  return out;
}

// Whether two cuts of the text agree (a line comment's CR aside).
bool same_cut(std::string_view s, const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].begin != b[i].begin) return false;
    auto ea = a[i].end, eb = b[i].end;
    // The nested reading ends the comment before a CR and the others take it in, so a comment
    // closed by CR LF would differ by one byte without this trimming. A CR with code behind it
    // still makes the cuts differ.
    if (a[i].kind == Kind::LineComment) {
      while (ea > a[i].begin && s[ea - 1] == '\r') --ea;
      while (eb > b[i].begin && s[eb - 1] == '\r') --eb;
    }
    if (ea != eb) return false;
  }
  return true;
}

// Upper-cased: words MariaDB reserves (so none can be an unquoted table name there, whose letter
// case counts on most systems), and END, OFFSET, OVER, RETURNING and CAST besides. Sorted.
constexpr std::string_view keywords[] = {
    "ADD", "ALL", "ALTER", "ANALYZE", "AND", "ANY", "AS", "ASC", "BETWEEN", "BIGINT", "BOTH", "BY",
    "CASCADE", "CASE", "CAST", "CHAR", "CHECK", "COLLATE", "COLUMN", "CONSTRAINT", "CREATE", "CROSS",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DECIMAL", "DEFAULT", "DELETE", "DESC",
    "DISTINCT", "DOUBLE", "DROP", "ELSE", "END", "EXCEPT", "EXISTS", "EXPLAIN", "FALSE", "FETCH",
    "FLOAT", "FOR", "FOREIGN", "FROM", "FULL", "GRANT", "GROUP", "HAVING", "IF", "IN", "INDEX",
    "INNER", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "JOIN", "KEY", "LEADING", "LEFT",
    "LIKE", "LIMIT", "NATURAL", "NOT", "NULL", "NUMERIC", "OFFSET", "ON", "OR", "ORDER", "OUTER", "OVER",
    "PARTITION", "PRIMARY", "PROCEDURE", "REAL", "RECURSIVE", "REFERENCES", "REPLACE", "RESTRICT", "RETURNING",
    "REVOKE", "RIGHT", "SCHEMA", "SELECT", "SET", "SMALLINT", "TABLE", "THEN", "TO", "TRAILING",
    "TRIGGER", "TRUE", "UNION", "UNIQUE", "UPDATE", "USING", "VALUES", "VARCHAR", "WHEN",
    "WHERE", "WITH"};

// `upper` must be in upper case already. Only the ASCII letters of `word` are folded, whatever the
// locale.
bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool is_keyword(std::string_view word) {
  // 17 is the length of the longest entry, CURRENT_TIMESTAMP, and the size of `up`. The early
  // return keeps the copy within the array, so a longer keyword in the table needs both numbers
  // raised.
  if (word.size() > 17) return false;
  std::array<char, 17> up{};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return std::binary_search(std::begin(keywords), std::end(keywords), std::string_view(up.data(), word.size()));
}

// Words that begin a clause: a line of their own, their content indented below.
bool is_clause(std::string_view w) {
  for (std::string_view c : {"SELECT", "FROM", "WHERE", "HAVING", "LIMIT", "OFFSET", "VALUES", "SET", "RETURNING",
                             "INSERT", "UPDATE", "DELETE", "WITH", "GROUP", "ORDER"}) {
    if (equals_upper(w, c)) return true;
  }
  return false;
}
bool is_set_operator(std::string_view w) {
  return equals_upper(w, "UNION") || equals_upper(w, "INTERSECT") || equals_upper(w, "EXCEPT");
}
// Words that stay on their clause word's line.
bool is_companion(std::string_view w) {
  // FROM is here for DELETE FROM; elsewhere step can still open a clause with it.
  for (std::string_view c : {"BY", "INTO", "ALL", "DISTINCT", "RECURSIVE", "FROM"}) {
    if (equals_upper(w, c)) return true;
  }
  return false;
}
bool is_join_start(std::string_view w) {
  for (std::string_view c : {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "STRAIGHT_JOIN"}) {
    if (equals_upper(w, c)) return true;
  }
  return false;
}

// Good for one run, which moves the result out. It keeps a view of the text and references to the
// tokens and options, so all three must outlive it.
class Layout {
 public:
  Layout(std::string_view s, const std::vector<Token>& tokens, const SqlFormatOptions& options)
      : s_(s), t_(tokens), opt_(options) {
    frames_.push_back(Frame{FrameType::Top, 0});
  }

  std::string run() {
    out_.reserve(s_.size() + s_.size() / 2);
    for (std::size_t i = 0; i < t_.size(); ++i) step(i);
    return std::move(out_);
  }

 private:
  enum class FrameType : std::uint8_t { Top, Block, List, Inline };
  // One level of the parenthesis stack. Top and Block break lines at clause words and List after
  // its commas, while Inline asks for no breaks of its own, so the FROM in EXTRACT(YEAR FROM d)
  // starts no clause.
  struct Frame {
    FrameType type;
    int base;  // the indent of its clause words (Top, Block) or of its closing ")"
    bool in_clause = false;
    bool between = false;  // a BETWEEN waits for its AND
  };

  std::string_view text(std::size_t i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
  Kind kind(std::size_t i) const { return t_[i].kind; }
  // False past the end, so the result of next_code can be passed straight in.
  bool word_is(std::size_t i, std::string_view upper) const {
    return i < t_.size() && kind(i) == Kind::Word && equals_upper(text(i), upper);
  }
  // The next token that is no comment.
  std::size_t next_code(std::size_t i) const {
    for (std::size_t j = i + 1; j < t_.size(); ++j) {
      if (kind(j) != Kind::LineComment && kind(j) != Kind::BlockComment) return j;
    }
    return t_.size();
  }
  bool beside_dot(std::size_t i) const {
    return (i > 0 && kind(i - 1) == Kind::Dot) || (i + 1 < t_.size() && kind(i + 1) == Kind::Dot);
  }
  // A word next to a dot is a name: in t.key, key keeps its case and starts nothing.
  bool keyword_at(std::size_t i) const { return kind(i) == Kind::Word && !beside_dot(i) && is_keyword(text(i)); }

  Frame& frame() { return frames_.back(); }
  bool layered() { return frame().type == FrameType::Top || frame().type == FrameType::Block; }
  int content() { return frame().base + 1; }

  // Writes nothing: the next emit makes the break, and a later call before it replaces the indent.
  // However many calls come between two tokens, there is one newline.
  void line_break(int indent) {
    want_break_ = true;
    break_indent_ = indent;
  }

  void emit(std::string_view piece, bool space) {
    // At the start of a statement only the indent is added, as no newline is due before it.
    if (at_line_start_) {
      out_.append(static_cast<std::size_t>(std::max(want_break_ ? break_indent_ : line_indent_, 0) * opt_.indent), ' ');
      line_indent_ = want_break_ ? break_indent_ : line_indent_;
    } else if (want_break_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(std::max(break_indent_, 0) * opt_.indent), ' ');
      line_indent_ = break_indent_;
    } else if (space) {
      out_ += ' ';
    }
    want_break_ = false;
    at_line_start_ = false;
    out_ += piece;
  }

  void end_query() {
    // On the comment's own line the ';' would become part of the comment.
    if (want_break_ && !at_line_start_) out_ += '\n';  // after a line comment
    out_ += ';';
    out_.append(static_cast<std::size_t>(std::max(opt_.lines_after_query, 0)), '\n');
    at_line_start_ = true;
    want_break_ = false;
    line_indent_ = 0;
    // Drops any frames left by unmatched parentheses, so the next statement begins at indent 0
    // again.
    frames_.assign(1, Frame{FrameType::Top, 0});
    statement_start_ = true;
    create_ = false;
    create_table_ = false;
    plain_ = false;
    list_done_ = false;
    content_pending_ = false;
    prev_ = Kind::Semicolon;
    prev_keyword_ = false;
    prev_unary_ = false;
  }

  bool space_before(std::size_t i) const {
    const Kind k = kind(i);
    if (prev_comment_) return true;
    if (k == Kind::Comma || k == Kind::Semicolon || k == Kind::Close) return false;
    // Where a blank may change how the engine reads the pair, it stays as written: a name or
    // function before "(" or "[", a number written as ".5" after a name, a MariaDB '@' between
    // user and host.
    const bool adjacent = i > 0 && t_[i - 1].end == t_[i].begin;
    const Kind p = i > 0 ? kind(i - 1) : Kind::Semicolon;
    const bool name_before = p == Kind::Word || p == Kind::Quoted || p == Kind::Close || p == Kind::Placeholder;
    if (name_before && (k == Kind::Open || (k == Kind::Quoted && s_[t_[i].begin] == '[') ||
                        (k == Kind::Number && s_[t_[i].begin] == '.'))) {
      // Both IN(1) and IN (1) come out as they went in.
      return !adjacent;
    }
    if ((k == Kind::Placeholder && text(i) == "@") || (p == Kind::Placeholder && text(i - 1) == "@")) return !adjacent;
    // a qualified name: t.c, s."T", t.*
    if (k == Kind::Dot) return prev_ != Kind::Word && prev_ != Kind::Quoted;
    if (prev_ == Kind::Dot) return !(k == Kind::Word || k == Kind::Quoted || (k == Kind::Op && text(i) == "*"));
    if (prev_ == Kind::Open || prev_unary_) return false;
    if (k == Kind::Op && text(i) == "::") return false;
    if (prev_ == Kind::Op && prev_text_ == "::") return false;
    return true;
  }

  // Whether writing the token right after the previous one would make the engine read one
  // token of the two (operator characters, or word characters, meeting).
  bool would_join(std::size_t i) const {
    if (i == 0 || prev_text_.empty()) return false;
    const auto a = static_cast<unsigned char>(prev_text_.back());
    const auto b = static_cast<unsigned char>(s_[t_[i].begin]);
    return (is_op_char(a) && is_op_char(b)) || (is_word_part(a) && is_word_part(b)) || (is_digit(a) && b == '.') ||
           (a == '.' && is_digit(b));
  }

  void step(std::size_t i) {
    const Kind k = kind(i);
    const auto piece = text(i);
    if (k == Kind::LineComment || k == Kind::BlockComment) {
      emit(piece, !at_line_start_);
      // Code on the same line would be swallowed by the comment, so a break is due whatever
      // follows.
      if (k == Kind::LineComment) line_break(frame().in_clause ? content() : frame().base);
      prev_comment_ = true;
      return;
    }
    if (k == Kind::Semicolon) {
      end_query();
      prev_comment_ = false;
      return;
    }
    // would_join overrules a missing blank. In SELECT -@v the minus is unary and space_before
    // wants none, but "-" and "@" are both operator characters, so the result is "- @v".
    bool space = space_before(i) || would_join(i);
    bool unary = false;
    bool keyword = false;
    std::string word;
    if (k == Kind::Word) {
      keyword = keyword_at(i);
      if (keyword && opt_.upper_keywords) {
        word.assign(piece);
        for (auto& c : word) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
    }
    const std::string_view shown = word.empty() ? piece : std::string_view(word);

    const bool companion = keyword && is_companion(piece);
    // The first token after a clause word that is no companion opens the content line: in SELECT
    // DISTINCT a, DISTINCT stays beside SELECT and a goes one level deeper. If that token is a
    // clause word itself, its own break below replaces this one.
    if (content_pending_ && !companion) {
      line_break(content());
      content_pending_ = false;
    }
    // The query after UNION or UNION ALL starts on a new line at the set operator's own indent.
    if (base_pending_ && !companion) {
      line_break(frame().base);
      base_pending_ = false;
    }
    // Remembered from the first word on, so that CREATE TEMPORARY TABLE is recognised too.
    if (statement_start_) create_ = word_is(i, "CREATE");
    if (create_ && word_is(i, "TABLE")) create_table_ = true;

    if (statement_start_) plain_ = word_is(i, "GRANT") || word_is(i, "REVOKE");
    // ON DELETE / ON UPDATE of a foreign key, DO UPDATE, DELETE FROM, a SET outside UPDATE: no clause.
    const bool after_on = (prev_keyword_ && equals_upper(prev_text_, "ON")) || equals_upper(prev_text_, "DO");
    if (keyword && layered() && !plain_) {
      // SET depends on in_clause: UPDATE has switched it on by then, so its SET gets a line, while
      // in ALTER TABLE t ALTER c SET DEFAULT 0 nothing has and the statement stays on one line.
      if (is_clause(piece) && !(equals_upper(piece, "FROM") && prev_keyword_ && equals_upper(prev_text_, "DELETE")) &&
          !(equals_upper(piece, "SET") && !statement_start_ && !frame().in_clause) && !after_on) {
        line_break(frame().base);
        content_pending_ = true;
        frame().in_clause = true;
      } else if (is_set_operator(piece)) {
        line_break(frame().base);
        base_pending_ = true;
        frame().in_clause = false;
      } else if (is_join_start(piece) && frame().in_clause && !join_open_ &&
                 (word_is(i, "JOIN") || word_is(next_code(i), "JOIN") || word_is(next_code(i), "OUTER") ||
                  word_is(next_code(i), "INNER") || word_is(next_code(i), "LEFT") || word_is(next_code(i), "RIGHT") ||
                  word_is(next_code(i), "FULL"))) {
        // LEFT OUTER JOIN breaks once, before LEFT: join_open_ holds back a second break at JOIN,
        // and JOIN then clears it below. The look-ahead keeps the function LEFT(s, 2) from being
        // taken for a join.
        line_break(content());
        join_open_ = true;
      } else if ((equals_upper(piece, "AND") || equals_upper(piece, "OR")) && frame().in_clause) {
        // In a BETWEEN 1 AND 5 AND b = 2 the first AND belongs to the range and stays on the line,
        // the second starts a new one. The flag lives in the frame, so an AND inside parentheses
        // does not use it up.
        if (frame().between && equals_upper(piece, "AND")) {
          frame().between = false;
        } else {
          line_break(content());
        }
      } else if (equals_upper(piece, "BETWEEN")) {
        frame().between = true;
      }
    }
    if (k == Kind::Word && word_is(i, "JOIN")) join_open_ = false;

    // What stands before the sign decides: in LIMIT -1 a keyword does, so sign and number stay
    // together; in a - 1 a name does, so the minus is binary and keeps its blanks. A comment
    // between sign and operand also rules out unary.
    if (k == Kind::Op && (piece == "-" || piece == "+") &&
        (prev_ == Kind::Op || prev_ == Kind::Open || prev_ == Kind::Comma || prev_keyword_ || statement_start_)) {
      const std::size_t n = next_code(i);
      unary = n < t_.size() && n == i + 1 &&
              (kind(n) == Kind::Number || kind(n) == Kind::Word || kind(n) == Kind::Quoted || kind(n) == Kind::Open ||
               kind(n) == Kind::Placeholder || kind(n) == Kind::String);
    }

    if (k == Kind::Open) {
      const std::size_t n = next_code(i);
      const bool sub = word_is(n, "SELECT") || word_is(n, "WITH");
      // Only the first outermost parenthesis of CREATE TABLE gets a line per item. In CREATE TABLE
      // t (id INT, PRIMARY KEY (id)) the inner one is Inline, and so is the one in a PARTITION BY
      // RANGE (id) that follows.
      const bool list = !sub && create_table_ && !list_done_ && frames_.size() == 1;
      emit("(", space);
      // Read after emit, which may just have begun a new line and changed the indent.
      const int here = line_indent_;
      if (sub) {
        // With "(" on a line at indent 1, the subquery's clause words go to 2, their content to 3,
        // and the ")" back to 1.
        frames_.push_back(Frame{FrameType::Block, here + 1});
      } else if (list) {
        frames_.push_back(Frame{FrameType::List, here});
        list_done_ = true;
        line_break(here + 1);
      } else {
        frames_.push_back(Frame{FrameType::Inline, here});
      }
    } else if (k == Kind::Close) {
      // An unmatched ")" is written but pops nothing: frame() needs the Top frame to remain.
      if (frames_.size() > 1) {
        // A copy, because frame() refers into the vector and pop_back destroys that element.
        const Frame closed = frame();
        frames_.pop_back();
        if (closed.type == FrameType::Block || closed.type == FrameType::List) line_break(closed.base - (closed.type == FrameType::Block ? 1 : 0));
        content_pending_ = false;
        base_pending_ = false;
      }
      emit(")", false);
    } else if (k == Kind::Comma) {
      emit(",", false);
      if (frame().type == FrameType::List) {
        line_break(frame().base + 1);
      } else if (layered() && frame().in_clause) {
        // A function's arguments sit in an Inline frame, so in SELECT f(a, b), c only the second
        // comma breaks the line.
        line_break(content());
      }
    } else {
      emit(shown, space);
    }
    prev_ = k;
    // Stored as a string of its own, since `shown` may point into `word`, which ends with this
    // call.
    prev_text_ = shown;
    prev_keyword_ = keyword;
    prev_unary_ = unary;
    prev_comment_ = false;
    statement_start_ = false;
  }

  std::string_view s_;
  const std::vector<Token>& t_;
  const SqlFormatOptions& opt_;
  std::string out_;
  std::vector<Frame> frames_;
  bool at_line_start_ = true;
  bool want_break_ = false;
  // Has a meaning only while want_break_ is set.
  int break_indent_ = 0;
  // Indent of the line being written, from which a "(" derives the indent of its frame.
  int line_indent_ = 0;
  bool content_pending_ = false;
  bool base_pending_ = false;
  // Stays true across leading comments, so a statement's first word is found behind them.
  bool statement_start_ = true;
  bool create_ = false;
  bool create_table_ = false;
  bool plain_ = false;  // GRANT and REVOKE name privileges, not clauses
  bool list_done_ = false;
  bool join_open_ = false;
  Kind prev_ = Kind::Semicolon;
  std::string prev_text_;
  bool prev_keyword_ = false;
  bool prev_unary_ = false;
  bool prev_comment_ = false;
};

}  // namespace

std::string format_sql(std::string_view sql, const SqlFormatOptions& options) {
  auto tokens = lex(sql, readings[0]);
  // With a literal, name or comment left open there is no reliable cut, so the text goes back
  // untouched.
  if (!tokens) return std::string(sql);
  // The other readings can only cut differently where a backslash, a CR or a "/*" inside a
  // block comment stands.
  const bool backslash = sql.find('\\') != std::string_view::npos;
  bool nested = sql.find('\r') != std::string_view::npos;
  for (const auto& t : *tokens) {
    if (nested) break;
    nested = t.kind == Kind::BlockComment && sql.substr(t.begin + 2, t.end - t.begin - 2).find("/*") != std::string_view::npos;
  }
  for (std::size_t r = 1; r < readings.size(); ++r) {
    if (!(readings[r].backslash ? backslash : nested)) continue;
    auto other = lex(sql, readings[r]);
    // SELECT 'C:\' closes under the first reading but runs off the end with backslash escapes, so
    // it is returned unchanged; 'a\nb' is cut alike by both and gets laid out.
    if (!other || !same_cut(sql, *tokens, *other)) return std::string(sql);
  }
  // Text of white space alone comes back as it was, not as an empty string.
  if (tokens->empty()) return std::string(sql);
  return Layout(sql, *tokens, options).run();
}

}  // namespace vellumdock::platform
