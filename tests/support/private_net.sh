#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with a loopback of its own, so that a fixed
# port the test binds (the MCP server's 27420) meets no other program on the machine and no other
# copy of the test run. The test services' TCP ports (every VELLUMDOCK_TEST_*_PORT, from the
# environment or the services' env file) are carried in over Unix sockets: inside, 127.0.0.1 and
# the same port reach the same server.
#
#   tests/support/private_net.sh COMMAND [ARG...]      # exits with the command's status
#
# Needs unshare, ip and socat. Where no namespace can be made (no privilege), the command runs in
# the shared one with a warning, unless CI is set: there that fails.
set -uo pipefail
[ -n "${VD_PRIVATE_NET:-}" ] && exec "$@"

if unshare -n true 2> /dev/null; then
  ns=(unshare -n)
elif unshare -rn true 2> /dev/null; then
  ns=(unshare -rn)
else
  if [ -n "${CI:-}" ] && [ "$CI" != false ] && [ "$CI" != 0 ]; then
    echo "private_net: cannot make a network namespace" >&2
    exit 1
  fi
  echo "private_net: no network namespace here; running in the shared one" >&2
  exec "$@"
fi

ports=$({
  env
  [ -r "${VELLUMDOCK_TEST_ENV_FILE:-}" ] && cat "$VELLUMDOCK_TEST_ENV_FILE"
} | sed -n "s/^\(export \)\{0,1\}VELLUMDOCK_TEST_[A-Z0-9_]*_PORT='\{0,1\}\([0-9][0-9]*\)'\{0,1\}$/\2/p" | sort -u)

dir=$(mktemp -d /tmp/vd-net.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
for port in $ports; do
  socat "UNIX-LISTEN:$dir/$port.sock,fork,mode=600" "TCP:127.0.0.1:$port" < /dev/null > /dev/null 2>&1 &
  pids+=($!)
done
for port in $ports; do
  for _ in $(seq 200); do [ -S "$dir/$port.sock" ] && break; sleep 0.01; done
done

VD_PRIVATE_NET=1 VD_NET_DIR="$dir" VD_NET_PORTS="$ports" "${ns[@]}" bash -c '
  ip link set lo up || exit 97
  inner=()
  for port in $VD_NET_PORTS; do
    socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$VD_NET_DIR/$port.sock" \
      < /dev/null > /dev/null 2>&1 &
    inner+=($!)
  done
  for port in $VD_NET_PORTS; do
    for _ in $(seq 200); do ss -ltnH "sport = :$port" | grep -q . && break; sleep 0.01; done
  done
  "$@"
  status=$?
  [ ${#inner[@]} -gt 0 ] && kill "${inner[@]}" 2> /dev/null
  exit $status
' private_net "$@"
