#!/usr/bin/env bash
# SQLite read latency while PostgreSQL pools are blocked on a lock, beside the same reads on an
# idle process, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/blocked_pool/blocked_pool
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
