#!/usr/bin/env bash
# `test-services start` succeeds ten times in a row while every processor is busy (as during a
# parallel build), the Secret Service included; each round stops what it started.
set -euo pipefail
script=$1
rounds=${VELLUMDOCK_TEST_LOAD_ROUNDS:-10}
if [ "$(id -u)" -ne 0 ] || ! command -v mariadbd > /dev/null; then
  if [ -n "${CI:-}" ]; then echo "FAIL: needs root and the database servers"; exit 1; fi
  echo "skipped: needs root and the database servers"; exit 0
fi
load=()
stop_load() { [ ${#load[@]} -eq 0 ] || kill "${load[@]}" 2> /dev/null || true; }
trap stop_load EXIT
for _ in $(seq 1 "$(nproc)"); do
  nice -n 5 sh -c 'while :; do :; done' & load+=($!)
done
for round in $(seq 1 "$rounds"); do
  export VELLUMDOCK_TEST_SERVICES_DIR
  VELLUMDOCK_TEST_SERVICES_DIR=$(mktemp -d /tmp/vd-load.XXXXXX)
  if ! "$script" start 2> "$VELLUMDOCK_TEST_SERVICES_DIR.log"; then
    echo "FAIL: round $round of $rounds:"; cat "$VELLUMDOCK_TEST_SERVICES_DIR.log"
    "$script" stop; rm -f "$VELLUMDOCK_TEST_SERVICES_DIR.log"; exit 1
  fi
  (
    # shellcheck disable=SC1091
    . "$VELLUMDOCK_TEST_SERVICES_DIR/env"
    export DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_RUNTIME_DIR
    unset DISPLAY
    timeout 30 secret-tool store --label=load vellumdock-load a <<< "round-$round"
    timeout 30 secret-tool lookup vellumdock-load a | grep -x "round-$round" > /dev/null
  ) || { echo "FAIL: round $round: the keychain does not answer"; "$script" stop; exit 1; }
  "$script" stop
  rm -f "$VELLUMDOCK_TEST_SERVICES_DIR.log"
done
echo "ok: $rounds rounds"
