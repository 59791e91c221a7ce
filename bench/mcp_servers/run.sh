#!/usr/bin/env bash
# vellumdock --mcp against the npm registry's MCP database servers, driven by the official client.
# The peers come from the npm registry into node_modules here, pinned by package-lock.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/mcp_servers
command -v node > /dev/null || { echo "node is missing (scripts/install-deps)" >&2; exit 1; }
"$root/scripts/npm-install-pinned" "$here"
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
bench_data
/usr/bin/python3 "$here/mcp_servers.py"
