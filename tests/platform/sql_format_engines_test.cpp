// Formatting keeps the meaning: a corpus of statements gives the same rows before and after
// formatting on PostgreSQL, MariaDB and SQLite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/introspector/introspector_support.hpp"
#include "db/introspector/mysql_support.hpp"
#include "db/introspector/sqlite_support.hpp"
#include "platform/sql_format.hpp"

namespace vellumdock::db::test {
namespace {

// Tables t (id, name, amount) and u (id, t_id, note) with the same rows on every engine.
const Strings setup = {
    "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), amount INT)",
    "INSERT INTO t VALUES (1, 'ann', 10), (2, 'bob', -5), (3, 'cy', NULL), (4, 'Dee', 40), (5, 'ed', 40)",
    "CREATE TABLE u (id INT PRIMARY KEY, t_id INT, note VARCHAR(40))",
    "INSERT INTO u VALUES (1, 1, 'select * from x'), (2, 1, 'a  b'), (3, 2, 'it''s'), (4, 9, NULL)",
};

// Statements every engine runs alike.
const Strings common = {
    "select id, name from t order by id",
    "SELECT * FROM t WHERE amount > 0 ORDER BY id",
    "select t.id, u.note from t join u on t.id = u.t_id order by u.id",
    "select t.id, u.id from t left outer join u on u.t_id = t.id order by t.id, u.id",
    "select t.id, u.id from t inner join u on u.t_id = t.id and u.note is not null order by 1, 2",
    "select count(*), sum(amount), min(amount), max(amount) from t",
    "select amount, count(*) as n from t group by amount having count(*) > 1 order by amount",
    "select id from t where amount between -5 and 10 order by id",
    "select id from t where name like 'a%' or name like '%e%' order by id",
    "select id from t where id in (1, 3, 5) and not (amount is null) order by id",
    "select id from t where id in (select t_id from u) order by id",
    "select id from t where exists (select 1 from u where u.t_id = t.id and u.note like '%  %') order by id",
    "select id, case when amount > 20 then 'big' when amount > 0 then 'small' else 'none' end as size from t order by id",
    "select * from (select id, amount * 2 as twice from t) s where twice > 0 order by id",
    "select id from t union select t_id from u order by 1",
    "select id from t union all select t_id from u order by 1",
    "select id from t where amount = -5",
    "select id, - amount as neg, amount - -1 as plus from t order by id",
    "select note from u where note = 'select * from x'",
    "select note from u where note = 'a  b'",
    "select note from u where note = 'it''s'",
    "select id /* a comment with from and where */ from t where id = 1",
    "select id -- trailing comment, from t\nfrom t where id = 2",
    "select coalesce(amount, 0) + 1 as a from t order by id",
    "select upper(name), lower(name), length(name) from t order by id",
    "select id from t order by amount desc, id asc limit 2",
    "select id from t order by id limit 2 offset 1",
    "select distinct amount from t where amount is not null order by amount",
    "select t.name, (select count(*) from u where u.t_id = t.id) as notes from t order by t.id",
    "with big as (select id from t where amount > 20) select count(*) from big",
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 5) select sum(i) from n",
    "select id, amount from t where (amount > 0 and id < 4) or (amount is null) order by id",
    "select cast(amount as char(10)) from t where id = 1",
    "select id from t where name <> 'ann' and name != 'bob' order by id",
    "select 1 + 2 * 3 - 4 / 2",
    "select id from t where amount >= 10 and amount <= 40 order by id",
    "select max(id) from t group by amount order by 1",
    "select 'a' || 'b'",
    "select name as \"Name\" from t where id = 4",
    "select t1.id from t t1, t t2 where t1.id = t2.id order by t1.id",
    "select id from t where name in ('ann', 'bob') order by id",
    "select count(distinct amount) from t",
    "select abs(amount) from t where id = 2",
    "select id, row_number() over (partition by amount order by id) as rn from t order by id",
    "select sum(amount) over (order by id rows between unbounded preceding and current row) from t order by id",
    "select nullif(amount, 40) from t order by id",
};

// The cells, row by row. Column names are left out: MariaDB and SQLite name a column without an
// alias after its expression as written, blanks and letter case included.
std::string rows_text(const Result<DecodedRows>& rows) {
  // A failure becomes text as well, so a formatted statement that fails is compared like any other
  // result and shows its message in the mismatch.
  if (!rows) return "error: " + rows.error().user_message();
  // The column count comes first so that results without rows still differ in shape: an empty
  // one-column answer gives "1 columns" and an empty two-column answer "2 columns".
  std::string out = std::to_string(rows->columns.size()) + " columns\n";
  for (const auto& row : rows->rows) {
    // A JSON string is dumped in quotes with its line breaks escaped, so a newline inside a cell
    // cannot pass for the end of a row.
    for (const auto& cell : row) out += cell.to_json().dump() + " ";
    // Rows stay in the order the engine returned them. A statement added to a corpus therefore
    // needs an ORDER BY or a single row, or it can fail with its meaning unchanged.
    out += "\n";
  }
  return out;
}

// Runs each statement as written and formatted; the rows must match. Answers how many changed.
template <class Fixture>
class FormatMeaning : public Fixture {
 protected:
  // Works on every fixture that offers run(). The statements must only read: each one runs twice
  // on the same connection, and a write in the first run would change what the second one sees.
  std::size_t expect_same_rows(const DatabaseConnection& c, const Strings& corpus) {
    std::size_t changed = 0;
    for (const auto& sql : corpus) {
      const auto formatted = platform::format_sql(sql);
      // The trace lasts until the end of the iteration, so both expectations below report the
      // statement in its two forms.
      SCOPED_TRACE(sql + "\n--- formatted ---\n" + formatted);
      if (formatted != sql) ++changed;
      // The base class depends on the template parameter, so run() is found only through `this->`.
      const auto before = this->run(c.fetch_all_with_params(sql, {}));
      // Without this check a statement the engine rejects in both forms with the same message
      // would count as equal rows. The text after << is evaluated only when the check fails, so
      // error() is never asked of a successful result.
      EXPECT_TRUE(before.has_value()) << before.error().display();
      EXPECT_EQ(rows_text(this->run(c.fetch_all_with_params(formatted, {}))), rows_text(before));
    }
    return changed;
  }
};

// TEST_F builds class names from its first argument, which must be a plain identifier, so each
// engine gets a named class instead of the template itself.
class PgFormatMeaning : public FormatMeaning<ScratchDatabase> {};

TEST_F(PgFormatMeaning, SameRowsAfterFormatting) {
  create("vd_format", setup);
  if (IsSkipped()) return;  // no server: the skip in create() returns only from there
  Strings corpus = common;
  // Syntax of PostgreSQL's own. In e'a\'b' the backslash keeps the literal open past the second
  // quote, while 'c\d' ends at the same quote however a backslash is read. The dollar-quoted text
  // holds a semicolon and the word select, which must not start a new statement, and its double
  // blanks are part of the value.
  for (const auto& s : Strings{"select e'a\\'b', 'c\\d'", "select $$ a  ;  select $$, $q$x$q$",
                               "select amount::text, id::int from t order by id", "select (array[1, 2])[1]",
                               "select x from generate_series(1, 3) as g(x) where x::int % 2 = 1"}) {
    corpus.push_back(s);
  }
  // A formatter that gave back its input would pass every row comparison, so this floor demands
  // real changes: at most two statements may come back as written. Here that is 49 of the 46
  // common and 5 added ones.
  EXPECT_GE(expect_same_rows(*conn, corpus), corpus.size() - 2);
}

class MysqlFormatMeaning : public FormatMeaning<MysqlScratch> {};

TEST_F(MysqlFormatMeaning, SameRowsAfterFormatting) {
  // The process id keeps two test runs on one server apart: process 4321 uses vd_format_4321.
  create({"vd_format_" + std::to_string(::getpid())}, setup);
  if (IsSkipped()) return;  // no server: the skip in create() returns only from there
  Strings corpus = common;
  for (const auto& s : Strings{"select `name` from `t` where `id` = 1", "select 'x' # hash comment\nfrom t where id = 1",
                               "select count(*) from t where name = _utf8mb4'ann'", "select @@session.sql_mode is not null",
                               "select id from t where id = 1 /*!  and amount = 10 */",
                               "select concat(name, '-') from t where id = 1", "select 0x41, x'42', b'1'"}) {
    corpus.push_back(s);
  }
  EXPECT_GE(expect_same_rows(*conn, corpus), corpus.size() - 2);
}

class SqliteFormatMeaning : public FormatMeaning<SqliteFile> {};

TEST_F(SqliteFormatMeaning, SameRowsAfterFormatting) {
  // No skip check follows, unlike in the two tests above: SQLite runs inside the test process, so
  // no server can be absent.
  create(setup);
  Strings corpus = common;
  // format_sql is given only the text, not the engine, so [name] as a quoted name here and
  // array[1, 2] in the PostgreSQL list pass through the same rules. The number 1.5e2 must stay in
  // one piece, as a blank before the e would break the call.
  for (const auto& s : Strings{"select [name] from [t] where id = 1", "select `name` from t where id = 2",
                               "select x'41', typeof(1.5e2)"}) {
    corpus.push_back(s);
  }
  EXPECT_GE(expect_same_rows(*conn, corpus), corpus.size() - 2);
}

}  // namespace
}  // namespace vellumdock::db::test
