#!/usr/bin/env bash
# The store with 1,000 saved connections (load, save, delete; each should stay under 10 ms) and
# the same read-modify-write done with nlohmann::json alone.
set -euo pipefail
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/store/store_bench"
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
