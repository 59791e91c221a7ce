#!/usr/bin/env bash
# 8 tasks doing look-up + "SELECT 1" through the connection manager while another task connects
# and disconnects other ids, against 5 raw libpq connections doing the same round trips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/manager/manager_lookup
. "$root/bench/support/services.sh"
data_dir=$(mktemp -d)
cleanup() {
  rm -rf "$data_dir"
  bench_services_stop
}
trap cleanup EXIT
bench_services
VELLUMDOCK_DATA_DIR="$data_dir" "$bin" "$@"
