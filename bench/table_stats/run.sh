#!/usr/bin/env bash
# Statistics of a 1,000,000-row PostgreSQL table with 4 range-typed columns through the access
# layer, against psql running the same statements (\timing) in the same run; then the exact count
# of a 1,000,000-row SQLite table against the sqlite3 shell running the same statements (.timer).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bins=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/table_stats
work=$(mktemp -d /tmp/vd-bench-table-stats.XXXXXX)
. "$root/bench/support/services.sh"
trap 'bench_services_stop; rm -rf "$work"' EXIT
bench_services
"$bins/table_stats_bench" "$@"
"$bins/table_stats_sqlite_bench" "$work"
