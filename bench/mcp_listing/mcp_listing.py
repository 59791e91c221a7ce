"""list_tables through `vellumdock --mcp` at 10, 1,000 and 10,000 tables (10, 100 and 1,000 with
--quick) against a whole `psql -c '\\dt SCHEMA.*'` process: each side a fresh process per turn,
ours timed from spawn to the list_tables answer (initialize and connect included), turns taken in
turn. The schemas (`bench_list_N`: tables with a key, every tenth followed by a join table between
it and the one before, and a view) are made once in the test database. Each answer's table count
is checked.

  mcp_listing.py       (run through bench/run)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

env = suite.services()
SIZES = (10, 100, 1000) if suite.QUICK else (10, 1000, 10000)
SECTION = "MCP listing (PostgreSQL)"


def psql(*args):
    return subprocess.run(suite.psql_argv(env, "-X", "-q", "-At", *args), stdout=subprocess.PIPE, text=True,
                          env=suite.psql_env(env), check=True).stdout


def relations(schema):
    """Tables and views of a schema (what list_tables answers)."""
    return int(psql("-c", "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                          f"WHERE n.nspname = '{schema}' AND c.relkind IN ('r', 'p', 'v', 'm')").strip() or 0)


def expected(size):
    return size + size // 10 + 1  # the tables, the join tables, one view


def make(schema, size):
    if relations(schema) == expected(size):
        return
    with tempfile.NamedTemporaryFile("w", suffix=".sql", delete=False) as f:
        f.write(f"SET client_min_messages = warning;\nDROP SCHEMA IF EXISTS {schema} CASCADE;\nCREATE SCHEMA {schema};\n")
        for i in range(size):
            if i % 500 == 0:
                f.write("BEGIN;\n")
            ref = f", parent_id int REFERENCES {schema}.t{i - 1:05d} (id)" if i else ""
            f.write(f"CREATE TABLE {schema}.t{i:05d} (id int PRIMARY KEY, name text{ref});\n")
            if i % 10 == 5:
                f.write(f"CREATE TABLE {schema}.j{i:05d} (a int REFERENCES {schema}.t{i:05d} (id), "
                        f"b int REFERENCES {schema}.t{i - 1:05d} (id), PRIMARY KEY (a, b));\n")
            if i % 500 == 499 or i == size - 1:
                f.write("COMMIT;\n")
        f.write(f"CREATE VIEW {schema}.v AS SELECT id FROM {schema}.t00000;\nANALYZE;\n")
    try:
        psql("-v", "ON_ERROR_STOP=1", "-f", f.name)
    finally:
        os.unlink(f.name)


scratch = tempfile.mkdtemp(prefix="vd-bench-mcp-listing-")
data = os.path.join(scratch, "data")
suite.save_postgres(data, env, "pg", "bench")


def rpc(proc, ident, method, params):
    proc.write((json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}) + "\n").encode())
    while True:
        answer = json.loads(proc.readline())
        if answer.get("id") == ident:
            if "error" in answer or answer.get("result", {}).get("isError"):
                raise suite.BenchError(f"{method} failed: {json.dumps(answer)[:500]}")
            return answer["result"]


def ours(schema, size):
    started = time.perf_counter()
    with suite.LineProcess([suite.binary("vellumdock"), "--mcp"],
                           {**suite.clean_env(), "HOME": scratch, "VELLUMDOCK_DATA_DIR": data}) as vd:
        rpc(vd, 1, "initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                  "clientInfo": {"name": "vellumdock-bench", "version": "1"}})
        vd.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        rpc(vd, 2, "tools/call", {"name": "connect", "arguments": {"connection_id": "pg"}})
        asked = time.perf_counter()
        listed = rpc(vd, 3, "tools/call", {"name": "list_tables", "arguments": {"connection_id": "pg", "schema": schema}})
        answered = time.perf_counter()
    text = "".join(c.get("text", "") for c in listed.get("content", []))
    count = text.count('"object_kind"')
    if count != expected(size):
        raise suite.BenchError(f"list_tables of {schema} answered {count} entries where {expected(size)} were made")
    return {"whole": (answered - started) * 1e3, "call": (answered - asked) * 1e3}


def theirs(schema, size):
    started = time.perf_counter()
    out = psql("-c", f"\\dt {schema}.*")
    took = (time.perf_counter() - started) * 1e3
    if len(out.splitlines()) != size + size // 10:
        raise suite.BenchError(f"psql \\dt {schema}.* listed {len(out.splitlines())} tables")
    return {"whole": took}


try:
    for size in SIZES:
        schema = f"bench_list_{size}"
        make(schema, size)
        got = suite.turns_of({"ours": lambda: ours(schema, size), "psql": lambda: theirs(schema, size)})
        method = ("a fresh vellumdock --mcp per turn, timed from spawn to the list_tables answer (initialize and "
                  "connect included), against a whole psql -c '\\dt SCHEMA.*' process; "
                  f"{suite.TURNS} turns taken in turn, medians; the call alone is the list_tables request to its answer")
        suite.row(SECTION, f"list_tables of {size:,} tables, whole process", got["ours"]["whole"], "psql \\dt (whole process)",
                  got["psql"]["whole"], target=3, method=method,
                  remedy="a listing statement whose plan follows the schema's size")
        suite.row(SECTION, f"list_tables of {size:,} tables, the call alone", got["ours"]["call"], "psql \\dt (whole process)",
                  got["psql"]["whole"], method=method)
finally:
    shutil.rmtree(scratch, ignore_errors=True)
