"""Look-up + SELECT 1 through the connection manager against raw libpq, at rest and with every
core loaded: manager_lookup's two sides taken in turn (one process each), as microseconds per
round trip, and the look-up's p99.

  manager.py BINARY       (run through bench/run; the test services' env file is read)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

binary = sys.argv[1]
env = {**os.environ, "VD_BENCH_ROUNDS": "400" if suite.QUICK else "4000",
       "VELLUMDOCK_DATA_DIR": tempfile.mkdtemp(prefix="vd-bench-manager-")}
SECTION = "Connection manager (PostgreSQL)"


rest, loaded, load_text = suite.at_rest_and_loaded({
    "raw": lambda: suite.figures([binary, "raw", "--json"], env),
    "manager": lambda: suite.figures([binary, "manager", "--json"], env)})
tasks, rounds = rest["manager"]["tasks"], rest["manager"]["rounds_per_task"]
method = (f"manager_lookup: {tasks} tasks x {rounds:,} rounds of get_connection + a SELECT 1 on a lease while another "
          f"task connects and disconnects other ids, against 5 blocking libpq connections doing as many SELECT 1; one "
          f"process per side, {suite.TURNS} turns taken in turn, medians; loaded: {load_text} the same turns")
rest_ratio = None
for name, got in (("at rest", rest), (f"under load ({load_text})", loaded)):
    ours = 1e6 / got["manager"]["manager_per_s"]
    peer = 1e6 / got["raw"]["raw_per_s"]
    if rest_ratio is None:
        rest_ratio = ours / peer
        suite.row(SECTION, f"look-up + SELECT 1, {name}", ours, "raw libpq, 5 connections", peer, unit="us",
                  target=1.15, method=method, remedy="what the pool's row needs (fewer wake-ups between threads per lease); the look-up "
                  "itself is a small part")
    else:
        suite.loaded_row(SECTION, f"look-up + SELECT 1, {name}", ours, "raw libpq, 5 connections", peer, rest_ratio,
                         unit="us", method=method,
                         remedy="less CPU per lease: beside stress-ng the two busy workers share the cores with it, "
                                "while the raw loop, asleep between round trips, gets faster")
    suite.row(SECTION, f"one handle without look-up, {name}", 1e6 / got["manager"]["handle_per_s"],
              "raw libpq, 5 connections", peer, unit="us", method=method)
    suite.row(SECTION, f"look-up p99, {name}", got["manager"]["lookup_p99_us"], "", None, unit="us",
              target_text="< 50 us", met=got["manager"]["lookup_p99_us"] < 50, method=method,
              remedy="a look-up that takes no lock the connecting task holds")
import shutil  # noqa: E402
shutil.rmtree(env["VELLUMDOCK_DATA_DIR"], ignore_errors=True)
