"""Page 500 (100 rows) of the 1,000,000-row `bench` table, sorted on its indexed timestamp with one
filter: get_records through one `vellumdock-invoke` on an open connection, against psql on an
open connection running the statement our read sent (taken from the run's own statement log),
prepared once and executed with the filter's value, piped in; the same turns, the same statement; then the resident set of the command process after
a 10,000-row page."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

env = suite.services()
PAGE, SIZE = (50, 100) if suite.QUICK else (500, 100)
CALLS = 5 if suite.QUICK else 20
args = {"connectionId": "pg", "params": {
    "schema": "public", "table": "bench",
    "filters": {"type": "clause", "filter": {"column": "flag", "operator": "Eq", "value": False}},
    "sort": [{"column": "created", "direction": "Asc"}],
    "limit": SIZE, "offset": (PAGE - 1) * SIZE}}


def page_statement():
    """The page's statement, as the query log of a first run has it."""
    events = os.path.join(tempfile.mkdtemp(prefix="vd-bench-events-"), "events.jsonl")
    with suite.Invoke("--events", events) as vd:
        vd.connect("pg", suite.pg_connect_params(env))
        page, _ = vd.call("get_records", args)
    if len(page["rows"]) != SIZE:
        suite.fail(f"the page has {len(page['rows'])} rows, not {SIZE}")
    found = []
    with open(events) as f:
        for line in f:
            e = json.loads(line)
            p = e.get("payload", {})
            if e.get("event") == "log_event" and p.get("kind") == "sql" and "bench" in (p.get("sql") or "") \
                    and "OFFSET" in (p.get("sql") or "").upper():
                found.append(p["sql"])
    if not found:
        suite.fail("the run logged no page statement")
    return found[-1], page


statement, first = page_statement()
# The statement takes the filter's value as its one parameter: psql prepares it once and
# executes it with that value, as a client's extended-protocol round trip would.
sql = "EXECUTE vd_page(false)"
with suite.Invoke() as vd, suite.Psql(env) as pg:
    vd.connect("pg", suite.pg_connect_params(env))
    vd.call("get_records", args)
    pg.run(f"PREPARE vd_page AS {statement}")
    if pg.run(sql) != SIZE:
        suite.fail("psql gave a different row count")

    def ours():
        return suite.median([vd.timed("get_records", args)[0] for _ in range(CALLS)]) * 1e3

    def peer():
        return suite.median([pg.timed(sql)[0] for _ in range(CALLS)]) * 1e3

    got = suite.turns({"vellumdock": ours, "psql": peer})
    print(f"statement: {statement}")
    suite.row("Paged read", f"get_records page {PAGE} of {SIZE} rows, sorted on created, one filter (PostgreSQL)",
              got["vellumdock"], "psql (piped, open connection)", got["psql"], target=1.2,
              method=f"one vellumdock-invoke and one psql, both connected; median of {CALLS} calls per turn, "
                     f"{suite.TURNS} turns taken in turn, median of the turns; psql runs the statement our read logged",
              remedy="profile the page path between the command's JSON arguments and the driver's rows")

    big = dict(args, params=dict(args["params"], limit=10000, offset=0))
    vd.call("get_records", big)
    pg.run('SELECT * FROM bench WHERE NOT flag ORDER BY created LIMIT 10000')
    suite.row("Memory", "RSS of the command process after a 10,000-row page", suite.rss(vd.proc.pid) / 2**20,
              "psql after the same rows", suite.rss(pg.proc.pid) / 2**20, unit="MB",
              method="VmRSS of the headless vellumdock-invoke process and of psql, both connected, after a "
                     "10,000-row page of bench")
