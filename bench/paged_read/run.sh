#!/usr/bin/env bash
# get_records page 500 through vellumdock-invoke against psql on an open connection.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
bench_data
/usr/bin/python3 "$root/bench/paged_read/paged_read.py"
