#!/usr/bin/env bash
# 8 tasks resolving an open connection id through the connection commands' resolve_connection
# while another task connects and disconnects other ids, beside the same loop on the manager's
# raw look-up.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/connection_resolve/connection_resolve
. "$root/bench/support/services.sh"
data_dir=$(mktemp -d)
cleanup() {
  rm -rf "$data_dir"
  bench_services_stop
}
trap cleanup EXIT
bench_services
VELLUMDOCK_DATA_DIR="$data_dir" "$bin" "$@"
