#!/usr/bin/env bash
# The idle desktop process under Xvfb with 10 open connections against 10 idle psql sessions.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
/usr/bin/python3 "$root/bench/desktop_memory/desktop_memory.py"
