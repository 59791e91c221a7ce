#!/usr/bin/env bash
# list_tables of 2,000 PostgreSQL tables (20,000 columns) against `psql -Atc` running the same
# statement, resolve_columns hits on a 300-column table against copying the record out of a
# plain hash map, and list_tables of 1,000 SQLite tables against the sqlite3 shell running the
# same list and PRAGMAs, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/listing/listing_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
