#pragma once
// The one SQL lexer of the program: splits statement text into tokens exactly where the engine
// does (comments, quoted names, string literals, words), driven by a per-engine rules table
// (postgres::lexer_rules, mysql::lexer_rules, sqlite::lexer_rules). The statement splitter and
// the read-only checks stand on it.
//
//   sql::Lexer lex(postgres::lexer_rules(), "SELECT 'a;b' -- c\r; DELETE FROM t");
//   while (auto token = lex.next()) if (token->is_code()) ...token->text...;
//   auto parts = sql::split_statements(postgres::lexer_rules(), text);   // views into `text`
//   sql::count_statements(rules, text) == 1;
//   sql::first_word(rules, text);            // "SELECT" as written, or empty
//
// Everything is a view into the caller's text and allocates nothing, except split_statements'
// list. Never fails: a text that ends inside a comment, literal or quoted name gives a last
// token with `closed` false. Words are as the engine reads them: ASCII letters, digits, "_",
// every byte from 0x80 up (so "édrop" is one word) and "$" where the engine allows it; keywords
// match ASCII letters only, in any case (the engines ignore other case mappings). Digits start a
// number token and a following letter starts a new word, so "1drop" shows the word DROP even
// where the engine reads one name: an extra word can only make a check refuse more (a check that
// lets listed names through, MariaDB's calls, takes a word glued to a number as part of it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumdock::db::sql {

// How one engine (in one of its server modes) reads text.
struct LexerRules {
  // comments
  bool cr_ends_line_comment = false;      // "--" ends at CR as well as LF (PostgreSQL)
  bool dash_comment_needs_blank = false;  // "--" is a comment only before a blank, control byte or the end (MariaDB)
  bool hash_comments = false;             // "#" to the end of the line (MariaDB)
  bool nested_block_comments = false;     // "/* /* */ */" is one comment (PostgreSQL)
  // MariaDB's "/*!" and "/*M!": code up to "*/" when no version follows (fewer than five digits,
  // which are code then) or when the five- or six-digit version is at most `server_version` and,
  // for "/*!" alone, outside 50700 to 99999 (MySQL 5.7's numbers); any other is a comment that
  // may hold one nested "/* */". "/*m!" is a plain comment.
  bool executable_comments = false;
  std::uint32_t server_version = 0;  // MariaDB's numbering: 101100 is 10.11.0
  // literals and quoted names
  bool backslash_in_single_quotes = false;  // '\'' is one literal
  bool backslash_in_double_quotes = false;  // "\"" is one literal (only when double quotes are strings)
  bool double_quotes_are_strings = false;   // MariaDB without ANSI_QUOTES; else "..." is a name
  bool e_strings = false;                   // E'...' takes backslash escapes (PostgreSQL)
  bool unicode_escapes = false;             // U&"..." and U&'...', each with an optional UESCAPE 'c' (PostgreSQL)
  bool dollar_quotes = false;               // $tag$...$tag$ and $1 parameters (PostgreSQL)
  bool backtick_names = false;              // `name` (MariaDB, SQLite)
  bool bracket_names = false;               // [name] (SQLite)
  // words
  bool dollar_in_words = false;    // "a$b" is one word
  bool dollar_starts_words = false;  // "$a" is one word (MariaDB names, SQLite variables)
  // statements whose body holds semicolons
  bool begin_atomic_bodies = false;  // CREATE [OR REPLACE] FUNCTION|PROCEDURE ... BEGIN ... END (PostgreSQL)
  bool trigger_bodies = false;       // CREATE [TEMP] TRIGGER ... BEGIN ...; END (SQLite)
  // scripts (split_script only)
  bool delimiter_command = false;  // a "DELIMITER x" line sets what ends a statement (the MariaDB client's)
};

enum class TokenKind : std::uint8_t {
  Space,
  Comment,     // also the "/*!" and closing "*/" of an executable comment, whose inside is code
  Word,        // a keyword or an unquoted name
  QuotedName,  // "name", `name`, [name], U&"name" [UESCAPE 'c'], quotes included
  String,      // a literal, quotes (and an E or $tag$ prefix) included
  Number,
  Punct,       // one byte of anything else
  Semicolon,
};

struct Token {
  TokenKind kind = TokenKind::Punct;
  std::string_view text;
  bool closed = true;  // false: the text ended inside this comment, literal or quoted name

  bool is_code() const noexcept { return kind != TokenKind::Space && kind != TokenKind::Comment; }
  // A Word equal to `keyword` (upper-case ASCII) in any letter case.
  bool is_word(std::string_view keyword) const noexcept;
};

class Lexer {
 public:
  Lexer(const LexerRules& rules, std::string_view sql) noexcept : rules_(&rules), sql_(sql) {}
  // The next token; none at the end.
  std::optional<Token> next() noexcept;
  // Whether the lexer stands inside an executable comment.
  bool in_executable_comment() const noexcept { return in_executable_; }

 private:
  Token take(TokenKind kind, std::size_t length, bool closed = true) noexcept;
  std::size_t line_comment_end(std::size_t from) const noexcept;
  std::size_t quoted_end(std::size_t from, char quote, bool backslash, bool& closed) const noexcept;
  std::size_t unicode_escape_end(std::size_t from) const noexcept;

  const LexerRules* rules_;
  std::string_view sql_;
  std::size_t pos_ = 0;
  bool in_executable_ = false;
};

// The name a Word or QuotedName token stands for: a word as written, a quoted name without its
// quotes (doubled quotes made single), a U&"..." name with its escapes decoded (\XXXX, \+XXXXXX,
// surrogate pairs, the escape character doubled; the UESCAPE character when given). An escape
// the server would refuse is kept as written. Empty for other tokens.
std::string name_value(const Token& token);

// Word characters as the engines read them (see the header comment).
bool is_word_start(const LexerRules& rules, unsigned char c) noexcept;
bool is_word_part(const LexerRules& rules, unsigned char c) noexcept;

// The statements of `sql`, each from its first code token to its last (comments inside kept,
// the ";" left out); statements of nothing but blanks and comments are not listed.
std::vector<std::string_view> split_statements(const LexerRules& rules, std::string_view sql);
// A script as its engine's own client cuts it: the pieces between the semicolons that end
// statements (as split_statements tells them), each trimmed of Unicode white space, comments
// kept; a piece of nothing but comments is listed too, an empty one is not. With
// `delimiter_command`, a "DELIMITER x" line (first in its piece) is no piece of its own and
// makes x, met anywhere in the code, end statements instead of ";" until the next such line.
std::vector<std::string_view> split_script(const LexerRules& rules, std::string_view sql);
// How many statements split_statements would list, without the list.
std::size_t count_statements(const LexerRules& rules, std::string_view sql) noexcept;

// A view into `sql` from its first code token to the end (empty when there is none).
std::string_view strip_leading_comments(const LexerRules& rules, std::string_view sql) noexcept;
// The first code token's text when it is a Word, else empty.
std::string_view first_word(const LexerRules& rules, std::string_view sql) noexcept;

}  // namespace vellumdock::db::sql
