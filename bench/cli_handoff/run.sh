#!/usr/bin/env bash
# `vellumdock <uri>` handing a request to a running instance (an in-process server that answers
# at once) against socat sending the same line, in one run; then 100 invocations at once.
# The program measured is the release build's vellumdock ($VELLUMDOCK_RELEASE_BIN).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/cli_handoff/cli_handoff
program=${VELLUMDOCK_RELEASE_BIN:-$root/build/release/vellumdock}
if [ ! -x "$program" ]; then
  cmake --preset release > /dev/null
  cmake --build "$root/build/release" --target vellumdock
fi
"$bin" "$program" "$@"
