/*
 * Scans a statement once, left to right, and replaces the literals that stand where a password is
 * expected. Words and punctuation update a small State, and a quoted literal is masked when that
 * state is armed as the scan reaches it. The contents taken out are returned beside the new text,
 * so that mask_secrets can remove them from another text, such as an error message.
 */
#include "db/connection_ops/password_mask.hpp"

#include <algorithm>
#include <cctype>

namespace vellumdock::db::connection_ops {

namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one word.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string upper(std::string_view word) {
  std::string out(word);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Only `text` is lowered, so `lower_word` must already be in lower case to match.
bool contains_ci(std::string_view text, std::string_view lower_word) {
  const auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

struct Run {
  std::size_t end;  // past the closing quote, or the text's end
  bool closed;
};

// The quoted run starting at `open` (the opening quote).
Run quoted_end(std::string_view sql, std::size_t open, bool backslash) {
  const char quote = sql[open];
  std::size_t i = open + 1;
  while (i < sql.size()) {
    const char c = sql[i];
    if (backslash && c == '\\') {
      // The escaped character is skipped unseen, so it cannot end the run; after a final backslash
      // `i` passes the end and the loop stops.
      i += 2;
      continue;
    }
    if (c == quote) {
      // A doubled quote is content: the run 'it''s' goes on past the pair and ends at offset 7.
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return {i + 1, true};
    }
    ++i;
  }
  return {sql.size(), false};
}

// "$tag$" at `i` (tag empty or an identifier): its length, else 0.
std::size_t dollar_tag(std::string_view sql, std::size_t i) {
  if (sql[i] != '$') return 0;
  std::size_t j = i + 1;
  // A digit here means a parameter such as $1, which the scan then reads as a word; $$ gives 2 and
  // $fn$ gives 4.
  if (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])) != 0) return 0;
  while (j < sql.size() && sql[j] != '$' && (std::isalnum(static_cast<unsigned char>(sql[j])) != 0 || sql[j] == '_')) ++j;
  return j < sql.size() && sql[j] == '$' ? j + 1 - i : 0;
}

std::size_t line_end(std::string_view sql, std::size_t i) {
  const auto eol = sql.find('\n', i);
  return eol == std::string_view::npos ? sql.size() : eol;
}

struct State {
  bool armed = false;          // the next literal is a password
  bool await_equals = false;   // SET PASSWORD ...: the literal after "=" is
  bool pending_by = false;     // IDENTIFIED ...: the literal after BY, USING or AS is
  bool identified = false;     // the statement has IDENTIFIED (REPLACE 'old' follows it)
  bool after_set = false;
};

}  // namespace

std::optional<MaskedText> mask_password_literals(std::string_view sql, Quoting quoting) {
  // Every word that arms the mask depends on one of these two being in the text, so a new trigger
  // word without them must be added here too.
  if (!contains_ci(sql, "password") && !contains_ci(sql, "identified")) return std::nullopt;
  const bool mysql = quoting == Quoting::Backslash;
  MaskedText out;
  std::size_t copied = 0;
  State s;
  std::size_t i = 0;
  // A literal from `start` (prefix or quote) to `end`, its contents from `body` to `body_end`.
  const auto literal = [&](std::size_t start, std::size_t body, std::size_t body_end, std::size_t end) {
    // For PASSWORD 'x' the call is (9, 10, 11, 12): the nine characters before the quote are
    // copied, '***' is added and x is kept. An empty password adds an entry too, which marks the
    // text as changed.
    if (s.armed) {
      out.text.append(sql.substr(copied, start - copied)).append("'***'");
      out.secrets.emplace_back(sql.substr(body, body_end - body));
      copied = end;
    }
    s.armed = false;
    s.after_set = false;
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = line_end(sql, i);
    } else if (c == '#' && mysql) {
      i = line_end(sql, i);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (c == '\'' || c == '"') {
      const auto run = quoted_end(sql, i, mysql);
      literal(i, i + 1, run.closed ? run.end - 1 : run.end, run.end);
    } else if (c == '`') {
      i = quoted_end(sql, i, false).end;
      s.armed = false;
    } else if (const auto tag = mysql ? 0 : dollar_tag(sql, i); tag != 0) {
      const auto close = sql.find(sql.substr(i, tag), i + tag);
      const auto end = close == std::string_view::npos ? sql.size() : close + tag;
      literal(i, i + tag, close == std::string_view::npos ? end : close, end);
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && word_char(sql[j])) ++j;
      const std::string word = upper(sql.substr(i, j - i));
      // A prefixed literal: E'..' (backslash escapes), N'..', X'..', B'..'.
      if (j < sql.size() && sql[j] == '\'' && word.size() == 1 && std::string_view("ENXB").find(word[0]) != std::string_view::npos) {
        const auto run = quoted_end(sql, j, mysql || word[0] == 'E');
        literal(i, j + 1, run.closed ? run.end - 1 : run.end, run.end);
        // `i` is already past the literal; falling through would move it back to the quote.
        continue;
      }
      i = j;
      const bool was_set = s.after_set;
      s.after_set = word == "SET";
      if (word == "PASSWORD" || word.ends_with("_PASSWORD")) {
        // SET PASSWORD FOR 'bob' = 'x' names an account first, so the equals sign arms the mask,
        // not this word.
        if (was_set && word == "PASSWORD") {
          s.await_equals = true;
          s.armed = false;
        } else {
          s.armed = true;
        }
      } else if (word == "IDENTIFIED") {
        s.pending_by = s.identified = true;
        s.armed = false;
      } else if (s.pending_by && (word == "BY" || word == "USING" || word == "AS")) {
        s.armed = true;
        s.pending_by = false;
      } else if (s.identified && word == "REPLACE") {
        s.armed = true;
      } else if (!(mysql && word.starts_with('_'))) {  // a character-set introducer keeps it
        s.armed = false;
      }
    } else {
      ++i;
      s.after_set = false;
      if (c == ';') {
        s = State{};
      } else if (c == '=') {
        if (s.await_equals) s.armed = true;
        s.await_equals = false;
      } else if (c == ',') {
        // A comma ends the clause, but `identified` lasts until the semicolon.
        s.pending_by = s.armed = false;
      } else if (c != '(') {
        // An opening parenthesis keeps the mask armed, for PASSWORD('x').
        s.armed = false;
      }
    }
  }
  if (out.secrets.empty()) return std::nullopt;
  out.text.append(sql.substr(copied));
  return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and the loop would not end.
    if (secret.empty()) continue;
    // The search resumes after the three asterisks just written, so a secret of "*" does not match
    // its own replacement for ever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace vellumdock::db::connection_ops
