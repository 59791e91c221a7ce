#!/usr/bin/env bash
# `vellumdock --mcp` against a python3 json.loads/json.dumps line loop on the same input, then
# the official MCP client's view: start-up, idle memory and exit after the input closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_MCP_BIN:-$root/build/bench/vellumdock}
/usr/bin/python3 "$root/bench/mcp_stdio/mcp_stdio_bench.py" "$bin"
sdk="$root/tests/mcp/sdk"
if command -v node >/dev/null; then
  "$root/scripts/npm-install-pinned" "$sdk"
  . "$root/bench/support/services.sh"
  pg_data=$(mktemp -d /tmp/vd-bench-mcp-stdio.XXXXXX)
  trap 'rm -rf "$pg_data"; bench_services_stop' EXIT
  bench_services
  # The test PostgreSQL saved as "pg" with read access; psql's warm SELECT 1 in the same run.
  /usr/bin/python3 - "$VELLUMDOCK_TEST_ENV_FILE" "$pg_data" "$root" <<'PY'
import json, os, statistics, sys
sys.path.insert(0, os.path.join(sys.argv[3], "bench", "support"))
import suite
env = suite.read_env(sys.argv[1])
with open(os.path.join(sys.argv[2], "connections.json"), "w") as f:
    json.dump({"version": 3, "connections": [{
        "id": "pg", "name": "bench", "host": env["VELLUMDOCK_TEST_PG_HOST"], "port": int(env["VELLUMDOCK_TEST_PG_PORT"]),
        "database": env["VELLUMDOCK_TEST_PG_DATABASE"], "user": env["VELLUMDOCK_TEST_PG_USER"], "sslMode": None,
        "password": env["VELLUMDOCK_TEST_PG_PASSWORD"], "passwordStorage": {"kind": "plaintext"}, "driver": "postgres",
        "mcpAccess": "read"}]}, f)
with suite.Psql(env) as pg:
    pg.run("SELECT 1")
    print(f"psql warm SELECT 1 (piped, open): median {statistics.median(pg.timed('SELECT 1')[0] for _ in range(50)) * 1e3:.3f} ms")
PY
  NODE_PATH="$sdk/node_modules" node "$root/bench/mcp_stdio/sdk_client_bench.mjs" "$bin" "$sdk" "$pg_data"
else
  echo "node missing: the client measurements are skipped" >&2
fi
