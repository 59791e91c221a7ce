#!/usr/bin/env bash
# 8 tasks doing look-up + "SELECT 1" through the connection manager while another task connects
# and disconnects other ids, against 5 raw libpq connections doing the same round trips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/manager/manager_lookup
export VELLUMDOCK_TEST_SERVICES_DIR=${VELLUMDOCK_TEST_SERVICES_DIR:-/tmp/vd-bench-manager}
started=""
if [ ! -f "$VELLUMDOCK_TEST_SERVICES_DIR/env" ]; then
  "$root/scripts/test-services" start > /dev/null
  started=1
fi
data_dir=$(mktemp -d)
cleanup() {
  rm -rf "$data_dir"
  if [ -n "$started" ]; then "$root/scripts/test-services" stop; fi
}
trap cleanup EXIT
VELLUMDOCK_DATA_DIR="$data_dir" VELLUMDOCK_TEST_ENV_FILE="$VELLUMDOCK_TEST_SERVICES_DIR/env" "$bin" "$@"
