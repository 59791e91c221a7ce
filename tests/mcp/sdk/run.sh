#!/bin/bash
# Runs a client test file (client.test.mjs unless named) against the given vellumdock binary;
# installs the pinned client first (scripts/npm-install-pinned).
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "node and npm are needed (scripts/install-deps installs them)" >&2
    exit 1
  fi
  echo "node or npm missing: skipped" >&2
  exit 77
fi
../../../scripts/npm-install-pinned .
VELLUMDOCK_BIN="$1" exec node --test "${2:-client.test.mjs}"
