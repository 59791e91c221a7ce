#!/usr/bin/env bash
# A 10,000 × 20 page as compact JSON: our paged-read path (rows written as text as SQLite steps them)
# against `sqlite3 -json` on the same rows, both as whole processes; best of 5, peak memory.
set -euo pipefail
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/json_page/json_page_bench"
# the whole-process page runs without the benchmark library, which the program never loads
page_bin="${VELLUMDOCK_BENCH_BIN}/json_page/json_page_process"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/timing.sh"
db="$work/page.db"
"$bin" make "$db"
rows=10000

report() {
  local name=$1 best=$2 peak=$3
  awk -v n="$name" -v b="$best" -v p="$peak" -v r="$rows" \
    'BEGIN{ s = (b > 0 ? r / b : 0); printf "%-14s %8.4f s  %12.0f rows/s  peak %6.1f MB\n", n, b, s, p / 1024 }'
}

# The two take turns, so a slow spell of the machine falls on both.
ours_t="" ours_m="" peer_t="" peer_m=""
for _ in 1 2 3 4 5 6 7; do
  keep ours_t ours_m "$(timed "$work/ours" "$page_bin" page "$db")"
  keep peer_t peer_m "$(timed "$work/peer" sqlite3 -json "$db" "SELECT * FROM page")"
done
[ "$(jq '.rows | length' "$work/ours")" = "$rows" ] || { echo "our page has the wrong row count" >&2; exit 1; }
"$page_bin" decoded-page "$db" > "$work/decoded"
cmp -s "$work/ours" "$work/decoded" || { echo "the written page differs from the decoded one" >&2; exit 1; }
[ "$(jq 'length' "$work/peer")" = "$rows" ] || { echo "sqlite3 -json gave the wrong row count" >&2; exit 1; }

echo "10,000 rows x 20 columns to compact JSON (best of 7 taking turns, whole process)"
report "vellumdock" "$ours_t" "$ours_m"
report "sqlite3 -json" "$peer_t" "$peer_m"
suite() { /usr/bin/python3 "$(dirname "$0")/../support/suite.py" row --section "JSON page (SQLite)" "$@"; }
method="json_page_process page (the bench's page without the benchmark library) against sqlite3 -json on the same 10,000 x 20 rows, whole processes, best time and highest peak of 7 taken in turn"
suite --name "10,000 x 20 page as JSON, whole process" --ours "$(awk -v t="$ours_t" 'BEGIN{print t * 1000}')" \
  --peer-name "sqlite3 -json" --peer "$(awk -v t="$peer_t" 'BEGIN{print t * 1000}')" --unit ms --target 0.7 \
  --method "$method" --remedy "write the page's JSON from sqlite3_column_* without a decoded copy"
suite --name "10,000 x 20 page as JSON, peak RSS" --ours "$(awk -v m="$ours_m" 'BEGIN{print m / 1024}')" \
  --peer-name "sqlite3 -json" --peer "$(awk -v m="$peer_m" 'BEGIN{print m / 1024}')" --unit MB --target 2 \
  --method "$method" --remedy "a smaller process base: the page is held once, as its JSON text, beside SQLite's page cache; libstdc++, spdlog, fmt and the program's own code pages make most of the rest"
echo "stages in process:"
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$db" "$@"
