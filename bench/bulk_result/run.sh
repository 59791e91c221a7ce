#!/usr/bin/env bash
# execute_query of 100,000 rows against the engine shells and raw client loops.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
bench_data
/usr/bin/python3 "$root/bench/bulk_result/bulk_result.py"
