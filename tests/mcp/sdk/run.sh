#!/bin/bash
# Runs a client test file (client.test.mjs unless named) against the given vellumdock binary;
# installs the pinned client first when node_modules is missing or older than the lock file.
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
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund >&2
fi
VELLUMDOCK_BIN="$1" exec node --test "${2:-client.test.mjs}"
