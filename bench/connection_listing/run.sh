#!/usr/bin/env bash
# The MCP list_connections tool over 16,000 and 100,000 saved connections (every tenth a parent
# of the nine after it), against reading the same file with nlohmann::json alone. The tool
# should stay under a second at 100,000 and grow with the count, not its square.
set -euo pipefail
bin="${VELLUMDOCK_BENCH_BIN:?run through bench/run}/connection_listing/connection_listing_bench"
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
