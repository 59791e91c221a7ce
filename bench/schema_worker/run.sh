#!/usr/bin/env bash
# The schema worker: a 100-row read on a connection whose worker warms 1,000 tables against the
# same read on an idle connection (turn about), the time to "index_complete", and snapshot flushes
# of 1,000 and 10,000 descriptions against python3's json.dump writing the same document.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/schema_worker/schema_worker_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$root/bench/schema_worker/json_dump_peer.py" "$@"
