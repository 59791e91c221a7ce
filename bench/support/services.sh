# Sourced by the benchmarks' run.sh (after `root` is set): `bench_services` makes sure the test
# servers run and exports VELLUMDOCK_TEST_ENV_FILE; the script's exit trap calls
# `bench_services_stop`, which stops only servers that bench_services started.
bench_started_dir=""

bench_services() {
  if [ -n "${VELLUMDOCK_TEST_ENV_FILE:-}" ] && [ -f "$VELLUMDOCK_TEST_ENV_FILE" ]; then return; fi
  if [ -z "${VELLUMDOCK_TEST_SERVICES_DIR:-}" ] || [ ! -f "$VELLUMDOCK_TEST_SERVICES_DIR/env" ]; then
    VELLUMDOCK_TEST_SERVICES_DIR=$(mktemp -d /tmp/vd-bench-services.XXXXXX)
    chmod 755 "$VELLUMDOCK_TEST_SERVICES_DIR"  # the servers run as their own users
    export VELLUMDOCK_TEST_SERVICES_DIR
    "$root/scripts/test-services" start > /dev/null
    bench_started_dir=$VELLUMDOCK_TEST_SERVICES_DIR
  fi
  export VELLUMDOCK_TEST_ENV_FILE="$VELLUMDOCK_TEST_SERVICES_DIR/env"
}

bench_services_stop() {
  if [ -n "$bench_started_dir" ]; then
    VELLUMDOCK_TEST_SERVICES_DIR=$bench_started_dir "$root/scripts/test-services" stop > /dev/null 2>&1 || true
    rm -rf "$bench_started_dir"
    bench_started_dir=""
  fi
}

# Loads the benchmark data (bench/data) once per run into the servers of bench_services and the
# SQLite folder $VELLUMDOCK_BENCH_SQLITE_DIR; small with VELLUMDOCK_BENCH_QUICK=1.
bench_data() {
  if [ "${VELLUMDOCK_BENCH_DATA_READY:-}" = 1 ]; then return; fi
  export VELLUMDOCK_BENCH_SQLITE_DIR=${VELLUMDOCK_BENCH_SQLITE_DIR:-$(dirname "$VELLUMDOCK_TEST_ENV_FILE")/bench-sqlite}
  local quick=()
  [ "${VELLUMDOCK_BENCH_QUICK:-}" = 1 ] && quick=(--quick)
  /usr/bin/python3 "$root/bench/data/generate.py" "$VELLUMDOCK_TEST_ENV_FILE" "$VELLUMDOCK_BENCH_SQLITE_DIR" "${quick[@]}"
  export VELLUMDOCK_BENCH_DATA_READY=1
}
