"""The catalogue: list_tables and describe_table of every table of the 2,000-table schema
bench_catalogue through one vellumdock-invoke (cold: the first pass on a fresh connection; warm:
the pass after it), against one psql running what a user would type, `\\dt bench_catalogue.*` and
`\\d bench_catalogue.<table>` for each table; all requests piped in at once on both sides."""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

env = suite.services()
SCHEMA = "bench_catalogue"
TABLES = 50 if suite.QUICK else 2000
names = [f"t{i:04d}" for i in range(TABLES)]


def pipelined(session, data, answers, accept):
    """Writes `data` from a thread while reading `answers` lines; seconds until the last."""
    writer = threading.Thread(target=session.write, args=(data,))
    started = time.perf_counter()
    writer.start()
    for _ in range(answers):
        accept(session.readline())
    took = time.perf_counter() - started
    writer.join()
    return took


def requests():
    lines = [json.dumps({"cmd": "list_tables", "args": {"connectionId": "pg", "schema": SCHEMA}})]
    lines += [json.dumps({"cmd": "describe_table", "args": {"connectionId": "pg", "schema": SCHEMA, "table": n}})
              for n in names]
    return ("\n".join(lines) + "\n").encode()


def checked(line):
    if not line.startswith(b'{"ok":'):
        suite.fail(f"a catalogue call failed: {line[:300]}")


def ours_pass():
    """Cold then warm pass on one fresh process, in ms; the list is checked once."""
    with suite.Invoke("--idle-schema-worker") as vd:
        vd.connect("pg", suite.pg_connect_params(env))
        listed, _ = vd.call("list_tables", {"connectionId": "pg", "schema": "public"})
        if not listed:
            suite.fail("list_tables of public is empty")
        data = requests()
        cold = pipelined(vd, data, TABLES + 1, checked)
        warm = pipelined(vd, data, TABLES + 1, checked)
    return cold * 1e3, warm * 1e3


def psql_pass():
    script = f"\\dt {SCHEMA}.*\n" + "".join(f"\\d {SCHEMA}.{n}\n" for n in names) + "\\echo " + \
        suite.Psql.MARK.decode() + "\n"
    with suite.Psql(env) as pg:
        pg.run("SELECT 1")
        done = [0]

        def accept(line):
            if line == suite.Psql.MARK:
                done[0] = 1

        writer = threading.Thread(target=pg.write, args=(script.encode(),))
        started = time.perf_counter()
        writer.start()
        while not done[0]:
            accept(pg.readline())
        took = time.perf_counter() - started
        writer.join()
    return took * 1e3


# The suite's whole run stays under 15 minutes: when a turn of ours takes longer than its share,
# the turns stop there and the method says how many were taken.
BUDGET_S = 120
passes = {"cold": [], "warm": [], "psql": []}
started = time.perf_counter()
for turn in range(suite.TURNS):
    cold, warm = ours_pass()
    passes["cold"].append(cold)
    passes["warm"].append(warm)
    passes["psql"].append(psql_pass())
    if time.perf_counter() - started > BUDGET_S and turn + 1 < suite.TURNS:
        break
cold, warm, psql = (suite.median(passes[k]) for k in ("cold", "warm", "psql"))
taken = len(passes["cold"])
method = (f"list_tables + describe_table of {TABLES:,} tables piped into one vellumdock-invoke (schema worker idle), "
          f"against one psql running \\dt and \\d of each table piped in; {taken} turns in turn, medians"
          + ("" if taken == suite.TURNS else f" (stopped after {taken}: the turns outran the suite's "
                                              f"{BUDGET_S} s share for this table)"))
suite.row("Catalogue", f"cold: list + describe {TABLES:,} tables (PostgreSQL)", cold, "psql \\dt + \\d", psql,
          method=method)
suite.row("Catalogue", f"warm: list + describe {TABLES:,} tables (PostgreSQL)", warm, "psql \\dt + \\d", psql,
          target_text="under 100 ms", met=warm < 100, method=method,
          remedy="a schema cache that holds every description of the catalogue (it keeps 200, so a pass over "
                 "2,000 tables evicts each one before it is asked again) and a faster first description")
