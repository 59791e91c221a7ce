#!/usr/bin/env bash
# The SQL editor's statement splitter and formatter on a 5 MB script (and on one twice as long)
# against python3-sqlparse (`sqlparse.split`, `sqlformat -r -k upper`) and `pg_format`, and the cost
# of a read-only SELECT 1 through the query engine against one raw libpq SELECT 1, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/sql_editor/sql_editor_bench
# The peers, from Debian's packages.
if ! /usr/bin/python3 -c 'import sqlparse' 2> /dev/null || ! command -v sqlformat > /dev/null || ! command -v pg_format > /dev/null; then
  apt-get install -y --no-install-recommends python3-sqlparse sqlformat pgformatter > /dev/null ||
    { apt-get update > /dev/null && apt-get install -y --no-install-recommends python3-sqlparse sqlformat pgformatter > /dev/null; }
fi
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
