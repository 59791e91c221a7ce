"""A bulk result: execute_query of 100,000 rows of `bench` (8 columns on PostgreSQL, 7 on MariaDB and
SQLite, which have no arrays) through vellumdock-invoke, against each engine's shell writing the
rows to /dev/null (psql -At, mariadb -B, sqlite3 -json) and a raw client loop that reads every
cell; whole processes (start, connect, read, exit), taken in turn; peak resident set of each
against the size of our result's JSON."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

env = suite.services()
ROWS = 10_000 if suite.QUICK else 100_000
raw_bin = suite.binary("bench/bulk_result/bulk_result_bench")
invoke_bin = suite.binary("vellumdock-invoke")
sqlite_file = os.path.join(env["SQLITE_DIR"], "bench.db")

engines = {
    "PostgreSQL": {
        "params": suite.pg_connect_params(env),
        "sql": f"SELECT id, label, amount, created, flag, uid, doc, tags FROM bench ORDER BY id LIMIT {ROWS}",
        "shell": "psql -At",
        "shell_argv": lambda sql: suite.psql_argv(env, "-At", "-c", sql),
        "shell_env": suite.psql_env(env),
        "raw": lambda sql: [raw_bin, "postgres", sql],
    },
    "MariaDB": {
        "params": suite.mysql_connect_params(env),
        "sql": f"SELECT id, label, amount, created, flag, uid, doc FROM bench ORDER BY id LIMIT {ROWS}",
        "shell": "mariadb -B",
        "shell_argv": lambda sql: suite.mariadb_argv(env, "-B", "-e", sql),
        "shell_env": suite.mariadb_env(env),
        "raw": lambda sql: [raw_bin, "mariadb", sql],
    },
    "SQLite": {
        "params": suite.sqlite_connect_params(sqlite_file),
        "sql": f"SELECT id, label, amount, created, flag, uid, doc FROM bench ORDER BY id LIMIT {ROWS}",
        "shell": "sqlite3 -json",
        "shell_argv": lambda sql: ["sqlite3", "-json", "-readonly", sqlite_file, sql],
        "shell_env": suite.clean_env(),
        "raw": lambda sql: [raw_bin, "sqlite", sqlite_file, sql],
    },
}
raw_env = {**suite.clean_env(), "VELLUMDOCK_TEST_ENV_FILE": os.environ["VELLUMDOCK_TEST_ENV_FILE"]}
scratch = tempfile.mkdtemp(prefix="vd-bench-bulk-")

for engine, e in engines.items():
    requests = (json.dumps({"cmd": "connect", "args": {"id": "c", "params": e["params"]}}) + "\n" +
                json.dumps({"cmd": "execute_query", "args": {"connectionId": "c", "sql": e["sql"]}}) + "\n").encode()
    ours_argv = [invoke_bin, "--idle-schema-worker"]
    # One checked run of each: our answer has every row, the shell and the loop as many.
    out = os.path.join(scratch, "ours.jsonl")
    suite.whole_process(ours_argv, requests, suite.clean_env(), out)
    with open(out, "rb") as f:
        lines = f.read().splitlines()
    answer = json.loads(lines[1])
    if "ok" not in answer or len(answer["ok"][0]["rows"]) != ROWS:
        suite.fail(f"{engine}: execute_query did not answer {ROWS} rows: {lines[1][:300]}")
    json_size = len(json.dumps(answer["ok"], separators=(",", ":")).encode())
    raw_out = os.path.join(scratch, "raw.txt")
    suite.whole_process(e["raw"](e["sql"]), None, raw_env, raw_out)
    if int(open(raw_out).read().split()[0]) != ROWS:
        suite.fail(f"{engine}: the raw loop read a different row count")

    peaks = {"ours": 0, "shell": 0, "raw": 0}

    def measure(name, argv, stdin, run_env):
        def once():
            took, peak = suite.whole_process(argv, stdin, run_env)
            peaks[name] = max(peaks[name], peak)
            return took * 1e3
        return once

    got = suite.turns({
        "ours": measure("ours", ours_argv, requests, suite.clean_env()),
        "shell": measure("shell", e["shell_argv"](e["sql"]), None, e["shell_env"]),
        "raw": measure("raw", e["raw"](e["sql"]), None, raw_env),
    })
    section = f"Bulk result ({engine})"
    what = f"execute_query, {ROWS:,} rows x {8 if engine == 'PostgreSQL' else 7} columns"
    method = (f"whole processes (start, connect, run, exit), output to /dev/null, {suite.TURNS} turns taken in turn, "
              f"medians; our result's JSON is {json_size / 2**20:.1f} MB")
    suite.row(section, what, got["ours"], e["shell"], got["shell"], method=method)
    suite.row(section, what + " against the raw loop", got["ours"], "raw client loop", got["raw"], target=1.5,
              method=method + "; the loop reads every cell and writes nothing",
              remedy="fewer page faults on the answer's text (one per 4 KiB page) and a quicker escape of text cells into JSON")
    suite.row(section, "peak RSS against the result's JSON size", peaks["ours"] / 2**20, "result JSON",
              json_size / 2**20, unit="MB", target=3.0,
              method=f"peak resident set (wait4) of the whole process; {e['shell']} peaked at "
                     f"{peaks['shell'] / 2**20:.1f} MB, the raw loop at {peaks['raw'] / 2**20:.1f} MB",
              remedy="stream the rows into the answer instead of holding the decoded result and its text together")
