#!/usr/bin/env bash
# Relation counts for 10,000 keys on PostgreSQL, MariaDB and SQLite against the same statement
# through the raw clients (libpq with one text[] parameter, libmariadb and the SQLite library with
# 10,000 placeholders), in the same run; then one related-records read on a 500-table SQLite file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/relation_counts/relation_counts_bench
source "$root/bench/support/services.sh"
work=$(mktemp -d /tmp/vd-bench-counts.XXXXXX)
trap 'rm -rf "$work"; bench_services_stop' EXIT
bench_services
"$bin" "$work" "$@"
