// The read-only checks of the three engines. Whatever the text, a check answers; a text the read
// path lets through is also let through inside the read-only transaction, is one statement under
// every reading of its engine, and opens with SELECT, WITH, EXPLAIN or SHOW (PRAGMA for the SQLite
// reads).
#include <algorithm>
#include <span>
#include <string>

#include "db/mysql/lexer_rules.hpp"
#include "db/mysql/read_only.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/postgres/read_only.hpp"
#include "db/sql_lexer.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "db/sqlite/read_only.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

namespace sql = db::sql;

// Maps only a to z and leaves other bytes alone, so the result does not depend on the locale and
// no other letter can turn into a keyword.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Call this only with a text that a check has let through. The text must hold under each reading
// given, since one that is a single statement in one reading may be two in another.
void check_passed(std::string_view text, std::span<const sql::LexerRules> readings, bool pragma_too,
                  const char* engine) {
  const std::string what = std::string(engine) + " let through: " + std::string(text);
  for (const auto& r : readings) {
    // A count of zero passes as well; "select 1; commit" counts two and would abort here.
    VD_FUZZ_CHECK(sql::count_statements(r, text) <= 1, "more than one statement; " + what);
    const std::string_view word = sql::first_word(r, text);
    // An empty word, or one with a byte above 0x7F, cannot be compared with the ASCII keywords, so
    // this reading skips the keyword rule. The statement count above has already been checked.
    if (word.empty() || std::any_of(word.begin(), word.end(), [](char c) { return (c & 0x80) != 0; })) continue;
    const std::string w = upper_ascii(word);
    VD_FUZZ_CHECK(w == "SELECT" || w == "WITH" || w == "EXPLAIN" || w == "SHOW" || (pragma_too && w == "PRAGMA"),
                  "opens with " + w + "; " + what);
  }
}

void one(std::string_view input) {
  namespace pg = db::postgres;
  namespace my = db::mysql;
  namespace lite = db::sqlite;
  // The transaction check must accept whatever the outer check accepts. When the outer one
  // refuses, the inner one still runs with its result dropped, so that a crash or hang in it shows
  // for these inputs too.
  if (pg::validate_read_only_sql(input)) {
    VD_FUZZ_CHECK(pg::validate_in_read_only_tx(input).has_value(), "refused only inside the transaction");
    check_passed(input, pg::lexer_readings(), false, "PostgreSQL");
  } else {
    (void)pg::validate_in_read_only_tx(input);
  }
  if (my::validate_read_only_sql(input)) {
    VD_FUZZ_CHECK(my::validate_in_read_only_tx(input).has_value(), "refused only inside the transaction");
    check_passed(input, my::lexer_readings(), false, "MariaDB");
    // and no executable comment, run or skipped, under any reading
    for (const auto& r : my::lexer_readings()) {
      sql::Lexer lex(r, input);
      while (auto token = lex.next()) {
        const bool executable = token->kind == sql::TokenKind::Comment &&
                                (token->text.starts_with("/*!") || token->text.starts_with("/*M!"));
        VD_FUZZ_CHECK(!executable, "MariaDB let an executable comment through: " + std::string(input));
      }
    }
  } else {
    (void)my::validate_in_read_only_tx(input);
  }
  const bool lite_plain = lite::validate_read_only_sql(input).has_value();
  const bool lite_reads = lite::validate_sqlite_read_only(input).has_value();
  // Wraps the single SQLite rule set as a span of one, so that check_passed takes it like the
  // lists of the other engines.
  const std::span<const sql::LexerRules> lite_rules(&lite::lexer_rules(), 1);
  if (lite_plain) {
    // The plain check must be the narrower of the two. What it accepts therefore also goes through
    // the transaction check in the next block.
    VD_FUZZ_CHECK(lite_reads, "the SQLite read path refuses what the plain check lets through");
    check_passed(input, lite_rules, false, "SQLite");
  }
  if (lite_reads) {
    VD_FUZZ_CHECK(lite::validate_in_read_only_tx(input).has_value(), "refused only inside the transaction");
    check_passed(input, lite_rules, true, "SQLite");
  } else {
    (void)lite::validate_in_read_only_tx(input);
  }
}

std::vector<std::string> seeds() {
  // Several seeds change meaning with the reading. In the fourth, a backslash that escapes keeps
  // the string open up to the last quote, which makes one statement; a plain backslash lets the
  // string close before the first semicolon, and DELETE becomes a second one.
  return {
      "SELECT * FROM t WHERE a = 'x'",
      "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
      "SELECT E'\\'' ; DELETE FROM t; -- '",
      "SELECT 'a\\' ; DELETE FROM t; -- '",
      "SELECT 1 --x\nDELETE FROM t",
      "SELECT $q$ $q$; COPY t TO '/tmp/x'",
      "EXPLAIN ANALYZE DELETE FROM t",
      "SELECT nextval('s'), setval('s', 1), lo_import('/etc/passwd'), pg_advisory_lock(1)",
      "SELECT set_config('search_path', 'x', false), pg_terminate_backend(1), pg_reload_conf()",
      "SELECT * INTO t2 FROM t",
      "SELECT * FROM t INTO OUTFILE '/tmp/x'",
      "SELECT GET_LOCK('x', 1)",
      "/*!50000 DELETE FROM t*/ SELECT 1",
      "SHOW TABLES",
      "PRAGMA table_info('t')",
      "PRAGMA user_version = 5",
      "PRAGMA main.journal_mode(delete)",
      "ATTACH DATABASE '/tmp/x' AS x",
      "VACUUM INTO '/tmp/x'",
      "SELECT load_extension('x')",
      "\xef\xbd\x93" "elect 1",
      "SELECT \"update\" FROM t",
      "select 1; commit",
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  // Mostly openers and closers of strings and comments, which move the point where a statement
  // ends, and the keywords the checks look for.
  return run({"read_only_checks", seeds,
              {";", "'", "\"", "`", "$$", "E'", "/*", "*/", "-- ", "--", "#", "/*!", "/*M!", "\\", "\n", "\r", "(",
               " INTO ", " OUTFILE ", "DELETE ", "UPDATE ", "INSERT ", "COPY ", "DO ", "CALL ", "SET ", "COMMIT",
               "PRAGMA ", "ATTACH ", "VACUUM ", "=", "nextval(", "pg_sleep(", "lo_unlink(", "GET_LOCK(", "SELECT ",
               "WITH ", "EXPLAIN ", "SHOW ", "\xc5\xbf", "\xef\xbc\xb3", "\xe2\x80\xa8"},
              one},
             argc, argv);
}
