#!/usr/bin/env bash
# A 10,000-row page (8 columns, one a 10 KB text) of a 1,000,000-row PostgreSQL table: our page
# read to JSON (QueryEngine::get_records, whole process: connect, column look-up, page, JSON)
# against `psql -At` and the raw libpq loop of bench/support on the same generated statement,
# taking turns in one run; best wall time and peak resident set of each; then warm in process.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/get_records/get_records_bench
. "$root/bench/support/services.sh"
work=$(mktemp -d)
trap 'bench_services_stop; rm -rf "$work"' EXIT
. "$root/bench/support/timing.sh"
bench_services
set -a
. "$VELLUMDOCK_TEST_ENV_FILE"
set +a
"$bin" make
sql=$("$bin" sql)
export PGPASSWORD=$VELLUMDOCK_TEST_PG_PASSWORD
psql_args=(-h "$VELLUMDOCK_TEST_PG_HOST" -p "$VELLUMDOCK_TEST_PG_PORT" -U "$VELLUMDOCK_TEST_PG_USER"
  -d "$VELLUMDOCK_TEST_PG_DATABASE" -X -At)

report() {
  awk -v n="$1" -v b="$2" -v p="$3" -v r="$4" \
    'BEGIN{ printf "%-22s %8.4f s  peak %7.1f MB  %5.2fx the raw loop\n", n, b, p / 1024, (r > 0 ? b / r : 0) }'
}

ours_t="" ours_m="" psql_t="" psql_m="" raw_t="" raw_m=""
for _ in 1 2 3 4 5; do
  keep ours_t ours_m "$(timed "$work/ours" "$bin" ours)"
  keep psql_t psql_m "$(timed "$work/psql" psql "${psql_args[@]}" -c "$sql")"
  keep raw_t raw_m "$(timed "$work/raw" "$bin" raw "$sql")"
done
[ "$(jq '.rows | length' "$work/ours")" = 10000 ] || { echo "our page has the wrong row count" >&2; exit 1; }
[ "$(wc -l < "$work/psql")" = 10000 ] || { echo "psql gave the wrong row count" >&2; exit 1; }

echo "statement: $sql"
echo "the first 10,000 rows of 1,000,000 to compact JSON, best of 5 taking turns, whole process:"
report "vellumdock get_records" "$ours_t" "$ours_m" "$raw_t"
report "psql -At" "$psql_t" "$psql_m" "$raw_t"
report "raw libpq loop" "$raw_t" "$raw_m" "$raw_t"
"$bin" loop 9
"$bin" spans 9
VELLUMDOCK_LOG=warn "$bin" spans 9
