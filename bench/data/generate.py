"""Loads the benchmark data, the same on every run: a `bench` table (int8 key, 100-character text,
numeric(12,2), timestamptz, bool, uuid, jsonb / JSON text, int4[] where the engine has arrays)
with an index on the timestamp, a `bench_mcp` table (id, name, amount, created, flag, payload) and
a catalogue of tables with foreign keys between them, in PostgreSQL (schema bench_catalogue),
MariaDB (database bench_catalogue) and a SQLite folder (bench.db, catalogue.db).

  generate.py ENV_FILE SQLITE_DIR [--quick]

Every value is a function of the row number, so two runs load the same rows. A `bench_meta` table
holds the sizes loaded; a run with the same sizes leaves the data as it is."""
import os
import subprocess
import sys

env_file, sqlite_dir = sys.argv[1], sys.argv[2]
quick = "--quick" in sys.argv[3:]
ROWS = 20_000 if quick else 1_000_000
MCP_ROWS = 10_000 if quick else 100_000
TABLES = 50 if quick else 2_000
STAMP = f"rows={ROWS} mcp={MCP_ROWS} tables={TABLES} v1"


def read_env(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if value.startswith("'") and value.endswith("'"):
                value = value[1:-1]
            out[key] = value
    return out


env = read_env(env_file)


def psql(sql, capture=False):
    argv = ["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", env["VELLUMDOCK_TEST_PG_HOST"],
            "-p", env["VELLUMDOCK_TEST_PG_PORT"], "-U", env["VELLUMDOCK_TEST_PG_USER"], "-d", env["VELLUMDOCK_TEST_PG_DATABASE"]]
    extra = {"PGPASSWORD": env["VELLUMDOCK_TEST_PG_PASSWORD"], "PGOPTIONS": "-c client_min_messages=warning"}
    return run(argv, sql, extra, capture)


def mariadb(sql, capture=False):
    argv = ["mariadb", "-N", "-B", "-h", env["VELLUMDOCK_TEST_MYSQL_HOST"], "-P", env["VELLUMDOCK_TEST_MYSQL_PORT"],
            "-u", env["VELLUMDOCK_TEST_MYSQL_USER"], env["VELLUMDOCK_TEST_MYSQL_DATABASE"]]
    return run(argv, sql, {"MYSQL_PWD": env["VELLUMDOCK_TEST_MYSQL_PASSWORD"]}, capture)


def sqlite(file, sql, capture=False):
    return run(["sqlite3", "-bail", os.path.join(sqlite_dir, file)], sql, {}, capture)


def run(argv, sql, extra_env, capture):
    done = subprocess.run(argv, input=sql.encode(), stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                          env={**os.environ, **extra_env}, check=True)
    return done.stdout.decode().strip() if capture else None


def catalogue(create, quote_schema):
    """The catalogue's tables: each has a key, two texts, a time and a reference to its parent in a
    binary tree (t0000 is the root); every tenth also references its neighbour."""
    out = []
    for i in range(TABLES):
        cols = ["id int PRIMARY KEY", "name varchar(100) NOT NULL", "note text", "created " + create["time"]]
        refs = []
        if i > 0:
            cols.append("parent_id int")
            refs.append(f"FOREIGN KEY (parent_id) REFERENCES {quote_schema}t{(i - 1) // 2:04d} (id)")
        if i % 10 == 9:
            cols.append("sibling_id int")
            refs.append(f"FOREIGN KEY (sibling_id) REFERENCES {quote_schema}t{i - 1:04d} (id)")
        out.append(f"CREATE TABLE {quote_schema}t{i:04d} ({', '.join(cols + refs)});")
        if i > 0:
            out.append(f"CREATE INDEX t{i:04d}_parent ON {quote_schema}t{i:04d} (parent_id);")
    return "\n".join(out) + "\n"


def load_postgres():
    if table_exists_pg() and psql("SELECT stamp FROM bench_meta", capture=True) == STAMP:
        return
    # Dropped in batches: one statement over thousands of tables outgrows the server's lock table.
    old = psql("SELECT tablename FROM pg_tables WHERE schemaname = 'bench_catalogue' ORDER BY tablename DESC",
               capture=True).split()
    for i in range(0, len(old), 200):
        psql("DROP TABLE " + ", ".join(f"bench_catalogue.{t}" for t in old[i:i + 200]) + " CASCADE;")
    psql(f"""
DROP TABLE IF EXISTS bench, bench_mcp, bench_meta;
DROP SCHEMA IF EXISTS bench_catalogue CASCADE;
CREATE TABLE bench (id int8 PRIMARY KEY, label text NOT NULL, amount numeric(12,2) NOT NULL,
  created timestamptz NOT NULL, flag bool NOT NULL, uid uuid NOT NULL, doc jsonb NOT NULL, tags int4[] NOT NULL);
INSERT INTO bench SELECT g, rpad('label ' || g || ' ', 100, md5(g::text)), (g % 1000000) / 100.0,
  timestamptz '2024-01-01 00:00:00+00' + (g * 37 % {ROWS}) * interval '1 second', g % 3 = 0,
  md5('u' || g)::uuid, jsonb_build_object('n', g, 'k', 'key' || (g % 97), 'ok', g % 2 = 0),
  ARRAY[g % 10, g % 100, g % 1000]::int4[]
  FROM generate_series(1, {ROWS}) g;
CREATE INDEX bench_created ON bench (created);
CREATE TABLE bench_mcp (id int PRIMARY KEY, name text, amount numeric(12,2), created timestamptz, flag bool, payload jsonb);
INSERT INTO bench_mcp SELECT g, 'name ' || g, (g % 100000) / 100.0,
  timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute', g % 2 = 0,
  jsonb_build_object('n', g, 'tag', 't' || (g % 13))
  FROM generate_series(1, {MCP_ROWS}) g;
CREATE SCHEMA bench_catalogue;
""")
    psql("BEGIN;\n" + catalogue({"time": "timestamptz"}, "bench_catalogue.") + "COMMIT;\n")
    psql(f"VACUUM ANALYZE bench; VACUUM ANALYZE bench_mcp; ANALYZE;\n"
         f"CREATE TABLE bench_meta (stamp text); INSERT INTO bench_meta VALUES ('{STAMP}');")


def table_exists_pg():
    return psql("SELECT to_regclass('public.bench_meta') IS NOT NULL", capture=True) == "t"


def load_mariadb():
    exists = mariadb("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                     "AND table_name = 'bench_meta'", capture=True) == "1"
    if exists and mariadb("SELECT stamp FROM bench_meta", capture=True) == STAMP:
        return
    mariadb(f"""
DROP TABLE IF EXISTS bench, bench_mcp, bench_meta;
DROP DATABASE IF EXISTS bench_catalogue;
CREATE TABLE bench (id bigint PRIMARY KEY, label varchar(100) NOT NULL, amount decimal(12,2) NOT NULL,
  created timestamp(6) NOT NULL, flag bool NOT NULL, uid uuid NOT NULL, doc json NOT NULL) ENGINE=InnoDB;
SET time_zone = '+00:00';
INSERT INTO bench SELECT seq, rpad(concat('label ', seq, ' '), 100, md5(seq)), (seq % 1000000) / 100.0,
  timestamp '2024-01-01 00:00:00' + interval (seq * 37 % {ROWS}) second, seq % 3 = 0,
  cast(concat(substr(md5(concat('u', seq)), 1, 8), '-', substr(md5(concat('u', seq)), 9, 4), '-4',
    substr(md5(concat('u', seq)), 14, 3), '-8', substr(md5(concat('u', seq)), 18, 3), '-',
    substr(md5(concat('u', seq)), 21, 12)) AS uuid),
  json_object('n', seq, 'k', concat('key', seq % 97), 'ok', seq % 2 = 0)
  FROM seq_1_to_{ROWS};
CREATE INDEX bench_created ON bench (created);
CREATE TABLE bench_mcp (id int PRIMARY KEY, name text, amount decimal(12,2), created timestamp(6) NULL, flag bool, payload json) ENGINE=InnoDB;
INSERT INTO bench_mcp SELECT seq, concat('name ', seq), (seq % 100000) / 100.0,
  timestamp '2024-01-01 00:00:00' + interval seq minute, seq % 2 = 0, json_object('n', seq, 'tag', concat('t', seq % 13))
  FROM seq_1_to_{MCP_ROWS};
CREATE DATABASE bench_catalogue;
""")
    mariadb("SET foreign_key_checks = 0;\n" + catalogue({"time": "timestamp(6) NULL"}, "bench_catalogue."))
    mariadb(f"ANALYZE TABLE bench, bench_mcp; CREATE TABLE bench_meta (stamp text); INSERT INTO bench_meta VALUES ('{STAMP}');")


def load_sqlite():
    os.makedirs(sqlite_dir, exist_ok=True)
    meta = os.path.join(sqlite_dir, "stamp")
    if os.path.exists(meta) and open(meta).read() == STAMP:
        return
    for name in ("bench.db", "catalogue.db"):
        if os.path.exists(os.path.join(sqlite_dir, name)):
            os.remove(os.path.join(sqlite_dir, name))
    # SQLite has no md5: the text and the uuid come from a multiplicative hash of the row number.
    sqlite("bench.db", f"""
PRAGMA journal_mode = WAL;
CREATE TABLE bench (id INTEGER PRIMARY KEY, label TEXT NOT NULL, amount NUMERIC(12,2) NOT NULL,
  created TEXT NOT NULL, flag BOOLEAN NOT NULL, uid TEXT NOT NULL, doc TEXT NOT NULL);
WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {ROWS})
INSERT INTO bench SELECT n, substr('label ' || n || ' ' || printf('%016x%016x%016x%016x%016x%016x%016x', n * 2654435761, n * 40503, n * 2246822519, n * 3266489917, n * 668265263, n * 374761393, n * 2654435769), 1, 100),
  round((n % 1000000) / 100.0, 2), strftime('%Y-%m-%dT%H:%M:%fZ', 1704067200 + (n * 37 % {ROWS}), 'unixepoch'), n % 3 = 0,
  printf('%08x-%04x-%04x-%04x-%012x', (n * 2654435761) % 4294967296, n % 65536, (n * 40503) % 65536, (n * 7) % 65536, n * 2246822519 % 281474976710656),
  json_object('n', n, 'k', 'key' || (n % 97), 'ok', json(CASE WHEN n % 2 = 0 THEN 'true' ELSE 'false' END))
  FROM g;
CREATE INDEX bench_created ON bench (created);
CREATE TABLE bench_mcp (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC(12,2), created TEXT, flag BOOLEAN, payload TEXT);
WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {MCP_ROWS})
INSERT INTO bench_mcp SELECT n, 'name ' || n, round((n % 100000) / 100.0, 2),
  strftime('%Y-%m-%dT%H:%M:%fZ', 1704067200 + n * 60, 'unixepoch'), n % 2 = 0, json_object('n', n, 'tag', 't' || (n % 13))
  FROM g;
ANALYZE;
""")
    sqlite("catalogue.db", "BEGIN;\n" + catalogue({"time": "TEXT"}, "") + "COMMIT;\n")
    with open(meta, "w") as f:
        f.write(STAMP)


load_postgres()
load_mariadb()
load_sqlite()
print(f"benchmark data: {STAMP}")
