// The floor of a bulk read: one statement on a fresh blocking client connection, every cell of
// every row read (its bytes summed), nothing else. bulk_result.py times it beside our
// execute_query and the engines' own shells.
//
//   bulk_result_bench postgres <sql>         the test PostgreSQL, libpq, text results
//   bulk_result_bench mariadb <sql>          the test MariaDB, libmariadb, mysql_use_result
//   bulk_result_bench sqlite <file> <sql>    sqlite3_step over a read-only file
//
// Prints "<rows> <bytes>"; exits 1 with the client's message when a step fails.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.hpp"

namespace {

namespace bench = vellumdock::bench;

// PQexec collects the whole result in client memory before the first cell is read, whereas the
// MariaDB and SQLite loops below take one row at a time.
int postgres(const std::string& sql) {
  auto p = bench::test_pg_params();
  if (!p) return 1;
  PGconn* c = PQconnectdb(bench::conninfo(*p).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect failed: %s\n", PQerrorMessage(c));
    return 1;
  }
  PGresult* r = PQexec(c, sql.c_str());
  // PGRES_TUPLES_OK means the statement must return rows; an UPDATE without RETURNING ends here as
  // a failure.
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "query failed: %s\n", PQerrorMessage(c));
    return 1;
  }
  std::size_t bytes = 0;
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const char* v = PQgetvalue(r, i, j);
      const int n = PQgetlength(r, i, j);
      // Adding the lowest bit of the first byte forces a real read of the cell's memory, not just
      // of its length. "abc" adds 3 + 1 = 4 ('a' is 97, odd) and "b" adds 1 + 0 = 1, so the
      // printed total is a checksum close to the size, not the exact size. NULL and empty cells
      // have length 0 and add nothing.
      bytes += static_cast<std::size_t>(n) + (n > 0 ? static_cast<unsigned char>(v[0]) & 1U : 0U);
    }
  }
  PQclear(r);
  PQfinish(c);
  std::printf("%d %zu\n", rows, bytes);
  return 0;
}

int mariadb(const std::string& sql) {
  auto p = bench::test_mysql_params();
  if (!p) return 1;
  MYSQL* m = mysql_init(nullptr);
  // The query is sent only if the connection succeeded, and mysql_error on the same handle
  // describes whichever step failed.
  if (mysql_real_connect(m, p->host.c_str(), p->user.c_str(), p->password.c_str(), p->database.c_str(), p->port,
                         nullptr, 0) == nullptr ||
      mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "query failed: %s\n", mysql_error(m));
    return 1;
  }
  // Rows are streamed from the server as they are fetched, not stored first. A null result means
  // an error or a statement that yields no rows.
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    std::fprintf(stderr, "no result: %s\n", mysql_error(m));
    return 1;
  }
  const unsigned cols = mysql_num_fields(res);
  std::size_t rows = 0, bytes = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched, so they are asked for again after each fetch. A
    // NULL cell has a null pointer, hence the check before its first byte is read.
    const unsigned long* lengths = mysql_fetch_lengths(res);
    for (unsigned j = 0; j < cols; ++j) {
      bytes += lengths[j] + (row[j] != nullptr && lengths[j] > 0 ? static_cast<unsigned char>(row[j][0]) & 1U : 0U);
    }
    ++rows;
  }
  // mysql_fetch_row returns null both at the end and on an error; only the error number tells a
  // complete read from a broken one.
  if (mysql_errno(m) != 0) {
    std::fprintf(stderr, "fetch failed: %s\n", mysql_error(m));
    return 1;
  }
  mysql_free_result(res);
  mysql_close(m);
  std::printf("%zu %zu\n", rows, bytes);
  return 0;
}

int sqlite(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  // Read-only mode makes a missing file an error instead of creating an empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::size_t rows = 0, bytes = 0;
  const int cols = sqlite3_column_count(st);
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int j = 0; j < cols; ++j) {
      switch (sqlite3_column_type(st, j)) {
        // Integers have no byte length here, so the low three bits stand in: 13 adds 5 and 1000
        // adds 0. The point is that the value is read.
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(st, j)) & 7U; break;
        case SQLITE_FLOAT: bytes += sqlite3_column_double(st, j) > 0 ? 8 : 0; break;
        case SQLITE_NULL: break;
        default: {
          // Text and blobs both land here. sqlite3_column_text comes before sqlite3_column_bytes
          // because the call may convert the value, and the length must describe the converted
          // form.
          const auto* text = sqlite3_column_text(st, j);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, j)) + (text != nullptr ? text[0] & 1U : 0U);
        }
      }
    }
    ++rows;
  }
  // The loop ends on any code other than SQLITE_ROW; only SQLITE_DONE means that every row was
  // read.
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "step failed: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%zu %zu\n", rows, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "postgres") == 0) return postgres(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "mariadb") == 0) return mariadb(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "sqlite") == 0) return sqlite(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bulk_result_bench postgres|mariadb <sql> | sqlite <file> <sql>\n");
  // Status 2 marks a wrong command line, apart from the 1 of a failed step.
  return 2;
}
