#!/usr/bin/env bash
# A second, private set of test services starts, answers, and stops without leaving anything behind.
set -euo pipefail
script=$1
if [ "$(id -u)" -ne 0 ] || ! command -v mariadbd > /dev/null; then
  if [ -n "${CI:-}" ]; then echo "FAIL: needs root and the database servers"; exit 1; fi
  echo "skipped: needs root and the database servers"; exit 0
fi
export VELLUMDOCK_TEST_SERVICES_DIR
VELLUMDOCK_TEST_SERVICES_DIR=$(mktemp -d /tmp/vd-lifecycle.XXXXXX)
trap '"$script" stop' EXIT
"$script" start 2> /dev/null
# shellcheck disable=SC1091
. "$VELLUMDOCK_TEST_SERVICES_DIR/env"
PGPASSWORD=$VELLUMDOCK_TEST_PG_PASSWORD psql -qAt -h 127.0.0.1 -p "$VELLUMDOCK_TEST_PG_PORT" \
  -U "$VELLUMDOCK_TEST_PG_USER" -d "$VELLUMDOCK_TEST_PG_DATABASE" -c 'SELECT 1' | grep -qx 1
mariadb --no-defaults -h 127.0.0.1 -P "$VELLUMDOCK_TEST_MYSQL_PORT" -u "$VELLUMDOCK_TEST_MYSQL_USER" \
  -p"$VELLUMDOCK_TEST_MYSQL_PASSWORD" -N -e 'SELECT 1' "$VELLUMDOCK_TEST_MYSQL_DATABASE" | grep -qx 1
"$script" stop
trap - EXIT
for pid in "$VELLUMDOCK_TEST_PG_PID" "$VELLUMDOCK_TEST_MYSQL_PID"; do
  if [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status"; then
    echo "FAIL: server $pid still running"; exit 1
  fi
done
[ ! -e "$VELLUMDOCK_TEST_SERVICES_DIR" ] || { echo "FAIL: $VELLUMDOCK_TEST_SERVICES_DIR left behind"; exit 1; }
echo "services started, answered and stopped cleanly"
