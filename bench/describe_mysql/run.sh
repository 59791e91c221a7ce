#!/usr/bin/env bash
# Describes every table of a 200-table MariaDB database (keys between them) against the mariadb
# client sending the same statements, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/describe_mysql/describe_mysql_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
