"""The pool against raw libpq, at rest and with every core loaded: pool_ping's two sides taken in
turn (one process each), their pings per second as microseconds per ping; the acquire wait; and
what one lease's steps cost (a SELECT 1 on a held lease, the session reset of its release)
against one raw round trip.

  pool_ping.py BINARY       (run through bench/run; the test services' env file is read)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

binary = sys.argv[1]
env = {**os.environ, "VD_BENCH_PINGS": "200" if suite.QUICK else "2000"}
SECTION = "Pool (PostgreSQL)"


# execute_readonly(SELECT 1) through the query engine against one raw libpq SELECT 1, rounds of
# the two sides in turn inside one process
editor = os.path.join(os.path.dirname(os.path.dirname(binary)), "sql_editor", "sql_editor_bench")
rest, loaded, load_text = suite.at_rest_and_loaded({
    "raw": lambda: suite.figures([binary, "raw", "--json"], env),
    "pool": lambda: suite.figures([binary, "pool", "--json"], env),
    "readonly": lambda: suite.figures([editor, "--select1", "--json"], env)})
tasks, pings = rest["pool"]["tasks"], rest["pool"]["pings_per_task"]
method = (f"pool_ping: {tasks} tasks x {pings:,} SELECT 1, each on a lease of one pool of 5 (acquire, exec_async, "
          f"release), against 5 blocking libpq connections on a thread each doing as many; one process per side, "
          f"{suite.TURNS} turns taken in turn, medians; loaded: {load_text} the same turns")
rest_ratio = None
for name, got in (("at rest", rest), (f"under load ({load_text})", loaded)):
    ours = 1e6 / got["pool"]["pool_per_s"]
    peer = 1e6 / got["raw"]["raw_per_s"]
    if rest_ratio is None:
        rest_ratio = ours / peer
        suite.row(SECTION, f"a pooled SELECT 1, {name}", ours, "raw libpq, 5 connections", peer, unit="us", target=1.3,
                  method=method, remedy="fewer wake-ups between threads per lease: an idle vCPU of this machine halts, so "
                  "each wake-up (the server's backend by our send, one worker by another) goes through the hypervisor; "
                  "the same work took 1.0 to 1.6 s of CPU from one process to the next, the rate swinging from above "
                  "raw's to 0.55 of it; an io_context per worker (tried) sped a lone task's round trip but slowed the "
                  "hand-offs between workers more")
    else:
        suite.loaded_row(SECTION, f"a pooled SELECT 1, {name}", ours, "raw libpq, 5 connections", peer, rest_ratio,
                         unit="us", method=method,
                         remedy="less CPU per lease: beside stress-ng the two busy workers share the cores with it, "
                                "while the raw loop, asleep between round trips, gets faster (its wake-ups find the cores awake)")
    raw_trip = 5e6 / got["raw"]["raw_per_s"]  # one connection's round trip
    suite.row(SECTION, f"acquire wait p50, {name}", got["pool"]["acquire_p50_ms"] * 1e3, "", None, unit="us",
              method=method)
    suite.row(SECTION, f"SELECT 1 on a held lease, {name}", got["pool"]["held_exec_us"],
              "one raw round trip (5 connections' rate / 5)", raw_trip, unit="us", method=method)
    suite.row(SECTION, f"the session reset of a release, {name}", got["pool"]["reset_us"],
              "one raw round trip (5 connections' rate / 5)", raw_trip, unit="us", method=method)

readonly_method = ("sql_editor_bench --select1: 2,000 QueryEngine::execute_readonly(SELECT 1) awaited in one task, "
                   "against 2,000 PQexec(SELECT 1) on one raw libpq connection, 5 rounds of each in turn inside "
                   f"one process, medians; {suite.TURNS} turns; loaded: {load_text} the same turns")
readonly_rest = None
for name, got in (("at rest", rest), (f"under load ({load_text})", loaded)):
    ours, peer = got["readonly"]["ours_us"], got["readonly"]["raw_us"]
    label = f"execute_readonly(SELECT 1), {name}"
    if readonly_rest is None:
        readonly_rest = ours / peer
        suite.row(SECTION, label, ours, "raw libpq SELECT 1, one connection", peer, unit="us", target=1.5,
                  method=readonly_method, remedy="a cheaper guard: the read-only transaction's own pipeline (BEGIN READ ONLY, the "
                  "statement, ROLLBACK) in a blocking libpq loop costs 1.6 to 2.3 times one plain SELECT 1")
    else:
        suite.loaded_row(SECTION, label, ours, "raw libpq SELECT 1, one connection", peer, readonly_rest, unit="us",
                         method=readonly_method, remedy="fewer thread hand-offs per call")
