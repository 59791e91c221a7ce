#!/usr/bin/env bash
# Pings through our pool of 5 against 5 raw libpq connections doing the same, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/pool_ping/pool_ping
export VELLUMDOCK_TEST_SERVICES_DIR=${VELLUMDOCK_TEST_SERVICES_DIR:-/tmp/vd-bench-pool-ping}
started=""
if [ ! -f "$VELLUMDOCK_TEST_SERVICES_DIR/env" ]; then
  "$root/scripts/test-services" start > /dev/null
  started=1
fi
cleanup() { if [ -n "$started" ]; then "$root/scripts/test-services" stop; fi; }
trap cleanup EXIT
VELLUMDOCK_TEST_ENV_FILE="$VELLUMDOCK_TEST_SERVICES_DIR/env" "$bin" "$@"
