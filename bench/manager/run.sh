#!/usr/bin/env bash
# 8 tasks doing look-up + "SELECT 1" through the connection manager while another task connects
# and disconnects other ids, against 5 raw libpq connections doing the same round trips; at rest
# and with every core loaded (stress-ng).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/manager/manager_lookup
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/manager/manager.py" "$bin"
