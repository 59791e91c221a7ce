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
  -U "$VELLUMDOCK_TEST_PG_USER" -d "$VELLUMDOCK_TEST_PG_DATABASE" -c 'SELECT 1' | grep -x 1 > /dev/null
mariadb --no-defaults -h 127.0.0.1 -P "$VELLUMDOCK_TEST_MYSQL_PORT" -u "$VELLUMDOCK_TEST_MYSQL_USER" \
  -p"$VELLUMDOCK_TEST_MYSQL_PASSWORD" -N -e 'SELECT 1' "$VELLUMDOCK_TEST_MYSQL_DATABASE" | grep -x 1 > /dev/null
PGPASSWORD=$VELLUMDOCK_TEST_PG_TLS_PASSWORD psql -qAt "host=127.0.0.1 port=$VELLUMDOCK_TEST_PG_TLS_PORT \
  user=postgres dbname=vellum_test sslmode=verify-full sslrootcert=$VELLUMDOCK_TEST_TLS_CA" \
  -c 'SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()' | grep -x t > /dev/null
mariadb --no-defaults -h 127.0.0.1 -P "$VELLUMDOCK_TEST_MYSQL_TLS_PORT" -u vellum -p"$VELLUMDOCK_TEST_MYSQL_TLS_PASSWORD" \
  --ssl-ca="$VELLUMDOCK_TEST_TLS_CA" --ssl-verify-server-cert -N -e "SHOW STATUS LIKE 'Ssl_cipher'" | grep TLS > /dev/null
# The server certificate and key the tests' HTTPS mock serves with.
openssl verify -CAfile "$VELLUMDOCK_TEST_TLS_CA" "$VELLUMDOCK_TEST_TLS_CERT" > /dev/null
openssl pkey -in "$VELLUMDOCK_TEST_TLS_KEY" -noout
pids=$(grep '_PID=' "$VELLUMDOCK_TEST_SERVICES_DIR/env" | cut -d"'" -f2)
[ "$(echo "$pids" | wc -w)" -eq 7 ] || { echo "FAIL: expected seven servers, got: $pids"; exit 1; }
ssh -p "$VELLUMDOCK_TEST_SSH_PORT" -i "$VELLUMDOCK_TEST_SSH_KEY" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o UserKnownHostsFile="$VELLUMDOCK_TEST_SSH_KNOWN_HOSTS" -o StrictHostKeyChecking=yes \
  "$VELLUMDOCK_TEST_SSH_USER@127.0.0.1" echo ssh-ok | grep -x ssh-ok > /dev/null
(
  export DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_RUNTIME_DIR
  unset DISPLAY
  secret-tool store --label=lifecycle vellumdock-lifecycle a <<< s3cret
  secret-tool lookup vellumdock-lifecycle a | grep -x s3cret > /dev/null
)
# The keyring daemon of the private bus must go with it.
keyring_pids=$(for p in $(pgrep -f gnome-keyring-daemon || true); do
  if tr '\0' '\n' < "/proc/$p/environ" 2> /dev/null | grep -x "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" > /dev/null; then
    echo "$p"
  fi
done)
pids="$pids $keyring_pids"
"$script" stop || { echo "FAIL: stop failed"; exit 1; }
trap - EXIT
for pid in $pids; do
  if [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status"; then
    echo "FAIL: server $pid still running"; exit 1
  fi
done
[ ! -e "$VELLUMDOCK_TEST_SERVICES_DIR" ] || { echo "FAIL: $VELLUMDOCK_TEST_SERVICES_DIR left behind"; exit 1; }
echo "services started, answered and stopped cleanly"
