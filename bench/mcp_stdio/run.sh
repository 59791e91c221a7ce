#!/usr/bin/env bash
# `vellumdock --mcp` against a python3 json.loads/json.dumps line loop on the same input, then
# the official MCP client's view: start-up, idle memory, exit after the input closes, and SELECT 1
# on the test PostgreSQL against a ping through the same client.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_MCP_BIN:-$root/build/bench/vellumdock}
/usr/bin/python3 "$root/bench/mcp_stdio/mcp_stdio_bench.py" "$bin"
sdk="$root/tests/mcp/sdk"
if command -v node >/dev/null; then
  . "$root/bench/support/services.sh"
  trap bench_services_stop EXIT
  bench_services
  "$root/scripts/npm-install-pinned" "$sdk"
  NODE_PATH="$sdk/node_modules" node "$root/bench/mcp_stdio/sdk_client_bench.mjs" "$bin" "$sdk"
else
  echo "node missing: the client measurements are skipped" >&2
fi
