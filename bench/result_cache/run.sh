#!/usr/bin/env bash
# Put and load of a 10,000 x 20 tab entry through the result cache, then python3-msgpack
# packing/writing and reading/unpacking the same data (Debian's python3, which has msgpack); the
# suite's rows (rows.py) take turns between the two.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/result_cache/result_cache_bench"
if [ -n "${VELLUMDOCK_BENCH_ROWS:-}" ]; then
  /usr/bin/python3 "$here/rows.py"
else
  "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
  /usr/bin/python3 "$here/peer.py"
fi
