#!/usr/bin/env bash
# 1,000 UPDATEs in one transaction: execute_dml_batch_tx against a raw libpq loop and psql, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/batch_update/batch_update
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/batch_update/batch_update.py" "$bin"
