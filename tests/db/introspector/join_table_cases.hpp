#pragma once
// The join-table cases every engine's test runs: each builds a few tables in a fresh database (a
// scratch database on MariaDB, a new file on SQLite) and asks the engine's detect_join_table about
// the table `j`. The referenced tables a, b and p exist in every case (join_base_*). The verdicts
// agree across engines except where a column takes part in two keys: MariaDB counts distinct key
// columns, SQLite counts the rows of foreign_key_list, so there the column counts twice.
//
// `break_after`: the engine's run breaks the connection after that many statements of the test
// (0: before the first); the answer must be false and nothing is reported to the caller.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vellumdock::db::test {

inline const std::vector<std::string> join_base_mysql = {
    "CREATE TABLE a (id INT PRIMARY KEY)",
    "CREATE TABLE b (id INT PRIMARY KEY)",
    "CREATE TABLE p (x INT NOT NULL, y INT NOT NULL, PRIMARY KEY (x, y))",
};
inline const std::vector<std::string> join_base_sqlite = {
    "CREATE TABLE a (id INTEGER PRIMARY KEY)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY)",
    "CREATE TABLE p (x INTEGER NOT NULL, y INTEGER NOT NULL, PRIMARY KEY (x, y))",
};

struct JoinTableCase {
  std::string name;
  std::string mysql_ddl;   // creates j (one statement)
  std::string sqlite_ddl;  // the same on SQLite
  bool mysql_verdict;
  bool sqlite_verdict;
  std::size_t mysql_statements;  // what MariaDB's test sends: 1 below two key columns, else 3
  std::optional<std::size_t> break_after = std::nullopt;
};

inline const std::vector<JoinTableCase> join_table_cases = {
    {"two key columns forming the primary key",
     "CREATE TABLE j (a_id INT NOT NULL, b_id INT NOT NULL, PRIMARY KEY (a_id, b_id), "
     "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER NOT NULL REFERENCES a (id), b_id INTEGER NOT NULL REFERENCES b (id), "
     "PRIMARY KEY (a_id, b_id))",
     true, true, 3},
    {"a surrogate primary key and two key columns",
     "CREATE TABLE j (id INT PRIMARY KEY, a_id INT, b_id INT, "
     "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))",
     true, true, 3},
    {"an extra created_at column",
     "CREATE TABLE j (id INT PRIMARY KEY, a_id INT, b_id INT, created_at DATETIME, "
     "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id), "
     "created_at TEXT)",
     false, false, 3},
    {"no primary key, only two key columns",
     "CREATE TABLE j (a_id INT, b_id INT, FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))",
     true, true, 3},
    {"no primary key and a payload column",
     "CREATE TABLE j (a_id INT, b_id INT, note TEXT, "
     "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id), note TEXT)",
     false, false, 3},
    {"one composite key over both columns, which are the primary key",
     "CREATE TABLE j (x INT NOT NULL, y INT NOT NULL, PRIMARY KEY (x, y), FOREIGN KEY (x, y) REFERENCES p (x, y))",
     "CREATE TABLE j (x INTEGER NOT NULL, y INTEGER NOT NULL, PRIMARY KEY (x, y), "
     "FOREIGN KEY (x, y) REFERENCES p (x, y))",
     true, true, 3},
    {"three key columns and nothing else",
     "CREATE TABLE j (a_id INT, b_id INT, a2_id INT, FOREIGN KEY (a_id) REFERENCES a (id), "
     "FOREIGN KEY (b_id) REFERENCES b (id), FOREIGN KEY (a2_id) REFERENCES a (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id), a2_id INTEGER REFERENCES a (id))",
     true, true, 3},
    {"a primary key column and one column used by two keys",
     "CREATE TABLE j (id INT PRIMARY KEY, a_id INT, "
     "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (a_id) REFERENCES b (id))",
     "CREATE TABLE j (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id), FOREIGN KEY (a_id) REFERENCES b (id))",
     false, true, 1},
    {"one key column",
     "CREATE TABLE j (id INT PRIMARY KEY, a_id INT, FOREIGN KEY (a_id) REFERENCES a (id))",
     "CREATE TABLE j (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id))",
     false, false, 1},
    {"a table without constraints", "CREATE TABLE j (a_id INT, b_id INT)", "CREATE TABLE j (a_id INTEGER, b_id INTEGER)",
     false, false, 1},
    {"a view over a join table", "CREATE VIEW j AS SELECT a.id AS a_id, b.id AS b_id FROM a, b",
     "CREATE VIEW j AS SELECT a.id AS a_id, b.id AS b_id FROM a, b", false, false, 1},
    {"no table of that name", "CREATE TABLE other (id INT)", "CREATE TABLE other (id INTEGER)", false, false, 1},
    {"a join table whose first statement fails",
     "CREATE TABLE j (a_id INT, b_id INT, FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))", false, false, 1, 0},
    {"a join table whose column statement fails",
     "CREATE TABLE j (a_id INT, b_id INT, FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))", false, false, 2, 1},
    {"a join table whose primary-key statement fails",
     "CREATE TABLE j (a_id INT, b_id INT, FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
     "CREATE TABLE j (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))", false, false, 3, 2},
};

}  // namespace vellumdock::db::test
