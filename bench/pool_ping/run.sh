#!/usr/bin/env bash
# Pings through our pool of 5 against 5 raw libpq connections doing the same, in one run, at rest
# and with every core loaded (stress-ng).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/pool_ping/pool_ping
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/pool_ping/pool_ping.py" "$bin"
