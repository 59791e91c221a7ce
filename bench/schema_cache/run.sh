#!/usr/bin/env bash
# Schema cache reads of a 200-column table from 8 reader threads while one writer stores, against
# a bare std::shared_mutex-guarded hash map doing the same look-up and copy. Needs no server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/schema_cache/schema_cache_bench
"$bin" "$@"
