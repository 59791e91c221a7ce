"""`vellumdock --mcp` against @bytebase/dbhub and @modelcontextprotocol/server-postgres, driven by
the official SDK client (mcp_servers.mjs), with the SDK echo server, `node -e 0`, and warm psql and
sqlite3 sessions as floors; then SELECT 1 over HTTP against DBHub's HTTP mode (bound to
127.0.0.1) and the desktop's MCP server, in the same run. The desktop's server binds its fixed
port, so the HTTP part runs in a network namespace of its own (suite.in_private_network), where
the test PostgreSQL is still reached at its address; every other port is picked free. Each answer's
row count is checked.

  mcp_servers.py                  (run through bench/run)
  mcp_servers.py --http OUT.json  the HTTP part alone (what runs in the private network)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
env = suite.services()
modules = os.path.join(here, "node_modules")
node = shutil.which("node")
BIG = 10000
CALLS = 10 if suite.QUICK else 50
HTTP_PORT = 27420
scratch = tempfile.mkdtemp(prefix="vd-bench-mcp-")
dsn = (f"postgres://{env['VELLUMDOCK_TEST_PG_USER']}:{env['VELLUMDOCK_TEST_PG_PASSWORD']}@"
       f"{env['VELLUMDOCK_TEST_PG_HOST']}:{env['VELLUMDOCK_TEST_PG_PORT']}/{env['VELLUMDOCK_TEST_PG_DATABASE']}"
       "?sslmode=disable")


def bin_js(name):
    return os.path.realpath(os.path.join(modules, ".bin", name))


# Our data directory: the test PostgreSQL saved as "pg", its password stored with the record.
data = os.path.join(scratch, "data")
suite.save_postgres(data, env, "pg", "bench")
ours_env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "VELLUMDOCK_DATA_DIR": data}
node_env = {"PATH": "/usr/bin:/bin", "HOME": scratch}
loopback = os.path.join(here, "loopback.cjs")
ours_tool = {"tool": "execute_query", "sqlArg": "sql", "extra": {"connection_id": "pg", "limit": BIG},
             "connect": {"tool": "connect", "arguments": {"connection_id": "pg"}}}
servers = [
    {"name": "vellumdock", "command": suite.binary("vellumdock"), "args": ["--mcp"], "env": ours_env, **ours_tool},
    {"name": "dbhub", "command": node, "args": ["--require", loopback, bin_js("dbhub"), "--transport", "stdio", "--dsn", dsn],
     "env": node_env, "tool": "execute_sql", "sqlArg": "sql"},
    {"name": "server-postgres", "command": node, "args": [bin_js("mcp-server-postgres"), dsn], "env": node_env,
     "tool": "query", "sqlArg": "sql"},
    {"name": "echo", "command": node, "args": [os.path.join(here, "echo_server.mjs")], "env": node_env,
     "tool": "query", "sqlArg": "sql"},
]
dbhub_port = suite.free_port()
http = [{"name": "dbhub-http", "command": node,
         "args": ["--require", loopback, bin_js("dbhub"), "--transport", "http", "--port", str(dbhub_port), "--dsn", dsn],
         "env": node_env, "url": f"http://127.0.0.1:{dbhub_port}/mcp", "tool": "execute_sql", "sqlArg": "sql"}]


def run_client(stdio, over_http):
    config = {"turns": suite.TURNS, "select1Calls": CALLS, "bigLimit": BIG, "servers": stdio, "http": over_http}
    config_path = os.path.join(scratch, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    done = subprocess.run([node, os.path.join(here, "mcp_servers.mjs"), config_path], stdout=subprocess.PIPE,
                          env={"PATH": "/usr/bin:/bin", "HOME": scratch, "NODE_PATH": modules}, check=True)
    return json.loads(done.stdout)


if sys.argv[1:2] == ["--http"]:
    # The desktop's HTTP server, started through the interface command the desktop uses.
    desktop = suite.LineProcess([suite.binary("vellumdock-invoke")], {**ours_env})
    desktop.write((json.dumps({"cmd": "start_mcp_server", "args": {}}) + "\n").encode())
    started = json.loads(desktop.readline())
    if "ok" in started:
        http.append({"name": "vellumdock-http", "url": f"http://127.0.0.1:{HTTP_PORT}/mcp", **ours_tool})
    got = run_client([], http)
    if "ok" not in started:
        got["vellumdock-http"] = {"missing": f"start_mcp_server answers {json.dumps(started['err'])[:120]}"}
    desktop.close()
    with open(sys.argv[2], "w") as f:
        json.dump(got, f)
    shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0)

got = run_client(servers, [])
http_note = None
if suite.private_network_works():
    http_out = os.path.join(scratch, "http.json")
    suite.in_private_network(["/usr/bin/python3", os.path.abspath(__file__), "--http", http_out],
                             [int(env["VELLUMDOCK_TEST_PG_PORT"])], env=os.environ)
    with open(http_out) as f:
        inner = json.load(f)
    got.update({name: inner[name] for name in ("dbhub-http", "vellumdock-http") if name in inner})
else:
    http_note = f"no private network namespace here (unshare -n), so port {HTTP_PORT} is left alone"
    got["dbhub-http"] = {"select1": []}

# What each server answered must be the rows asked for.
expected = {"select1Rows": 1, "limit100Rows": 100, "limitBigRows": BIG}
for name, out in got.items():
    if not isinstance(out, dict) or out.get("missing"):
        continue
    for key, rows in expected.items():
        if key in out and out[key] != rows:
            raise suite.BenchError(f"{name} answered {out[key]} rows where {rows} were asked for ({key})")


class Sqlite3(suite.LineProcess):
    """One sqlite3 shell on a file, statements piped in, each answered up to a printed mark."""

    def __init__(self, file):
        super().__init__(["sqlite3", "-readonly", file], suite.clean_env())

    def timed(self, sql):
        started = time.perf_counter()
        self.write(sql.encode() + b";\n.print " + suite.Psql.MARK + b"\n")
        while self.readline() != suite.Psql.MARK:
            pass
        return time.perf_counter() - started


big_sql = f"SELECT * FROM bench_mcp ORDER BY id LIMIT {BIG}"
with suite.Psql(env) as pg, Sqlite3(os.path.join(env["SQLITE_DIR"], "bench.db")) as lite:
    pg.run("SELECT 1")
    floors = suite.turns({
        "psql 1": lambda: suite.median([pg.timed("SELECT 1")[0] for _ in range(CALLS)]) * 1e3,
        "psql big": lambda: pg.timed(big_sql)[0] * 1e3,
        "sqlite3 1": lambda: suite.median([lite.timed("SELECT 1") for _ in range(CALLS)]) * 1e3,
        "sqlite3 big": lambda: lite.timed(big_sql) * 1e3,
    })

ours = got["vellumdock"]
method = (f"official SDK client over stdio, one session of each server per turn, servers in turn, {suite.TURNS} turns, "
          f"medians; SELECT 1 is the median of {CALLS} calls in a session")
SECTION = "MCP over stdio (PostgreSQL)"
measures = [
    ("start", "spawn to initialize answer", 20, "ms", "start the MCP mode without loading what its first answers do not need"),
    ("list", "tools/list", None, "ms", ""),
    ("select1", "SELECT 1", 0.8, "ms", "cut the per-call work between the JSON-RPC line and the driver"),
    ("limit100", "LIMIT 100 of bench_mcp", None, "ms", ""),
    ("limitBig", f"LIMIT {BIG:,} of bench_mcp", 40, "ms",
     "write the rows' JSON straight from the driver's buffers"),
    ("syntax", "a syntax error", None, "ms", ""),
    ("idle", "idle RSS", 30, "MB", "load less at start of the MCP mode"),
    ("peak", "peak RSS", 30, "MB", "hold fewer copies of a large result"),
    ("exit", "exit after stdin closes", 50, "ms", "end the process as soon as its input ends"),
]
query_measures = {"select1", "limit100", "limitBig", "syntax"}
for key, label, limit, unit, remedy in measures:
    mine = suite.median(ours[key]) if ours[key] else None
    note = ""
    if mine is None and ours.get("missing") and key in query_measures:
        note = f"not built: {ours['missing']} in vellumdock --mcp"
    for peer in ("dbhub", "server-postgres"):
        theirs = suite.median(got[peer][key]) if got[peer][key] else None
        peer_label = {"dbhub": "@bytebase/dbhub", "server-postgres": "@modelcontextprotocol/server-postgres"}[peer]
        if key == "exit" and got[peer].get("killed"):
            peer_label += " (did not exit; killed after 2 s)"
        suite.row(SECTION, label, mine, peer_label, theirs, unit=unit,
                  target_text=None if limit is None else f"<= {limit} {unit}",
                  met=None if limit is None or mine is None else mine <= limit, method=method, remedy=remedy, note=note)
echo = got["echo"]
for key, label in (("start", "spawn to initialize answer"), ("select1", "SELECT 1"), ("limitBig", f"LIMIT {BIG:,}")):
    mine = suite.median(ours[key]) if ours[key] else None
    suite.row(SECTION, label + ", against the client's floor", mine, "SDK echo server (canned answers)",
              suite.median(echo[key]), method=method,
              note="" if mine is not None else f"not built: {ours.get('missing', '')} in vellumdock --mcp")
mine = suite.median(ours["start"])
suite.row(SECTION, "spawn to initialize answer, against node's start", mine, "node -e 0 (spawn to exit)",
          got["nodeStart"], method=method)
for key, label, floor in (("select1", "SELECT 1", "1"), ("limitBig", f"LIMIT {BIG:,}", "big")):
    mine = suite.median(ours[key]) if ours[key] else None
    for shell in ("psql", "sqlite3"):
        suite.row(SECTION, f"{label}, against the warm per-query floor", mine, f"{shell} warm (piped, open)",
                  floors[f"{shell} {floor}"], method=method + f"; {shell} runs the same statement in one open session "
                  + ("(sqlite3 on the same rows in bench.db)" if shell == "sqlite3" else ""),
                  note="" if mine is not None else f"not built: {ours.get('missing', '')} in vellumdock --mcp")
http_method = (f"official SDK client over streamable HTTP (POST /mcp), one server per turn, median of {CALLS} calls; "
               "DBHub bound to 127.0.0.1; both in a network namespace of their own, the test PostgreSQL reached "
               "through a socat pair on a Unix socket")
dbhub_http = suite.median(got["dbhub-http"]["select1"]) if got["dbhub-http"]["select1"] else None
if got.get("vellumdock-http", {}).get("select1"):
    suite.row("MCP over HTTP (PostgreSQL)", "SELECT 1", suite.median(got["vellumdock-http"]["select1"]),
              "@bytebase/dbhub --transport http", dbhub_http, target_text="<= 1.5 ms",
              met=suite.median(got["vellumdock-http"]["select1"]) <= 1.5, method=http_method,
              remedy="answer a POST without the per-request set-up")
else:
    why = got.get("vellumdock-http", {}).get("missing") or http_note
    suite.not_built("MCP over HTTP (PostgreSQL)", "SELECT 1", "@bytebase/dbhub --transport http", dbhub_http,
                    f"the desktop's MCP HTTP server ({why})", target_text="<= 1.5 ms", method=http_method)
shutil.rmtree(scratch, ignore_errors=True)
