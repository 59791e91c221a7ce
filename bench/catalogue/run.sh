#!/usr/bin/env bash
# list_tables + describe_table of the 2,000-table catalogue, cold and warm, against psql's \d.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
bench_data
/usr/bin/python3 "$root/bench/catalogue/catalogue.py"
