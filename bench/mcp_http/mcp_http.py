"""execute_query "SELECT 1" over HTTP on a read connection (wrk, 16 connections) against pgbench at
the same concurrency, turn about in one run: pgbench running our read's four statements per
transaction (the target's peer), and pgbench -S (its select-only transaction, on its own tables
in a database of its own; shown beside, no target); our requests per second and p99 against
pgbench's transactions per second and latency average.

  mcp_http.py SERVER_BINARY       (run through bench/run; the test services' env file is read)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
server_bin = sys.argv[1]
env = suite.services()
SECONDS = 2 if suite.QUICK else 10
CONNECTIONS = 16
PG_CLIENTS = CONNECTIONS
PGBENCH_DB = "vd_bench_pgbench"
SECTION = "MCP over HTTP (PostgreSQL)"


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def tool_call(name, arguments):
    return {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def ms_of(text):
    """wrk's latency figure ("812.00us", "1.52ms", "2.01s") in milliseconds."""
    for unit, factor in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * factor
    raise suite.BenchError(f"wrk latency without a unit: {text}")


def run_wrk(url):
    done = subprocess.run(["wrk", "-t", "4", "-c", str(CONNECTIONS), "-d", f"{SECONDS}s", "--latency",
                           "-s", os.path.join(here, "post.lua"), url],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=suite.clean_env())
    out = done.stdout
    if done.returncode != 0:
        raise suite.BenchError(f"wrk exited {done.returncode}: {out[-500:]}")
    # a refused or failed request would make the rate mean nothing
    for marker in ("Non-2xx", "Socket errors"):
        if marker in out:
            raise suite.BenchError(f"wrk saw failed requests: {out[-800:]}")
    tps = p99 = missing = None
    for line in out.splitlines():
        words = line.split()
        if line.startswith("answers without their row: "):
            missing = int(words[-1])
        elif words[:1] == ["Requests/sec:"]:
            tps = float(words[1])
        elif words[:1] == ["99%"]:
            p99 = ms_of(words[1])
    if tps is None or p99 is None:
        raise suite.BenchError(f"wrk printed no rate or no p99: {out[-800:]}")
    # every answer counted must hold the row it was asked for
    if missing is None or missing > 0:
        raise suite.BenchError(f"wrk saw answers without their row: {out[-800:]}")
    return tps, p99


def pgbench_argv(*args, database=None):
    return ["pgbench", *args, "-h", env["VELLUMDOCK_TEST_PG_HOST"], "-p", env["VELLUMDOCK_TEST_PG_PORT"],
            "-U", env["VELLUMDOCK_TEST_PG_USER"], database or env["VELLUMDOCK_TEST_PG_DATABASE"]]


def psql_value(sql, database=None):
    argv = suite.psql_argv(env, "-At", "-c", sql) + (["-d", database] if database else [])
    return subprocess.run(argv, stdout=subprocess.PIPE, text=True, env=suite.psql_env(env), check=True).stdout.strip()


def pgbench_tables():
    """pgbench's own tables (scale 1) in a database of their own, made once."""
    if psql_value(f"SELECT count(*) FROM pg_database WHERE datname = '{PGBENCH_DB}'") != "1":
        psql_value(f"CREATE DATABASE {PGBENCH_DB}")
    if psql_value("SELECT count(*) FROM pg_tables WHERE tablename = 'pgbench_accounts'", PGBENCH_DB) != "1":
        subprocess.run(pgbench_argv("-i", "-q", "-s", "1", database=PGBENCH_DB), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=suite.psql_env(env), check=True)


def run_pgbench(*script, database=None):
    """pgbench's transactions per second and its latency average in milliseconds (its
    per-transaction log is no use for a p99: it reads its clock lazily, so most entries say 0)."""
    done = subprocess.run(pgbench_argv("-n", "-c", str(PG_CLIENTS), "-j", "4", "-T", str(SECONDS), *script,
                                       database=database),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=suite.psql_env(env))
    if done.returncode != 0:
        raise suite.BenchError(f"pgbench exited {done.returncode}: {done.stdout[-500:]}")
    tps = latency = None
    for line in done.stdout.splitlines():
        if line.startswith("tps = "):
            tps = float(line.split()[2])
        elif line.startswith("latency average = "):
            latency = float(line.split()[3])
    if tps is None or latency is None:
        raise suite.BenchError(f"pgbench printed no tps or no latency: {done.stdout[-500:]}")
    return tps, latency


pgbench_tables()
work = tempfile.mkdtemp(prefix="vd-bench-mcp-http-")
data = os.path.join(work, "data")
# The read connection opens the peer's own small database: connecting starts the reading of the
# whole catalogue in the background, which on the suite's database of thousands of tables would
# run through the first turns and measure that instead.
suite.save_postgres(data, env, "bench", "Bench", mcpAccess="read", database=PGBENCH_DB)
port = suite.free_port()
url = f"http://127.0.0.1:{port}/mcp"
server = subprocess.Popen([server_bin, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=open(os.path.join(work, "server.err"), "wb"),
                          env={**suite.clean_env(), "VELLUMDOCK_DATA_DIR": data})
try:
    line = server.stdout.readline()
    if not line.startswith(b"listening"):
        raise suite.BenchError(f"the server did not start: {open(os.path.join(work, 'server.err')).read()[-500:]}")
    opened = post(url, tool_call("connect", {"connection_id": "bench"}))
    if "result" not in opened or opened["result"].get("isError"):
        raise suite.BenchError(f"connect failed: {json.dumps(opened)[:500]}")
    probe = post(url, tool_call("execute_query", {"connection_id": "bench", "sql": "SELECT 1"}))
    if "result" not in probe or probe["result"].get("isError"):
        raise suite.BenchError(f"execute_query fails: {json.dumps(probe)[:500]}")

    got = {"ours tps": [], "ours p99": [], "pg tps": [], "pg latency": [], "ro tps": [], "ro latency": []}
    for _ in range(suite.TURNS):
        tps, p99 = run_wrk(url)
        got["ours tps"].append(tps)
        got["ours p99"].append(p99)
        tps, latency = run_pgbench("-S", database=PGBENCH_DB)
        got["pg tps"].append(tps)
        got["pg latency"].append(latency)
        ro_tps, ro_latency = run_pgbench("-f", os.path.join(here, "select1.sql"))
        got["ro tps"].append(ro_tps)
        got["ro latency"].append(ro_latency)
        print(f"turn: vellumdock {got['ours tps'][-1]:.0f} requests/s (p99 {got['ours p99'][-1]:.2f} ms), "
              f"pgbench -S {tps:.0f} tps (latency average {latency:.3f} ms), pgbench read-only SELECT 1 "
              f"{ro_tps:.0f} tps", flush=True)
finally:
    server.stdin.close()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    shutil.rmtree(work, ignore_errors=True)

fig = {k: suite.median(v) for k, v in got.items()}
method = (f"wrk -t 4 -c {CONNECTIONS} -d {SECONDS}s POSTing tools/call execute_query SELECT 1 on a read connection "
          f"to the MCP HTTP server (bench/mcp_http driver, one connection manager, a pool of 5) against pgbench -n -c "
          f"{PG_CLIENTS} -j 4 -T {SECONDS} running the four statements of our read: BEGIN; SET TRANSACTION READ ONLY; "
          f"SELECT 1; ROLLBACK; {suite.TURNS} turns taken in turn, medians")
select_only = (f"the same wrk run against pgbench -n -S -c {PG_CLIENTS} -j 4 -T {SECONDS}: its select-only transaction, "
               "one plain SELECT on its scale-1 tables outside a read-only transaction, so less work than our read; "
               "no target; pgbench prints no percentiles, so its latency average stands beside our p99")
ratio = fig["ours tps"] / fig["ro tps"]
suite.row(SECTION, f"execute_query SELECT 1, {CONNECTIONS} connections: requests per second", fig["ours tps"],
          f"pgbench -c {PG_CLIENTS}, BEGIN READ ONLY; SELECT 1; ROLLBACK (transactions per second)", fig["ro tps"],
          unit="/s", target_text=">= 0.67x", met=ratio >= 2 / 3, method=method,
          remedy="less CPU per request: the two workers run at 100%, 60 to 70 us of CPU a request, a "
                 "third of it in the kernel (the HTTP and PostgreSQL sockets); four workers served half as much again "
                 "(0.49x) but doubled a lone request's time; the read alone is 2.2 times a plain SELECT 1")
suite.row(SECTION, f"execute_query SELECT 1, {CONNECTIONS} connections: requests per second", fig["ours tps"],
          f"pgbench -S -c {PG_CLIENTS} (transactions per second)", fig["pg tps"], unit="/s", method=select_only)
suite.row(SECTION, f"execute_query SELECT 1, {CONNECTIONS} connections: p99 latency", fig["ours p99"],
          f"pgbench -S -c {PG_CLIENTS} latency average", fig["pg latency"], unit="ms", target_text="< 20 ms",
          met=fig["ours p99"] < 20, method=select_only,
          remedy="find what holds a request back under load (queueing in front of the pool)")
