#!/usr/bin/env bash
# Decoding 10,000 rows x 8 columns (int8, text(100), numeric, timestamptz, bool, uuid, jsonb,
# int4[]; the nearest types on MariaDB and SQLite) per engine: our decoder and a raw client loop
# that reads every cell into a value, then a loop that only touches the cells' bytes, in process
# on the same result (best of 21, taking turns), then psql -At,
# mariadb -B and the sqlite3 shell writing to /dev/null as whole processes (best of 5), in the
# same run. Uses the test services of $VELLUMDOCK_TEST_ENV_FILE, or starts its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/decode/decode_bench"
. "$root/bench/support/services.sh"
work=$(mktemp -d)
cleanup() {
  bench_services_stop
  rm -rf "$work"
}
trap cleanup EXIT
bench_services
envfile=$VELLUMDOCK_TEST_ENV_FILE
# shellcheck disable=SC1090
set -a; . "$envfile"; set +a

pg_url=$VELLUMDOCK_TEST_PG_URL
my=("$VELLUMDOCK_TEST_MYSQL_HOST" "$VELLUMDOCK_TEST_MYSQL_PORT" "$VELLUMDOCK_TEST_MYSQL_USER"
    "$VELLUMDOCK_TEST_MYSQL_PASSWORD" "$VELLUMDOCK_TEST_MYSQL_DATABASE")
db="$work/page.db"
"$bin" setup-pg "$pg_url"
"$bin" setup-mysql "${my[@]}"
"$bin" setup-sqlite "$db"

# best wall time of five runs of a command, in ns per row
per_row() {
  local best="" start end t
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    t=$(( (end - start) / 10000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

echo "10,000 rows x 8 columns, in process (query, fetch and read every cell):"
# each engine's line: "ENGINE decoder OURS ns/row   raw loop RAW ns/row   ratio R", kept as a row;
# each engine's second line puts ours beside a loop that only touches the cells' bytes (no
# target). $2 names the owned values the first loop reads.
decoded() {
  local label=$1 values=$2 line floor
  shift 2
  line=$("$bin" "$@")
  echo "$line"
  floor=$(sed -n 2p <<< "$line")
  read -r _ _ ours _ _ _ raw _ <<< "$line"
  /usr/bin/python3 "$root/bench/support/suite.py" row --section "Decode" \
    --name "10,000 rows x 8 columns decoded ($label)" --ours "$ours" \
    --peer-name "raw client loop reading every cell into a value" --peer "$raw" --unit "ns/row" --target 1.2 \
    --method "decode_bench: the same result read by our decoder and by a raw loop over the driver's cells, in process, best of 21 taken in turn; the loop reads each cell into an owned value of the kind ours gives ($values) and keeps every row" \
    --remedy "fewer allocations per row (a row's cell list, each text and each document take their own); the driver's fetch, which the raw loop shares, is most of the rest"
  read -r _ _ ours _ _ _ raw _ <<< "$floor"
  /usr/bin/python3 "$root/bench/support/suite.py" row --section "Decode" \
    --name "10,000 rows x 8 columns decoded ($label) against touching the bytes" --ours "$ours" \
    --peer-name "raw client loop touching every cell's bytes" --peer "$raw" --unit "ns/row" \
    --method "decode_bench: the loop adds each cell's length and first byte (SQLite's integers and reals as read), keeping nothing; best of 21 taken in turn"
}
decoded PostgreSQL "int64, string, exact digits, microseconds, bool, UUID bytes, nlohmann document, int list" \
  pg "$pg_url"
decoded MariaDB "int64, string, exact digits, microseconds, bool, string, nlohmann document, string" \
  mysql "${my[@]}"
decoded SQLite "int64, string, int64 or double, microseconds, bool, string, string, string" sqlite "$db"

echo "the engines' own shells, whole process to /dev/null (connect included):"
printf "%-16s %8s ns/row\n" "psql -At" "$(per_row psql "$pg_url" -At -c \
  "SET extra_float_digits = 3; SELECT id, label, amount, at, flag, key, doc, tags FROM vd_bench_decode ORDER BY id")"
printf "%-16s %8s ns/row\n" "mariadb -B" "$(per_row mariadb -B -h "${my[0]}" -P "${my[1]}" -u "${my[2]}" \
  -p"${my[3]}" "${my[4]}" -e 'SELECT id, label, amount, at, flag, `key`, doc, tags FROM vd_bench_decode ORDER BY id')"
printf "%-16s %8s ns/row\n" "sqlite3" "$(per_row sqlite3 "$db" \
  'SELECT id, label, amount, at, flag, key, doc, tags FROM page ORDER BY id')"

PGPASSWORD= psql "$pg_url" -qAtc "DROP TABLE vd_bench_decode" > /dev/null
mariadb -h "${my[0]}" -P "${my[1]}" -u "${my[2]}" -p"${my[3]}" "${my[4]}" -e "DROP TABLE vd_bench_decode"
