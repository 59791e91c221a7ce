#!/usr/bin/env bash
# list_branches of 5,000 branches (50 pages of 100) from the HTTPS mock, against one curl
# invocation fetching the same 50 URLs over one connection, taking turns in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/neon_listing/neon_listing_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
