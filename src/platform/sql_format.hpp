#pragma once
// The SQL formatter: lays SQL text out again, for PostgreSQL, MariaDB and SQLite text alike,
// changing nothing but the white space between tokens and the letter case of reserved words.
//
//   platform::format_sql("select a, b from t where x = 1 and y = $1;");
//   // "SELECT\n  a,\n  b\nFROM\n  t\nWHERE\n  x = 1\n  AND y = $1;\n"
//
// Layout: clause words (SELECT, FROM, WHERE, GROUP BY, ORDER BY, HAVING, LIMIT, OFFSET, SET,
// VALUES, RETURNING, UNION, ...) begin a line and their content is indented one level on the
// lines below; list commas and AND / OR of a clause break the line; a subquery or a CREATE
// TABLE's column list in parentheses is indented one level further; JOINs begin a line within
// FROM. Other parentheses stay on their line. Each ";" is followed by exactly one line break, a
// line comment keeps the line break after it, and the text of literals, quoted names, comments,
// dollar-quoted bodies and placeholders ($1, ?, :name, @var) is kept as written. Reserved words
// (a fixed list of words MariaDB reserves, with END, OFFSET, OVER, RETURNING and CAST) are
// upper-cased; other words keep their case.
//
// When the engines would cut the text into tokens differently (a backslash before a quote, a
// nested block comment, a carriage return ending a "--" comment), the text comes back
// unchanged, as it does when it ends inside a literal, a quoted name or a comment. Formatting
// twice gives what formatting once gave. Pure, linear in the text; never fails.
#include <string>
#include <string_view>

namespace vellumdock::platform {

struct SqlFormatOptions {
  int indent = 2;           // spaces per level
  bool upper_keywords = true;
  int lines_after_query = 1;  // line breaks after each ";"
};

std::string format_sql(std::string_view sql, const SqlFormatOptions& options = {});

}  // namespace vellumdock::platform
