"""The round trip of execute_query on a read PostgreSQL connection through `vellumdock --mcp`:
SELECT 1 (a read that calls nothing) and a one-row table read (which the server-side read check
covers), per call, for each binary given, the binaries taking turns. Prints the median of the
turns' per-call means in microseconds.

    read_round_trip.py ENV_FILE BINARY [BINARY ...]
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

env_file, binaries = sys.argv[1], sys.argv[2:]
cfg = {}
for line in open(env_file):
    if "=" in line:
        k, v = line.strip().split("=", 1)
        cfg[k] = shlex.split(v)[0] if v else ""
CALLS, TURNS = 1000, 5
READS = {"SELECT 1": "SELECT 1", "table row": "SELECT id, note FROM vd_round_trip WHERE id = 1"}


def psql(sql):
    subprocess.run(["psql", "-qAt", "-h", cfg["VELLUMDOCK_TEST_PG_HOST"], "-p", cfg["VELLUMDOCK_TEST_PG_PORT"],
                    "-U", "postgres", "-d", cfg["VELLUMDOCK_TEST_PG_DATABASE"], "-c", sql], check=True,
                   env={**os.environ, "PGPASSWORD": cfg["VELLUMDOCK_TEST_PG_PASSWORD"]})


class Server:
    def __init__(self, binary):
        work = tempfile.mkdtemp()
        record = {"id": "b", "name": "b", "host": cfg["VELLUMDOCK_TEST_PG_HOST"],
                  "port": int(cfg["VELLUMDOCK_TEST_PG_PORT"]), "database": cfg["VELLUMDOCK_TEST_PG_DATABASE"],
                  "user": "postgres", "sslMode": None, "driver": "postgres",
                  "password": cfg["VELLUMDOCK_TEST_PG_PASSWORD"], "passwordStorage": {"kind": "plaintext"},
                  "mcpAccess": "read"}
        with open(os.path.join(work, "connections.json"), "w") as f:
            json.dump({"version": 3, "connections": [record]}, f)
        self.p = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL,
                                  env={"PATH": "/usr/bin:/bin", "HOME": work, "VELLUMDOCK_DATA_DIR": work})
        self.n = 0
        assert "isError" not in self.call("connect", {"connection_id": "b"})

    def call(self, tool, arguments):
        self.n += 1
        request = {"jsonrpc": "2.0", "id": self.n, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        self.p.stdin.write((json.dumps(request) + "\n").encode())
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())["result"]

    def per_call_us(self, sql):
        started = time.perf_counter()
        for _ in range(CALLS):
            result = self.call("execute_query", {"connection_id": "b", "sql": sql})
        assert "isError" not in result, result
        return (time.perf_counter() - started) / CALLS * 1e6


psql("CREATE TABLE IF NOT EXISTS vd_round_trip (id int PRIMARY KEY, note text); "
     "INSERT INTO vd_round_trip VALUES (1, 'one') ON CONFLICT DO NOTHING")
servers = [Server(b) for b in binaries]
for s in servers:
    for sql in READS.values():
        s.per_call_us(sql)  # warm
times = {(i, name): [] for i in range(len(servers)) for name in READS}
for _ in range(TURNS):
    for i, s in enumerate(servers):
        for name, sql in READS.items():
            times[(i, name)].append(s.per_call_us(sql))
for i, b in enumerate(binaries):
    print(b + ": " + ", ".join(f"{name} {statistics.median(times[(i, name)]):.0f} us" for name in READS))
