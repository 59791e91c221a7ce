#!/usr/bin/env bash
# get_records and read-path execute_query of 10,000 rows x 10 columns (one a 5,000-character
# text) through `vellumdock --mcp`, against `psql -At`, `mariadb -B` and `sqlite3` on the same
# query, each on an open connection with the statements piped in, taking turns in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_MCP_BIN:-$root/build/bench/vellumdock}
. "$root/bench/support/services.sh"
trap 'bench_services_stop' EXIT
bench_services
/usr/bin/python3 "$root/bench/mcp_tools/mcp_tools_bench.py" "$bin" "$VELLUMDOCK_TEST_ENV_FILE"
