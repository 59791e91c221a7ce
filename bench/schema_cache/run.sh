#!/usr/bin/env bash
# Schema cache reads of a 200-column table from 8 reader threads while one writer stores, against
# a bare std::shared_mutex-guarded hash map doing the same look-up and copy (no server); then a
# warm describe_table on the test PostgreSQL against psql running that description's statements.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/schema_cache
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
"$bin/schema_cache_bench" "$@"
bench_services
"$bin/warm_describe_bench"
