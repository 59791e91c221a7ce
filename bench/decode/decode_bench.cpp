// Row decoding, 10,000 rows x 8 columns per engine: our decoder against a raw client loop that
// reads every cell, on the same result, best of several runs. The loop reads each cell into an
// owned value of the kind our decoder gives (integer, text, exact digits or number, instant, flag,
// UUID bytes or text, parsed document or text, integer list or text) and keeps every row, as ours
// does (checked once: both read the same values); a second line puts ours beside a loop that
// only touches each cell's bytes.
//   decode_bench setup-pg <conninfo>      decode_bench pg <conninfo>
//   decode_bench setup-mysql <host> <port> <user> <password> <db>   decode_bench mysql ...
//   decode_bench setup-sqlite <file>      decode_bench sqlite <file>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/mysql/decode.hpp"
#include "db/postgres/decode_rows.hpp"
#include "db/sqlite/decode.hpp"

namespace {

using namespace vellumdock::db;

constexpr int rows = 10000;
constexpr int runs = 21;
volatile std::size_t sink = 0;  // keeps the raw loops from being optimised away

// Best wall times of `runs` calls of each body, in ns per row. The two take turns, so a slow
// spell of the machine falls on both rather than on one of them.
struct Pair {
  double ours = 1e300;
  double raw = 1e300;
};

double ns_per_row(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rows;
}

Pair best_ns_per_row(const std::function<void()>& ours, const std::function<void()>& raw) {
  Pair best;
  for (int i = 0; i < runs; ++i) {
    best.ours = std::min(best.ours, ns_per_row(ours));
    best.raw = std::min(best.raw, ns_per_row(raw));
  }
  return best;
}

void report(const char* engine, double ours, double raw) {
  std::printf("%-7s decoder %8.0f ns/row   raw loop %8.0f ns/row   ratio %.2f\n", engine, ours, raw,
              ours / raw);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "decode_bench: %s\n", what);
    std::exit(1);
  }
}

// A date and time of day in microseconds since 1970.
std::int64_t unix_us(std::chrono::year_month_day date, std::int64_t hour, std::int64_t minute, std::int64_t second,
                     std::int64_t micros) {
  const std::int64_t day = std::chrono::sys_days(date).time_since_epoch().count();
  return (day * 86400 + hour * 3600 + minute * 60 + second) * 1000000 + micros;
}

// A decoded date and time in microseconds since 1970.
std::int64_t timestamp_us(const types::DateTime& at) {
  return unix_us(at.date, at.time.hour, at.time.minute, at.time.second, at.time.microsecond());
}

// ── PostgreSQL ──────────────────────────────────────────────────────────────────────────────

const char* pg_select =
    "SELECT id, label, amount, at, flag, key, doc, tags FROM vd_bench_decode ORDER BY id";

// One row of vd_bench_decode as a client keeps it: the integer, the two texts (the numeric's
// exact digits), the instant in microseconds, the flag, the UUID's bytes, the parsed document
// and the integers of the array.
struct PgRow {
  std::int64_t id = 0;
  std::string label;
  std::string amount;
  std::int64_t at_us = 0;
  bool flag = false;
  std::array<std::uint8_t, 16> key{};
  nlohmann::ordered_json doc;
  std::vector<std::int32_t> tags;
};

template <class T>
bool take_number(std::string_view& s, std::size_t digits, T& out) {
  if (s.size() < digits) return false;
  const auto got = std::from_chars(s.data(), s.data() + digits, out);
  if (got.ec != std::errc() || got.ptr != s.data() + digits) return false;
  s.remove_prefix(digits);
  return true;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// A leading "YYYY-MM-DD HH:MM:SS" into microseconds since 1970.
bool take_datetime(std::string_view& s, std::int64_t& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!take_number(s, 4, y) || !take_char(s, '-') || !take_number(s, 2, mo) || !take_char(s, '-') ||
      !take_number(s, 2, d) || !take_char(s, ' ') || !take_number(s, 2, h) || !take_char(s, ':') ||
      !take_number(s, 2, mi) || !take_char(s, ':') || !take_number(s, 2, sec)) {
    return false;
  }
  out = unix_us(std::chrono::year(y) / mo / d, h, mi, sec, 0);
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM]" (DateStyle ISO) into microseconds since 1970 UTC.
bool pg_timestamptz_us(std::string_view s, std::int64_t& out) {
  int oh = 0, om = 0;
  if (!take_datetime(s, out)) return false;
  std::int64_t micros = 0;
  if (take_char(s, '.')) {
    int scale = 1000000;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      scale /= 10;
      micros += (s.front() - '0') * scale;
      s.remove_prefix(1);
    }
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  if (!take_number(s, 2, oh)) return false;
  if (take_char(s, ':') && !take_number(s, 2, om)) return false;
  if (!s.empty()) return false;
  out += micros - std::int64_t{sign} * (oh * 3600 + om * 60) * 1000000;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a hyphenated UUID text.
bool uuid_bytes(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.size() != 36) return false;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36; i += 2) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
    }
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The elements of a one-dimensional int4[] text, "{1,2,3}".
bool int_array(std::string_view s, std::vector<std::int32_t>& out) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    std::int32_t v = 0;
    const auto got = std::from_chars(s.data(), s.data() + s.size(), v);
    if (got.ec != std::errc()) return false;
    out.push_back(v);
    s.remove_prefix(static_cast<std::size_t>(got.ptr - s.data()));
    if (!s.empty() && !take_char(s, ',')) return false;
  }
  return true;
}

// Whether our decoder's cells hold the raw loop's values.
bool same_values(const PgRow& raw, const std::vector<types::DbValue>& ours) {
  using V = types::DbValue;
  if (ours.size() != 8) return false;
  const auto* id = ours[0].get_if<V::Int>();
  const auto* label = ours[1].get_if<V::Text>();
  const auto* amount = ours[2].get_if<V::Decimal>();
  const auto* at = ours[3].get_if<V::TimestampTz>();
  const auto* flag = ours[4].get_if<V::Bool>();
  const auto* key = ours[5].get_if<V::Uuid>();
  const auto* doc = ours[6].get_if<V::Json>();
  const auto* tags = ours[7].get_if<V::Array>();
  if (!id || !label || !amount || !at || !flag || !key || !doc || !tags) return false;
  return id->value == raw.id && label->value == raw.label && amount->value.text() == raw.amount &&
         timestamp_us(at->value) == raw.at_us && flag->value == raw.flag &&
         std::equal(raw.key.begin(), raw.key.end(), key->value.begin()) && doc->value.get() == raw.doc &&
         tags->value.get() == nlohmann::ordered_json(raw.tags);
}

int pg(const char* conninfo, bool setup) {
  const std::string options(postgres::session_options);
  const char* keys[] = {"dbname", "options", nullptr};
  const char* values[] = {conninfo, options.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  check(PQstatus(conn) == CONNECTION_OK, PQerrorMessage(conn));
  if (setup) {
    PGresult* r = PQexec(conn,
                         "DROP TABLE IF EXISTS vd_bench_decode;"
                         "CREATE TABLE vd_bench_decode AS SELECT g::int8 AS id, "
                         "rpad('label ' || g, 100, 'x')::text AS label, (g * 1.25)::numeric AS amount, "
                         "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS at, "
                         "g % 2 = 0 AS flag, md5(g::text)::uuid AS key, "
                         "jsonb_build_object('n', g, 'name', 'row ' || g) AS doc, "
                         "ARRAY[g, g + 1, g + 2]::int4[] AS tags FROM generate_series(1, 10000) g");
    check(PQresultStatus(r) == PGRES_COMMAND_OK, PQerrorMessage(conn));
    PQclear(r);
    PQfinish(conn);
    return 0;
  }
  postgres::PgTypeCache cache;
  const auto fetch = [&] {
    PGresult* r = PQexecParams(conn, pg_select, 0, nullptr, nullptr, nullptr, nullptr, 0);
    check(PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == rows, PQerrorMessage(conn));
    return r;
  };
  const auto ours = [&] {
    PGresult* r = fetch();
    const auto names = cache.column_type_names(r, postgres::catalogue_lookup(conn));
    auto decoded = postgres::extract_rows(r, names, cache.column_delimiters(r));
    sink = sink + decoded.rows.size();
    PQclear(r);
  };
  // Every cell into an owned value of the kind our decoder gives it, every row kept.
  const auto raw_rows = [&] {
    PGresult* r = fetch();
    std::vector<PgRow> kept;
    kept.reserve(static_cast<std::size_t>(PQntuples(r)));
    for (int i = 0; i < PQntuples(r); ++i) {
      const auto cell = [&](int c) {
        return std::string_view(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)));
      };
      PgRow& row = kept.emplace_back();
      check(std::from_chars(cell(0).data(), cell(0).data() + cell(0).size(), row.id).ec == std::errc(), "id");
      row.label = cell(1);
      row.amount = cell(2);
      check(pg_timestamptz_us(cell(3), row.at_us), "at");
      row.flag = cell(4) == "t";
      check(uuid_bytes(cell(5), row.key), "key");
      row.doc = nlohmann::ordered_json::parse(cell(6));
      check(int_array(cell(7), row.tags), "tags");
    }
    check(kept.size() == rows, "raw rows");
    PQclear(r);
    return kept;
  };
  const auto raw = [&] { sink = sink + raw_rows().size(); };
  // Once, untimed: both read the same values.
  {
    PGresult* r = fetch();
    const auto names = cache.column_type_names(r, postgres::catalogue_lookup(conn));
    const auto decoded = postgres::extract_rows(r, names, cache.column_delimiters(r));
    PQclear(r);
    const auto kept = raw_rows();
    check(decoded.rows.size() == kept.size(), "extract_rows");
    for (std::size_t i = 0; i < kept.size(); ++i) {
      check(same_values(kept[i], decoded.rows[i]), "the decoder and the raw loop read different values");
    }
  }
  // The floor: every cell's bytes touched, nothing read into a value.
  const auto bytes = [&] {
    PGresult* r = fetch();
    std::size_t total = 0;
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) {
        if (!PQgetisnull(r, i, c)) total += static_cast<std::size_t>(PQgetlength(r, i, c)) + *PQgetvalue(r, i, c);
      }
    }
    sink = sink + total;
    PQclear(r);
  };
  const auto best = best_ns_per_row(ours, raw);
  report("pg", best.ours, best.raw);
  const auto floor = best_ns_per_row(ours, bytes);
  report("pg-bytes", floor.ours, floor.raw);
  PQfinish(conn);
  return 0;
}

// ── MySQL ───────────────────────────────────────────────────────────────────────────────────

const char* my_select =
    "SELECT id, label, amount, at, flag, `key`, doc, tags FROM vd_bench_decode ORDER BY id";

// One row of vd_bench_decode as a client keeps it: the integer, the label, the decimal's exact
// digits, the DATETIME in microseconds, the flag, the CHAR(36) key, the parsed document and the
// TEXT tags (texts where our decoder gives texts).
struct MyRow {
  std::int64_t id = 0;
  std::string label;
  std::string amount;
  std::int64_t at_us = 0;
  bool flag = false;
  std::string key;
  nlohmann::ordered_json doc;
  std::string tags;
};

std::int64_t my_datetime_us(const MYSQL_TIME& t) {
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(t.year)), std::chrono::month(t.month),
                                         std::chrono::day(t.day)};
  check(date.ok(), "at");
  return unix_us(date, t.hour, t.minute, t.second, static_cast<std::int64_t>(t.second_part));
}

// Whether our decoder's cells hold the raw loop's values.
bool same_values(const MyRow& raw, const std::vector<types::DbValue>& ours) {
  using V = types::DbValue;
  if (ours.size() != 8) return false;
  const auto* id = ours[0].get_if<V::Int>();
  const auto* label = ours[1].get_if<V::Text>();
  const auto* amount = ours[2].get_if<V::Decimal>();
  const auto* at = ours[3].get_if<V::Timestamp>();
  const auto* flag = ours[4].get_if<V::Bool>();
  const auto* key = ours[5].get_if<V::Text>();
  const auto* doc = ours[6].get_if<V::Json>();
  const auto* tags = ours[7].get_if<V::Text>();
  if (!id || !label || !amount || !at || !flag || !key || !doc || !tags) return false;
  return id->value == raw.id && label->value == raw.label && amount->value.text() == raw.amount &&
         timestamp_us(at->value) == raw.at_us && flag->value == raw.flag && key->value == raw.key &&
         doc->value.get() == raw.doc && tags->value == raw.tags;
}

int mysql_bench(char** argv, bool setup) {
  MYSQL* conn = mysql_init(nullptr);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  check(mysql_real_connect(conn, argv[0], argv[2], argv[3], argv[4],
                           static_cast<unsigned>(std::stoi(argv[1])), nullptr, 0) != nullptr,
        mysql_error(conn));
  const auto exec = [&](const std::string& sql) {
    check(mysql_real_query(conn, sql.data(), sql.size()) == 0, mysql_error(conn));
  };
  if (setup) {
    exec("DROP TABLE IF EXISTS vd_bench_decode");
    exec("CREATE TABLE vd_bench_decode (id BIGINT PRIMARY KEY, label VARCHAR(100), amount "
         "DECIMAL(20,6), at DATETIME(6), flag BOOLEAN, `key` CHAR(36), doc JSON, tags TEXT)");
    exec("INSERT INTO vd_bench_decode SELECT seq, RPAD(CONCAT('label ', seq), 100, 'x'), seq * 1.25, "
         "TIMESTAMPADD(SECOND, seq, '2024-01-01 00:00:00'), seq % 2 = 0, UUID(), "
         "JSON_OBJECT('n', seq, 'name', CONCAT('row ', seq)), CONCAT('[', seq, ',', seq + 1, ',', "
         "seq + 2, ']') FROM seq_1_to_10000");
    mysql_close(conn);
    return 0;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(conn);
  check(mysql_stmt_prepare(stmt, my_select, std::strlen(my_select)) == 0, mysql_stmt_error(stmt));
  const auto ours = [&] {
    check(mysql_stmt_execute(stmt) == 0, mysql_stmt_error(stmt));
    auto decoded = mysql::fetch_rows(stmt);
    check(decoded && decoded->rows.size() == rows, "fetch_rows");
    sink = sink + decoded->rows.size();
  };
  // The stored result bound to buffers of each column's own protocol type, as a client binds it;
  // `each_row` runs after each fetch with the buffers.
  const auto fetch_bound = [&](const auto& each_row) {
    check(mysql_stmt_execute(stmt) == 0, mysql_stmt_error(stmt));
    const my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    check(mysql_stmt_store_result(stmt) == 0, mysql_stmt_error(stmt));
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, sizeof(MYSQL_TIME)) + 1);
      binds[i].buffer_type = fields[i].type;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = static_cast<unsigned long>(buffers[i].size());
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    check(mysql_stmt_bind_result(stmt, binds.data()) == 0, mysql_stmt_error(stmt));
    while (mysql_stmt_fetch(stmt) == 0) each_row(fields, buffers, lengths, nulls);
    mysql_free_result(meta);
    mysql_stmt_free_result(stmt);
  };
  // Every cell into an owned value of the kind our decoder gives it, every row kept.
  const auto raw_rows = [&] {
    std::vector<MyRow> kept;
    kept.reserve(rows);
    fetch_bound([&](const MYSQL_FIELD* fields, const std::vector<std::vector<char>>& buffers,
                    const std::vector<unsigned long>& lengths, const std::vector<my_bool>& nulls) {
      for (unsigned i = 0; i < 8; ++i) check(!nulls[i], "null cell");
      if (kept.empty()) {
        check(fields[0].type == MYSQL_TYPE_LONGLONG && fields[3].type == MYSQL_TYPE_DATETIME &&
                  fields[4].type == MYSQL_TYPE_TINY,
              "column types");
      }
      const auto text = [&](unsigned i) { return std::string_view(buffers[i].data(), lengths[i]); };
      MyRow& row = kept.emplace_back();
      std::memcpy(&row.id, buffers[0].data(), sizeof row.id);
      row.label = text(1);
      row.amount = text(2);
      MYSQL_TIME at;
      std::memcpy(&at, buffers[3].data(), sizeof at);
      row.at_us = my_datetime_us(at);
      row.flag = buffers[4][0] != 0;
      row.key = text(5);
      row.doc = nlohmann::ordered_json::parse(text(6));
      row.tags = text(7);
    });
    check(kept.size() == rows, "raw rows");
    return kept;
  };
  const auto raw = [&] { sink = sink + raw_rows().size(); };
  // Once, untimed: both read the same values.
  {
    check(mysql_stmt_execute(stmt) == 0, mysql_stmt_error(stmt));
    const auto decoded = mysql::fetch_rows(stmt);
    check(decoded && decoded->rows.size() == rows, "fetch_rows");
    const auto kept = raw_rows();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      check(same_values(kept[i], decoded->rows[i]), "the decoder and the raw loop read different values");
    }
  }
  // The floor: every cell's bytes touched, nothing read into a value.
  const auto bytes = [&] {
    std::size_t total = 0;
    fetch_bound([&](const MYSQL_FIELD*, const std::vector<std::vector<char>>& buffers,
                    const std::vector<unsigned long>& lengths, const std::vector<my_bool>& nulls) {
      for (std::size_t i = 0; i < buffers.size(); ++i) total += nulls[i] ? 0 : lengths[i] + buffers[i][0];
    });
    sink = sink + total;
  };
  const auto best = best_ns_per_row(ours, raw);
  report("mariadb", best.ours, best.raw);
  const auto floor = best_ns_per_row(ours, bytes);
  report("mariadb-bytes", floor.ours, floor.raw);
  mysql_stmt_close(stmt);
  mysql_close(conn);
  return 0;
}

// ── SQLite ──────────────────────────────────────────────────────────────────────────────────

const char* sq_select = "SELECT id, label, amount, at, flag, key, doc, tags FROM page ORDER BY id";

// One row of page as a client keeps it: the integer, the label, the NUMERIC as the integer or
// real it is stored as, the DATETIME text in microseconds, the flag, and the key, document and
// tags texts (texts where our decoder gives texts: a JSON column has no typed read).
struct SqRow {
  std::int64_t id = 0;
  std::string label;
  bool amount_is_int = false;
  std::int64_t amount_int = 0;
  double amount_real = 0;
  std::int64_t at_us = 0;
  bool flag = false;
  std::string key;
  std::string doc;
  std::string tags;
};

// "YYYY-MM-DD HH:MM:SS" (what datetime() writes) into microseconds since 1970.
bool sq_datetime_us(std::string_view s, std::int64_t& out) { return take_datetime(s, out) && s.empty(); }

// Whether our decoder's cells hold the raw loop's values.
bool same_values(const SqRow& raw, const std::vector<types::DbValue>& ours) {
  using V = types::DbValue;
  if (ours.size() != 8) return false;
  const auto* id = ours[0].get_if<V::Int>();
  const auto* label = ours[1].get_if<V::Text>();
  const auto* at = ours[3].get_if<V::Timestamp>();
  const auto* flag = ours[4].get_if<V::Bool>();
  const auto* key = ours[5].get_if<V::Text>();
  const auto* doc = ours[6].get_if<V::Text>();
  const auto* tags = ours[7].get_if<V::Text>();
  if (!id || !label || !at || !flag || !key || !doc || !tags) return false;
  const auto* amount_int = ours[2].get_if<V::Int>();
  const auto* amount_real = ours[2].get_if<V::Float>();
  const bool amount = raw.amount_is_int ? amount_int && amount_int->value == raw.amount_int
                                        : amount_real && amount_real->value == raw.amount_real;
  return amount && id->value == raw.id && label->value == raw.label && timestamp_us(at->value) == raw.at_us &&
         flag->value == raw.flag && key->value == raw.key && doc->value == raw.doc && tags->value == raw.tags;
}

int sqlite_bench(const char* file, bool setup) {
  sqlite3* db = nullptr;
  // Opened as the pool opens its connections: without the per-connection mutex.
  check(sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK,
        "open");
  if (setup) {
    check(sqlite3_exec(db,
                       "DROP TABLE IF EXISTS page;"
                       "CREATE TABLE page (id INTEGER PRIMARY KEY, label TEXT, amount NUMERIC, "
                       "at DATETIME, flag BOOLEAN, key TEXT, doc JSON, tags TEXT);"
                       "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 10000) "
                       "INSERT INTO page SELECT n, substr('label ' || n || printf('%.100c', 'x'), 1, 100), "
                       "n * 1.25, datetime(1704067200 + n, 'unixepoch'), n % 2 = 0, "
                       "lower(hex(randomblob(16))), json_object('n', n, 'name', 'row ' || n), "
                       "json_array(n, n + 1, n + 2) FROM g",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          sqlite3_errmsg(db));
    sqlite3_close(db);
    return 0;
  }
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sq_select, -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  const auto ours = [&] {
    sqlite3_reset(stmt);
    auto decoded = sqlite::step_rows(stmt);
    check(decoded && decoded->rows.size() == rows, "step_rows");
    sink = sink + decoded->rows.size();
  };
  const auto text = [&](int c) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
  };
  // Every cell into an owned value of the kind our decoder gives it, every row kept.
  const auto raw_rows = [&] {
    sqlite3_reset(stmt);
    std::vector<SqRow> kept;
    kept.reserve(rows);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      SqRow& row = kept.emplace_back();
      check(sqlite3_column_type(stmt, 0) == SQLITE_INTEGER, "id");
      row.id = sqlite3_column_int64(stmt, 0);
      row.label = text(1);
      row.amount_is_int = sqlite3_column_type(stmt, 2) == SQLITE_INTEGER;
      if (row.amount_is_int) {
        row.amount_int = sqlite3_column_int64(stmt, 2);
      } else {
        row.amount_real = sqlite3_column_double(stmt, 2);
      }
      check(sq_datetime_us(text(3), row.at_us), "at");
      row.flag = sqlite3_column_int64(stmt, 4) != 0;
      row.key = text(5);
      row.doc = text(6);
      row.tags = text(7);
    }
    check(kept.size() == rows, "raw rows");
    return kept;
  };
  const auto raw = [&] { sink = sink + raw_rows().size(); };
  // Once, untimed: both read the same values.
  {
    sqlite3_reset(stmt);
    const auto decoded = sqlite::step_rows(stmt);
    check(decoded && decoded->rows.size() == rows, "step_rows");
    const auto kept = raw_rows();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      check(same_values(kept[i], decoded->rows[i]), "the decoder and the raw loop read different values");
    }
  }
  // The floor: every cell's bytes touched, nothing read into a value.
  const auto bytes = [&] {
    sqlite3_reset(stmt);
    std::size_t total = 0;
    const int n = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: total += static_cast<std::size_t>(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: total += static_cast<std::size_t>(sqlite3_column_double(stmt, c)); break;
          case SQLITE_NULL: break;
          default:
            total += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) + *sqlite3_column_text(stmt, c);
        }
      }
    }
    sink = sink + total;
  };
  const auto best = best_ns_per_row(ours, raw);
  report("sqlite", best.ours, best.raw);
  const auto floor = best_ns_per_row(ours, bytes);
  report("sqlite-bytes", floor.ours, floor.raw);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: decode_bench [setup-]pg|mysql|sqlite ARGS\n");
    return 2;
  }
  std::string mode = argv[1];
  const bool setup = mode.starts_with("setup-");
  if (setup) mode = mode.substr(6);
  if (mode == "pg") return pg(argv[2], setup);
  if (mode == "sqlite") return sqlite_bench(argv[2], setup);
  if (mode == "mysql" && argc >= 7) return mysql_bench(argv + 2, setup);
  std::fprintf(stderr, "decode_bench: unknown mode\n");
  return 2;
}
