#!/usr/bin/env bash
# Describes a table referenced by 50 tables (10 of them join tables) against a raw libpq loop
# sending the same statements with the same parameters in the same order, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/describe/describe_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
