#!/usr/bin/env bash
# Describes every table of a 200- and a 1,000-table SQLite file, cold, against the sqlite3 shell
# running the statements the descriptions sent, in one process, in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/describe_sqlite/describe_sqlite_bench
work=$(mktemp -d /tmp/vd-bench-describe-sqlite.XXXXXX)
trap 'rm -rf "$work"' EXIT
for tables in 200 1000; do
  "$bin" "$work" "$tables" "$@"
done
