#!/usr/bin/env bash
# 100 MB of COPY ... TO STDOUT and 1000 SELECT 1 through our SSH tunnel and through `ssh -N -L`
# to the same sshd and PostgreSQL, taking turns in one run, beside a bare libssh forward.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/ssh_tunnel/ssh_tunnel_bench
. "$root/bench/support/services.sh"
trap bench_services_stop EXIT
bench_services
"$bin" "$@"
