#!/usr/bin/env bash
# list_tables through vellumdock --mcp at 10, 1,000 and 10,000 tables against a whole psql \dt process.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/mcp_listing/mcp_listing.py"
