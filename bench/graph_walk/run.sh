#!/usr/bin/env bash
# The explorer's walk (10,000 tables, 30,000 keys) and a plain BFS over the same adjacency.
set -euo pipefail
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/graph_walk/graph_walk_bench"
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
