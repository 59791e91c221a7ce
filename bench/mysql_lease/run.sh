#!/usr/bin/env bash
# MariaDB leases through our pool of 5 against 5 raw libmariadb connections, in one run, at rest
# and with every core loaded (stress-ng).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/mysql_lease/mysql_lease
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/mysql_lease/mysql_lease.py" "$bin"
