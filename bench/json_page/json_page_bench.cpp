// A 10,000 × 20 page read from SQLite and written as one compact JSON QueryResult, as a paged
// read does it: each row written as text as it is stepped (the reader's written rows), no decoded
// copy of the page kept, and the answer built in that text's buffer (to_compact_json). The
// stages also time the older way, the decoded cells first and the text from them. run.sh times
// the page against `sqlite3 -json` (SQLite's memory set up as the program's connections have it);
// built as json_page_process (VD_JSON_PAGE_ONLY) it has only the make and page modes and leaves
// the benchmark library out of the timed process.
//
//   json_page_bench make <db>   creates the table
//   json_page_bench page <db>   writes the page as JSON to standard output (the written way)
//   json_page_bench decoded-page <db>   the same, the decoded cells first (the same bytes)
//   json_page_bench [gbench options] <db>   in-process timings of the stages
#include <sqlite3.h>
#ifndef VD_JSON_PAGE_ONLY
#include <benchmark/benchmark.h>
#endif

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "db/decoded_rows.hpp"
#include "db/sqlite/decode.hpp"
#include "db/sqlite/memory.hpp"
#include "db/types/query.hpp"

namespace {

using namespace vellumdock::db::types;
using vellumdock::db::DecodedRows;
namespace codec = vellumdock::codec;
namespace sqlite = vellumdock::db::sqlite;

constexpr int kRows = 10'000;
constexpr int kColumns = 20;
constexpr const char* kSelect = "SELECT * FROM page";

std::string g_db;

int make(const char* path) {
  std::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  std::string ddl = "CREATE TABLE page(id INTEGER PRIMARY KEY";
  for (int c = 1; c < kColumns; ++c) {
    const char* type = c % 4 == 0 ? "REAL" : c % 4 == 1 ? "INTEGER" : "TEXT";
    ddl += ", c" + std::to_string(c) + " " + type;
  }
  ddl += ")";
  sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::string insert = "INSERT INTO page VALUES(?";
  for (int c = 1; c < kColumns; ++c) insert += ",?";
  insert += ")";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, insert.c_str(), -1, &stmt, nullptr);
  std::mt19937_64 rng(7);
  const char* words[] = {"alpha", "beta", "O'Brien", "naïve café", "line\nbreak", "tab\tsep",
                         "quote \"x\"", "back\\slash", "日本語", "plain text of some length"};
  for (int r = 0; r < kRows; ++r) {
    sqlite3_bind_int64(stmt, 1, r + 1);
    for (int c = 1; c < kColumns; ++c) {
      if (rng() % 17 == 0) {
        sqlite3_bind_null(stmt, c + 1);
      } else if (c % 4 == 0) {
        sqlite3_bind_double(stmt, c + 1, static_cast<double>(rng() % 1000000) / 64.0 - 5000.0);
      } else if (c % 4 == 1) {
        sqlite3_bind_int64(stmt, c + 1,
                           static_cast<std::int64_t>(rng() % 4000000000ULL) - 2000000000);
      } else {
        std::string text = words[rng() % 10];
        text += ' ';
        text += std::to_string(rng() % 100000);
        sqlite3_bind_text(stmt, c + 1, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
      }
    }
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

// The page through the SQLite driver's own row decoder.
DecodedRows fetch(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  auto rows = sqlite::step_rows(stmt);
  sqlite3_finalize(stmt);
  if (!rows) {
    std::fprintf(stderr, "fetch failed: %s\n", rows.error().display().c_str());
    std::exit(1);
  }
  return std::move(*rows);
}

// The result holding the decoded cells, as the paged read returns it.
QueryResult result_of(DecodedRows page) {
  QueryResult result;
  result.rows = ResultRows::from_cells(page.columns, std::move(page.rows));
  result.columns = std::move(page.columns);
  result.sql = kSelect;
  return result;
}

// The page as the paged read writes it: rows written as they are stepped.
std::string page_json(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  auto rows = sqlite::step_rows(stmt, std::nullopt, RowsLayout{.style = codec::Style::Compact, .expected_rows = kRows});
  sqlite3_finalize(stmt);
  if (!rows || !rows->written) {
    std::fprintf(stderr, "fetch failed: %s\n", rows ? "no written rows" : rows.error().display().c_str());
    std::exit(1);
  }
  QueryResult result;
  result.columns = std::move(rows->columns);
  result.rows = ResultRows::from_written(std::move(*rows->written));
  result.sql = kSelect;
  return to_compact_json(std::move(result));
}

std::string decoded_page_json(sqlite3* db) { return codec::to_json(result_of(fetch(db))); }

sqlite3* open_db() {
  sqlite::use_page_slabs();  // as the program's connections open
  sqlite3* db = nullptr;
  // One thread per connection, as the drivers use it: no per-call mutex.
  if (sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", g_db.c_str());
    std::exit(1);
  }
  return db;
}

#ifndef VD_JSON_PAGE_ONLY
void BM_Fetch(benchmark::State& state) {
  sqlite3* db = open_db();
  for (auto _ : state) benchmark::DoNotOptimize(fetch(db));
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_close(db);
}

// Writing a result that holds cells fetched once.
void BM_WriteFromCells(benchmark::State& state) {
  sqlite3* db = open_db();
  const QueryResult result = result_of(fetch(db));
  for (auto _ : state) benchmark::DoNotOptimize(codec::to_json(result));
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_close(db);
}

void BM_WholePageDecodedFirst(benchmark::State& state) {
  sqlite3* db = open_db();
  for (auto _ : state) benchmark::DoNotOptimize(decoded_page_json(db));
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_close(db);
}

void BM_WholePage(benchmark::State& state) {
  sqlite3* db = open_db();
  for (auto _ : state) benchmark::DoNotOptimize(page_json(db));
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_close(db);
}

BENCHMARK(BM_Fetch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFromCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePageDecodedFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePage)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(argv[2]);
  if (argc == 3 && (std::strcmp(argv[1], "page") == 0 || std::strcmp(argv[1], "decoded-page") == 0)) {
    g_db = argv[2];
    sqlite3* db = open_db();
    const std::string out = std::strcmp(argv[1], "page") == 0 ? page_json(db) : decoded_page_json(db);
    sqlite3_close(db);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
#ifdef VD_JSON_PAGE_ONLY
  std::fprintf(stderr, "usage: %s make|page|decoded-page <db>\n", argv[0]);
  return 2;
#else
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s make|page <db> | [benchmark options] <db>\n", argv[0]);
    return 2;
  }
  g_db = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
#endif
}
