#!/usr/bin/env bash
# get_schema_graph of 500 PostgreSQL tables with a cold cache against the rate limiter's floor
# (40 descriptions at once, then 40 a second), and of 2,000 tables with a warm cache against
# `psql -Atc` running one catalogue query for the same tables and foreign keys, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/schema_graph/schema_graph_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
