"""A MariaDB lease against the raw client, at rest and with every core loaded: mysql_lease's
three sides taken in turn (one process each): pings and checked reads of SELECT 1 through our
pool of 5 against 5 raw libmariadb connections, as microseconds per lease; and one task alone.

  mysql_lease.py BINARY       (run through bench/run; the test services' env file is read)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

binary = sys.argv[1]
env = {**os.environ, "VD_BENCH_PINGS": "200" if suite.QUICK else "2000"}
SECTION = "Pool (MariaDB)"

rest, loaded, load_text = suite.at_rest_and_loaded({
    side: (lambda side=side: suite.figures([binary, side, "--json"], env)) for side in ("raw", "ping", "read")})
tasks, per_task = rest["raw"]["tasks"], rest["raw"]["per_task"]
method = (f"mysql_lease: {tasks} tasks x {per_task:,} leases of one pool of 5 (a ping, or read_only_query: the "
          f"read-only transaction, the statement and the session reset), against 5 blocking libmariadb connections "
          f"on a thread each doing as many text SELECT 1; one process per side, {suite.TURNS} turns taken in turn, "
          f"medians; loaded: {load_text} the same turns")
peer_name = "raw libmariadb, 5 connections"
for side, what in (("ping", "a pooled SELECT 1 (ping)"), ("read", "a checked read of SELECT 1")):
    rest_ratio = None
    for name, got in (("at rest", rest), (f"under load ({load_text})", loaded)):
        ours = 1e6 / got[side]["per_s"]
        peer = 1e6 / got["raw"]["per_s"]
        if rest_ratio is None:
            rest_ratio = ours / peer
            suite.row(SECTION, f"{what}, {name}", ours, peer_name, peer, unit="us", method=method)
        else:
            suite.loaded_row(SECTION, f"{what}, {name}", ours, peer_name, peer, rest_ratio, unit="us", method=method)
        suite.row(SECTION, f"{what} on one task alone, {name}", got[side]["alone_us"],
                  "one raw round trip on one connection", got["raw"]["alone_us"], unit="us", method=method)
