#!/usr/bin/env bash
# 1,000 UPDATEs in one transaction: execute_dml_batch_tx against psql, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/batch_update/batch_update
export VELLUMDOCK_TEST_SERVICES_DIR=${VELLUMDOCK_TEST_SERVICES_DIR:-/tmp/vd-bench-batch-update}
started=""
if [ ! -f "$VELLUMDOCK_TEST_SERVICES_DIR/env" ]; then
  "$root/scripts/test-services" start > /dev/null
  started=1
fi
cleanup() { if [ -n "$started" ]; then "$root/scripts/test-services" stop; fi; }
trap cleanup EXIT
VELLUMDOCK_TEST_ENV_FILE="$VELLUMDOCK_TEST_SERVICES_DIR/env" "$bin" "$@"
