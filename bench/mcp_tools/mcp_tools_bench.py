"""Per-query time of get_records and of execute_query on a read connection, 10,000 rows of ten
columns (one a 5,000-character text), through one `vellumdock --mcp` with the connection open,
against the engine's own client on an open connection with the same statement piped in; and the
server's peak resident set against the size of one answer."""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

binary, env_file = sys.argv[1], sys.argv[2]
settings = {}
for line in open(env_file):
    if "=" in line:
        k, v = line.strip().split("=", 1)
        settings[k] = shlex.split(v)[0] if v else ""
ROUNDS = 7
DB = f"vd_bench_mcp_{os.getpid()}"
work = tempfile.mkdtemp()
body = "repeat('x', 5000)"
columns = "id INT PRIMARY KEY, " + ", ".join(f"c{i} INT" for i in range(1, 9)) + ", body TEXT"


def sh(argv, data=None, env=None):
    return subprocess.run(argv, input=data, capture_output=True, text=True, check=True, env=env).stdout


class Peer:
    """A client process kept open; each statement is followed by a marker it echoes."""

    def __init__(self, argv, marker_sql, env=None):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, bufsize=1 << 20)
        self.marker_sql = marker_sql

    def query(self, sql):
        self.p.stdin.write((sql + ";\n" + self.marker_sql + "\n").encode())
        self.p.stdin.flush()
        rows = 0
        while True:
            line = self.p.stdout.readline()
            if not line or line.strip() == b"__END__":
                return rows
            rows += 1

    def close(self):
        self.p.stdin.close()
        self.p.wait()


class Server:
    def __init__(self, record):
        data = tempfile.mkdtemp(dir=work)
        with open(os.path.join(data, "connections.json"), "w") as f:
            json.dump({"version": 3, "connections": [record]}, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "VELLUMDOCK_DATA_DIR": data}
        self.p = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, bufsize=1 << 20)
        self.next = 0
        answer = self.call("connect", {"connection_id": "b"})
        assert "isError" not in answer["result"], answer

    def call_raw(self, tool, arguments):
        self.next += 1
        request = {"jsonrpc": "2.0", "id": self.next, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        self.p.stdin.write((json.dumps(request) + "\n").encode())
        self.p.stdin.flush()
        return self.p.stdout.readline()

    def call(self, tool, arguments):
        return json.loads(self.call_raw(tool, arguments))

    def peak_kb(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def timed(fn):
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def compare(engine, server, peer, table, select):
    page_args = {"connection_id": "b", "table": table, "limit": 10000}
    query_args = {"connection_id": "b", "sql": select, "limit": 10000}
    sizes = {}

    def page():
        sizes["page"] = len(server.call_raw("get_records", page_args))

    def query():
        sizes["query"] = len(server.call_raw("execute_query", query_args))

    def client():
        assert peer.query(select + " LIMIT 10000") >= 10000

    ours_page, ours_query, theirs = timed(page), timed(query), timed(client)
    peak = server.peak_kb() * 1024
    for name, ours in (("get_records", ours_page), ("execute_query", ours_query)):
        ratio = ours / theirs
        print(f"{engine:9} {name:14} {ours * 1000:8.1f} ms  client {theirs * 1000:8.1f} ms  {ratio:5.2f}x "
              f"[{'ok' if ratio <= 2 else 'SLOWER'}]")
    answer = max(sizes.values())
    print(f"{engine:9} peak RSS {peak / 1e6:7.1f} MB  answer {answer / 1e6:6.1f} MB  {peak / answer:5.2f}x "
          f"[{'ok' if peak < 4 * answer else 'OVER'}]")


select = "SELECT id, c1, c2, c3, c4, c5, c6, c7, c8, body FROM bench_rows"
fill = "INSERT INTO bench_rows SELECT g, g, g, g, g, g, g, g, g, {body} FROM {rows}"

# PostgreSQL
pg_env = dict(os.environ, PGPASSWORD=settings["VELLUMDOCK_TEST_PG_PASSWORD"])
pg_base = ["psql", "-h", settings["VELLUMDOCK_TEST_PG_HOST"], "-p", settings["VELLUMDOCK_TEST_PG_PORT"], "-U",
           settings["VELLUMDOCK_TEST_PG_USER"], "-X", "-At", "-q"]
sh(pg_base + ["-d", settings["VELLUMDOCK_TEST_PG_DATABASE"], "-c", f"DROP DATABASE IF EXISTS {DB}"], env=pg_env)
sh(pg_base + ["-d", settings["VELLUMDOCK_TEST_PG_DATABASE"], "-c", f"CREATE DATABASE {DB}"], env=pg_env)
try:
    sh(pg_base + ["-d", DB, "-c", f"CREATE TABLE bench_rows ({columns})", "-c",
                  fill.format(body=body, rows="generate_series(1, 10000) g"), "-c", "ANALYZE bench_rows"], env=pg_env)
    server = Server({"id": "b", "name": "b", "host": settings["VELLUMDOCK_TEST_PG_HOST"],
                     "port": int(settings["VELLUMDOCK_TEST_PG_PORT"]), "database": DB,
                     "user": settings["VELLUMDOCK_TEST_PG_USER"], "sslMode": None, "driver": "postgres",
                     "password": settings["VELLUMDOCK_TEST_PG_PASSWORD"], "passwordStorage": {"kind": "plaintext"},
                     "mcpAccess": "read"})
    peer = Peer(["stdbuf", "-oL"] + pg_base + ["-d", DB], "\\echo __END__", env=pg_env)
    compare("postgres", server, peer, "bench_rows", select)
    peer.close()
    server.close()
finally:
    sh(pg_base + ["-d", settings["VELLUMDOCK_TEST_PG_DATABASE"], "-c", f"DROP DATABASE IF EXISTS {DB} WITH (FORCE)"],
       env=pg_env)

# MariaDB
my_base = ["mariadb", "-h", settings["VELLUMDOCK_TEST_MYSQL_HOST"], "-P", settings["VELLUMDOCK_TEST_MYSQL_PORT"],
           "-u", settings["VELLUMDOCK_TEST_MYSQL_USER"], f"-p{settings['VELLUMDOCK_TEST_MYSQL_PASSWORD']}", "-B", "-N"]
sh(my_base + ["-e", f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}"])
try:
    sh(my_base + [DB, "-e", f"CREATE TABLE bench_rows ({columns}); INSERT INTO bench_rows SELECT seq, seq, seq, seq, "
                  "seq, seq, seq, seq, seq, REPEAT('x', 5000) FROM seq_1_to_10000"])
    server = Server({"id": "b", "name": "b", "host": settings["VELLUMDOCK_TEST_MYSQL_HOST"],
                     "port": int(settings["VELLUMDOCK_TEST_MYSQL_PORT"]), "database": DB,
                     "user": settings["VELLUMDOCK_TEST_MYSQL_USER"], "sslMode": None, "driver": "mysql",
                     "password": settings["VELLUMDOCK_TEST_MYSQL_PASSWORD"], "passwordStorage": {"kind": "plaintext"},
                     "mcpAccess": "read"})
    peer = Peer(my_base + ["--unbuffered", DB], "SELECT '__END__';")
    compare("mariadb", server, peer, "bench_rows", select)
    peer.close()
    server.close()
finally:
    sh(my_base + ["-e", f"DROP DATABASE IF EXISTS {DB}"])

# SQLite
path = os.path.join(work, "bench.db")
sh(["sqlite3", path], data=f"CREATE TABLE bench_rows ({columns});\n" +
   "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < 10000) " +
   "INSERT INTO bench_rows SELECT g, g, g, g, g, g, g, g, g, replace(hex(zeroblob(2500)), '0', 'x') FROM n;\n")
server = Server({"id": "b", "name": "b", "host": "", "port": 0, "database": "", "user": "", "sslMode": None,
                 "driver": "sqlite", "filePath": path, "passwordStorage": {"kind": "not_required"},
                 "mcpAccess": "read"})
peer = Peer(["stdbuf", "-oL", "sqlite3", "-list", path], ".print __END__")
compare("sqlite", server, peer, "bench_rows", select)
peer.close()
server.close()
