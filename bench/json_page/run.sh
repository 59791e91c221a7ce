#!/usr/bin/env bash
# A 10,000 × 20 page as compact JSON: our paged-read path (SQLite → DbValue → QueryResult JSON)
# against `sqlite3 -json` on the same rows, both as whole processes; best of 5, peak memory.
set -euo pipefail
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/json_page/json_page_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/page.db"
"$bin" make "$db"
rows=10000

# best wall seconds (nanosecond clock) and the peak resident set (KB) of five runs of a command
measure() {
  local best="" peak=0 start end t m
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/m" "$@" > "$work/out"
    end=$(date +%s%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b - a) / 1e9}')
    m=$(cat "$work/m")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

report() {
  local name=$1 best=$2 peak=$3
  awk -v n="$name" -v b="$best" -v p="$peak" -v r="$rows" \
    'BEGIN{ s = (b > 0 ? r / b : 0); printf "%-14s %8.4f s  %12.0f rows/s  peak %6.1f MB\n", n, b, s, p / 1024 }'
}

read -r ours_t ours_m <<< "$(measure "$bin" page "$db")"
[ "$(jq '.rows | length' "$work/out")" = "$rows" ] || { echo "our page has the wrong row count" >&2; exit 1; }
read -r peer_t peer_m <<< "$(measure sqlite3 -json "$db" "SELECT * FROM page")"
[ "$(jq 'length' "$work/out")" = "$rows" ] || { echo "sqlite3 -json gave the wrong row count" >&2; exit 1; }

echo "10,000 rows x 20 columns to compact JSON (best of 5, whole process)"
report "vellumdock" "$ours_t" "$ours_m"
report "sqlite3 -json" "$peer_t" "$peer_m"
echo "stages in process:"
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$db" "$@"
