#!/usr/bin/env bash
# execute_query "SELECT 1" over HTTP on a read connection (wrk, 16 connections, 10 s) against
# pgbench at the same concurrency (our read's four statements, the target's peer; and -S beside), turn
# about in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/mcp_http/mcp_http_server
for tool in wrk pgbench; do
  command -v $tool > /dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/mcp_http/mcp_http.py" "$bin"
