#!/usr/bin/env bash
# execute_query "SELECT 1" over HTTP on a read connection (wrk, 16 connections, 10 s) against
# pgbench running the same four statements per transaction on 5 clients, in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${VELLUMDOCK_BENCH_BIN:-$root/build/bench/bench}/mcp_http/mcp_http_server
here="$root/bench/mcp_http"
. "$root/bench/support/services.sh"
work=$(mktemp -d /tmp/vd-bench-mcp-http.XXXXXX)
server=""
finish() {
  if [ -n "$server" ]; then exec 3>&-; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
  bench_services_stop
}
trap finish EXIT
bench_services
set -a
. "$VELLUMDOCK_TEST_ENV_FILE"
set +a
mkdir -p "$work/data"
cat > "$work/data/connections.json" <<JSON
{"version":3,"connections":[{"id":"bench","name":"Bench","host":"$VELLUMDOCK_TEST_PG_HOST",
"port":$VELLUMDOCK_TEST_PG_PORT,"database":"$VELLUMDOCK_TEST_PG_DATABASE","user":"$VELLUMDOCK_TEST_PG_USER",
"sslMode":null,"driver":"postgres","password":"$VELLUMDOCK_TEST_PG_PASSWORD",
"passwordStorage":{"kind":"plaintext"},"mcpAccess":"read"}]}
JSON
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkfifo "$work/in"
VELLUMDOCK_DATA_DIR="$work/data" "$bin" "$port" < "$work/in" > "$work/server.out" 2> "$work/server.err" &
server=$!
exec 3> "$work/in"
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
url="http://127.0.0.1:$port/mcp"
call() { curl -sS -H 'Content-Type: application/json' --data-binary "$1" "$url"; echo; }
call '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":"bench"}}}' > "$work/connect.out"
grep -q '"connected' "$work/connect.out" || { cat "$work/connect.out" "$work/server.err" >&2; exit 1; }
probe=$(call '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_query","arguments":{"connection_id":"bench","sql":"SELECT 1"}}}')
measured="execute_query SELECT 1"
if echo "$probe" | grep -q 'is not available yet'; then
  # Without the query tool only the transport and the handler can be measured: a ping each.
  export VD_MCP_BODY='{"jsonrpc":"2.0","id":1,"method":"ping"}'
  measured="ping (execute_query is not built yet)"
elif echo "$probe" | grep -q 'isError'; then
  echo "execute_query fails: $probe" >&2
  exit 1
fi

wrk -t 4 -c 16 -d 10s --latency -s "$here/post.lua" "$url" > "$work/wrk.out"
ours_tps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
ours_p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" || true)

PGPASSWORD=$VELLUMDOCK_TEST_PG_PASSWORD pgbench -n -c 5 -j 5 -T 10 -f "$here/select1.sql" \
  -h "$VELLUMDOCK_TEST_PG_HOST" -p "$VELLUMDOCK_TEST_PG_PORT" -U "$VELLUMDOCK_TEST_PG_USER" \
  "$VELLUMDOCK_TEST_PG_DATABASE" > "$work/pgbench.out" 2>&1
pg_tps=$(awk '/^tps = / {print $3; exit}' "$work/pgbench.out")

echo "$measured over HTTP (wrk, 16 connections): $ours_tps requests/s, p99 $ours_p99"
[ -n "$errors" ] && echo "wrk: $errors"
echo "pgbench -c 5 (BEGIN; SET TRANSACTION READ ONLY; SELECT 1; ROLLBACK): $pg_tps transactions/s"
/usr/bin/python3 - "$ours_tps" "$pg_tps" "$ours_p99" <<'PY'
import sys
ours, pg, p99 = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
ms = next(float(p99[:-len(u)]) * f for u, f in sorted(unit.items(), key=lambda x: -len(x[0])) if p99.endswith(u))
print(f"ratio {ours / pg:.2f} (target at least 0.67): {'met' if ours / pg >= 2 / 3 else 'missed'}; "
      f"p99 {ms:.2f} ms (target under 20 ms): {'met' if ms < 20 else 'missed'}")
PY
