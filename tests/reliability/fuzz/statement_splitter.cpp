// The SQL statement splitter under every reading of the three engines: the pieces it gives are
// views into the text, in order, apart; the count agrees with the list; the comment and first-word
// helpers stay inside the text.
#include <string>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/sql_lexer.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "fuzz/driver.hpp"

namespace vellumdock::fuzz {
namespace {

namespace sql = db::sql;

bool inside(std::string_view whole, std::string_view part) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_pieces(std::string_view text, const std::vector<std::string_view>& pieces, bool may_be_empty) {
  const char* after = text.data();
  for (const auto& p : pieces) {
    VD_FUZZ_CHECK(inside(text, p), "a piece lies outside the text");
    VD_FUZZ_CHECK(may_be_empty || !p.empty(), "an empty piece was listed");
    if (p.empty()) continue;
    VD_FUZZ_CHECK(p.data() >= after, "pieces overlap or are out of order");
    after = p.data() + p.size();
  }
}

void check_reading(const sql::LexerRules& rules, std::string_view text) {
  const auto statements = sql::split_statements(rules, text);
  check_pieces(text, statements, false);
  VD_FUZZ_CHECK(sql::count_statements(rules, text) == statements.size(), "the count disagrees with the list");
  check_pieces(text, sql::split_script(rules, text), false);
  const std::string_view code = sql::strip_leading_comments(rules, text);
  VD_FUZZ_CHECK(inside(text, code) && (code.empty() || code.data() + code.size() == text.data() + text.size()),
                "the text after leading comments is not a tail of the text");
  VD_FUZZ_CHECK(inside(text, sql::first_word(rules, text)), "the first word lies outside the text");
  // Every statement is one statement on its own. A piece ending in "-" is left out: on its own
  // its last "--" stands before the end, which makes it a MariaDB comment, while in the text a
  // byte that is no blank followed it. So is every piece of a text holding "/*!": a piece cut
  // inside a MariaDB versioned comment has lost its opener, and its "*/" reads differently alone.
  if (text.find("/*!") != std::string_view::npos) return;
  for (const auto& s : statements) {
    if (s.ends_with('-')) continue;
    VD_FUZZ_CHECK(sql::count_statements(rules, s) == 1, "a listed statement splits again: " + std::string(s));
  }
}

void one(std::string_view input) {
  for (const auto& r : db::postgres::lexer_readings()) check_reading(r, input);
  for (const auto& r : db::mysql::lexer_readings()) check_reading(r, input);
  check_reading(db::sqlite::lexer_rules(), input);
}

std::vector<std::string> seeds() {
  return {
      "SELECT 1; SELECT 2",
      "SELECT E'it\\'s; DROP' ; DELETE FROM t",
      "SELECT 'a\\'; DELETE FROM t; -- '",
      "SELECT $tag$ ; $x$ ; $tag$, $$;$$; VACUUM",
      "/* outer /* inner ; */ still ; */ SELECT 1; SELECT 2",
      "SELECT 1 --x\n; DELETE FROM t",
      "SELECT 1 #; \n; SELECT `a;b`, \"c;d\"",
      "/*!50000 SELECT 1; */ SELECT 2",
      "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //\nDELIMITER ;\nCALL p();",
      "SELECT [a;b], x'00'; PRAGMA user_version = 1",
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES(1); END; SELECT 1",
      "SELECT 1\r-- \rDELETE FROM t",
      "SELECT U&'\\0041;' UESCAPE '!'; SELECT 2",
  };
}

}  // namespace
}  // namespace vellumdock::fuzz

int main(int argc, char** argv) {
  using namespace vellumdock::fuzz;
  return run({"statement_splitter", seeds,
              {";", "'", "\"", "`", "$$", "$a$", "E'", "/*", "*/", "--", "-- ", "#", "/*!", "*/;", "\\", "\n", "\r",
               "BEGIN", "END", "CASE", "DELIMITER $$\n", "[", "]", "U&'", "X'", "N'", "b'", "_utf8'"},
              one},
             argc, argv);
}
