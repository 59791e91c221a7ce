#!/usr/bin/env bash
# Statistics of a 1,000,000-row PostgreSQL table with 4 range-typed columns through the access
# layer, against psql running the same statements (\timing) in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/table_stats/table_stats_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
