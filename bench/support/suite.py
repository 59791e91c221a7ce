"""What the suite's comparison benchmarks share: the test-services parameters, turn-about timing
(A B A B ..., the median of each side's turns), whole-process runs with their peak resident set,
long-lived `vellumdock-invoke` and `psql` sessions, and the rows that bench/results.md is written
from.

  import suite
  env = suite.services()
  with suite.Invoke() as vd, suite.Psql(env) as pg:
      vd.connect_postgres(env)
      got = suite.turns({"vellumdock": lambda: vd.timed("get_records", args)[0],
                         "psql": lambda: pg.timed(sql)[0]})
  suite.row("Paged read", "page 500, PostgreSQL", got["vellumdock"], "psql", got["psql"], target=1.2)

A row goes to $VELLUMDOCK_BENCH_ROWS (one JSON object a line) and is printed. A session's call
that gets no answer raises BenchError with what the process wrote to its error stream."""
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

QUICK = os.environ.get("VELLUMDOCK_BENCH_QUICK") == "1"
TURNS = 2 if QUICK else 5
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELLUMDOCK_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))


class BenchError(RuntimeError):
    pass


def read_env(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if len(value) >= 2 and value[0] == "'" and value[-1] == "'":
                value = value[1:-1]
            out[key] = value
    return out


def services():
    path = os.environ.get("VELLUMDOCK_TEST_ENV_FILE")
    if not path:
        raise BenchError("VELLUMDOCK_TEST_ENV_FILE is not set: run through bench/run")
    env = read_env(path)
    env["SQLITE_DIR"] = os.environ.get("VELLUMDOCK_BENCH_SQLITE_DIR", "")
    return env


def binary(name):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        # a tree that also builds the tests keeps the command driver with them
        path = os.path.join(BUILD, "tests", "tools", name)
    if not os.path.exists(path):
        raise BenchError(f"{path} is missing: run through bench/run")
    return path


def median(xs):
    return statistics.median(xs)


def turns(cases, count=TURNS):
    """Runs each case once per turn, in the same order every turn; the median of each case's
    figures."""
    got = {name: [] for name in cases}
    for _ in range(count):
        for name, fn in cases.items():
            got[name].append(fn())
    return {name: median(xs) for name, xs in got.items()}


def turns_of(cases, count=TURNS):
    """turns() for cases that answer a dict of figures: the median of each figure of each case."""
    got = {name: [] for name in cases}
    for _ in range(count):
        for name, fn in cases.items():
            got[name].append(fn())
    return {name: {key: median([d[key] for d in ds]) for key in ds[0]} for name, ds in got.items()}


def figures(argv, env=None):
    """One run of a benchmark binary that prints one JSON object of figures as its last line."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        raise BenchError(f"{argv[0]} exited {done.returncode}: {done.stderr.decode(errors='replace')[-500:]}")
    return json.loads(done.stdout.decode().strip().splitlines()[-1])


class Load:
    """`stress-ng --cpu N` (N: every core) beside what runs inside the with-block; `text` says so
    in a row's name."""

    def __init__(self, cpus=None):
        self.cpus = cpus or os.cpu_count()
        self.text = f"stress-ng --cpu {self.cpus} beside"
        self.proc = None

    def __enter__(self):
        if not shutil.which("stress-ng"):
            raise BenchError("stress-ng is missing (scripts/install-deps)")
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(self.cpus), "--quiet"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(0.5)  # its workers are up
        return self

    def __exit__(self, *exc):
        # stress-ng's workers are its children in its own process group
        os.killpg(self.proc.pid, 15)
        self.proc.wait()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_network_works():
    return subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode == 0


def in_private_network(argv, ports, env=None):
    """Runs argv to its end in a network namespace of its own (`unshare -n`, its loopback up),
    where 127.0.0.1:PORT for each of `ports` still reaches the host's PORT (a socat on each side
    of a Unix socket): a fixed port bound in there collides with nothing outside, nor with another
    run. A non-zero exit raises."""
    work = tempfile.mkdtemp(prefix="vd-bench-netns-")
    outside = []
    try:
        for port in ports:
            sock = os.path.join(work, f"{port}.sock")
            outside.append(subprocess.Popen(["socat", f"UNIX-LISTEN:{sock},fork", f"TCP:127.0.0.1:{port}"],
                                            stderr=subprocess.DEVNULL))
            for _ in range(200):
                if os.path.exists(sock):
                    break
                time.sleep(0.01)
        inside = "ip link set lo up || exit 1\n"
        for port in ports:
            inside += (f"socat TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr "
                       f"UNIX-CONNECT:{os.path.join(work, f'{port}.sock')} 2> /dev/null &\n"
                       f"for _ in $(seq 200); do (exec 3<> /dev/tcp/127.0.0.1/{port}) 2> /dev/null && break; "
                       "sleep 0.01; done\n")
        inside += '"$@"; rc=$?; kill $(jobs -p) 2> /dev/null; wait; exit $rc\n'
        done = subprocess.run(["unshare", "-n", "bash", "-c", inside, "bash", *argv], env=env)
        if done.returncode != 0:
            raise BenchError(f"{argv[0]} in a private network exited {done.returncode}")
    finally:
        for proc in outside:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def at_rest_and_loaded(cases):
    """turns_of(cases) at rest, then again beside a Load: (at rest, loaded, the load's text)."""
    rest = turns_of(cases)
    with Load() as load:
        loaded = turns_of(cases)
    return rest, loaded, load.text


def loaded_row(section, name, ours, peer_name, peer, rest_ratio, **kw):
    """A row measured under load, whose target is at most twice the ratio at rest."""
    return row(section, name, ours, peer_name, peer, target_text=f"<= 2x the at-rest {rest_ratio:.2f}x",
               met=ours / peer <= 2 * rest_ratio, **kw)


def save_postgres(data_dir, env, connection_id, name, **extra):
    """Writes a data folder whose connections.json holds the test PostgreSQL as one saved
    connection, its password stored with the record; `extra` adds members (mcpAccess ...)."""
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "connections.json"), "w") as f:
        json.dump({"version": 3, "connections": [{
            "id": connection_id, "name": name, "host": env["VELLUMDOCK_TEST_PG_HOST"],
            "port": int(env["VELLUMDOCK_TEST_PG_PORT"]), "database": env["VELLUMDOCK_TEST_PG_DATABASE"],
            "user": env["VELLUMDOCK_TEST_PG_USER"], "sslMode": None, "password": env["VELLUMDOCK_TEST_PG_PASSWORD"],
            "passwordStorage": {"kind": "plaintext"}, "driver": "postgres", **extra}]}, f)


def clean_env(**extra):
    home = tempfile.mkdtemp(prefix="vd-bench-home-")
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "VELLUMDOCK_DATA_DIR": os.path.join(home, "data"),
           "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def whole_process(argv, stdin_bytes=None, env=None, stdout_path=os.devnull):
    """One run of a command, its output to `stdout_path`: wall seconds and peak resident set in
    bytes. A non-zero exit raises. The peak comes from /usr/bin/time: a child forked from this
    interpreter would count the interpreter's own pages in its peak."""
    with tempfile.NamedTemporaryFile(prefix="vd-bench-peak-") as peak, open(stdout_path, "wb") as out:
        started = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv],
                                stdin=subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.PIPE, env=env)
        if stdin_bytes is not None:
            proc.stdin.write(stdin_bytes)
            proc.stdin.close()
        err = proc.stderr.read()
        proc.wait()
        took = time.perf_counter() - started
        if proc.returncode != 0:
            raise BenchError(f"{argv[0]} exited {proc.returncode}: {err.decode(errors='replace')[-500:]}")
        return took, int(open(peak.name).read().split()[-1]) * 1024


def rss(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise BenchError(f"no {field} for process {pid}")


def pg_connect_params(env):
    return {"name": "bench", "host": env["VELLUMDOCK_TEST_PG_HOST"], "port": int(env["VELLUMDOCK_TEST_PG_PORT"]),
            "database": env["VELLUMDOCK_TEST_PG_DATABASE"], "user": env["VELLUMDOCK_TEST_PG_USER"],
            "password": env["VELLUMDOCK_TEST_PG_PASSWORD"], "sslMode": "disable", "driver": "postgres"}


def mysql_connect_params(env):
    return {"name": "bench", "host": env["VELLUMDOCK_TEST_MYSQL_HOST"], "port": int(env["VELLUMDOCK_TEST_MYSQL_PORT"]),
            "database": env["VELLUMDOCK_TEST_MYSQL_DATABASE"], "user": env["VELLUMDOCK_TEST_MYSQL_USER"],
            "password": env["VELLUMDOCK_TEST_MYSQL_PASSWORD"], "sslMode": "disable", "driver": "mysql"}


def sqlite_connect_params(file):
    return {"name": "bench", "host": "", "port": 0, "database": "main", "user": "", "password": "", "sslMode": None,
            "driver": "sqlite", "filePath": file}


def psql_argv(env, *extra):
    return ["psql", "-X", "-h", env["VELLUMDOCK_TEST_PG_HOST"], "-p", env["VELLUMDOCK_TEST_PG_PORT"],
            "-U", env["VELLUMDOCK_TEST_PG_USER"], "-d", env["VELLUMDOCK_TEST_PG_DATABASE"], *extra]


def psql_env(env):
    return {**clean_env(), "PGPASSWORD": env["VELLUMDOCK_TEST_PG_PASSWORD"]}


def mariadb_argv(env, *extra):
    return ["mariadb", "-h", env["VELLUMDOCK_TEST_MYSQL_HOST"], "-P", env["VELLUMDOCK_TEST_MYSQL_PORT"],
            "-u", env["VELLUMDOCK_TEST_MYSQL_USER"], *extra, env["VELLUMDOCK_TEST_MYSQL_DATABASE"]]


def mariadb_env(env):
    return {**clean_env(), "MYSQL_PWD": env["VELLUMDOCK_TEST_MYSQL_PASSWORD"]}


class LineProcess:
    """A child that answers lines: write a request, read until a line the caller accepts."""

    def __init__(self, argv, env):
        # the error stream goes to a file, so that a chatty child never blocks on a full pipe
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     env=env, bufsize=0)
        self.out = self.proc.stdout
        self.pending = b""

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def readline(self, timeout=120):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.out], [], [], timeout)
            chunk = os.read(self.out.fileno(), 1 << 20) if ready else b""
            if not chunk:
                self.err.seek(0)
                err = self.err.read()[-4000:]
                raise BenchError(f"{self.proc.args[0]} gave no answer: {err.decode(errors='replace')}")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Invoke(LineProcess):
    """One `vellumdock-invoke` process: interface commands on connections it keeps open."""

    def __init__(self, *extra):
        self.home = clean_env()
        super().__init__([binary("vellumdock-invoke"), *extra], self.home)

    def call(self, cmd, args=None):
        self.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())
        line = self.readline()
        answer = json.loads(line)
        if "ok" not in answer:
            raise BenchError(f"{cmd} failed: {line[:500].decode(errors='replace')}")
        return answer["ok"], len(line)

    def timed(self, cmd, args=None):
        started = time.perf_counter()
        ok, size = self.call(cmd, args)
        return time.perf_counter() - started, ok, size

    def connect(self, cid, params):
        self.call("connect", {"id": cid, "params": params})

    def close(self):
        super().close()
        shutil.rmtree(self.home["HOME"], ignore_errors=True)


class Psql(LineProcess):
    """One psql on an open connection, statements piped in; each answered up to an echoed mark."""
    MARK = b"-- vd bench mark --"

    def __init__(self, env, *extra):
        super().__init__(psql_argv(env, "-At", "-q", *extra), psql_env(env))

    def run(self, sql):
        self.write(sql.encode() + b";\n\\echo " + self.MARK + b"\n")
        lines = 0
        while self.readline() != self.MARK:
            lines += 1
        return lines

    def timed(self, sql):
        started = time.perf_counter()
        lines = self.run(sql)
        return time.perf_counter() - started, lines


def row(section, name, ours, peer_name, peer, unit="ms", target=None, target_text=None, met=None, method="",
        remedy="", note=""):
    """One line of bench/results.md. `ours` and `peer` are figures in `unit` (None: not built,
    with `note` saying why); `target` is the highest ratio allowed, or `met` says whether a target
    stated in `target_text` holds."""
    ratio = ours / peer if ours is not None and peer else None
    if met is None and target is not None and ratio is not None:
        met = ratio <= target
    if target_text is None and target is not None:
        target_text = f"<= {target:g}x"
    entry = {"section": section, "row": name, "ours": ours, "peer_name": peer_name, "peer": peer, "unit": unit,
             "ratio": ratio, "target": target_text, "met": met, "method": method, "remedy": remedy, "note": note}
    path = os.environ.get("VELLUMDOCK_BENCH_ROWS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
    shown = "not built" if ours is None else f"{ours:.3f} {unit}"
    peer_shown = "" if peer is None else f"{peer:.3f} {unit}"
    ratio_shown = "" if ratio is None else f" {ratio:.2f}x"
    verdict = "" if met is None else (" [ok]" if met else " [MISSED " + (target_text or "") + "]")
    print(f"{section} / {name}: vellumdock {shown}, {peer_name} {peer_shown}{ratio_shown}{verdict}"
          + (f" ({note})" if note else ""), flush=True)
    return met


def not_built(section, name, peer_name, peer, what, unit="ms", target_text=None, method=""):
    return row(section, name, None, peer_name, peer, unit=unit, target_text=target_text, method=method,
               note=f"not built: {what}")


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def _main(argv):
    """`suite.py row --section S --name N --ours X --peer-name P --peer Y [--unit U] [--target R |
    --target-text T --met yes|no] [--method M] [--remedy R]`: one row from a shell benchmark."""
    import argparse
    parser = argparse.ArgumentParser(prog="suite.py row")
    parser.add_argument("what", choices=["row"])
    for name in ("section", "name", "peer-name"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--ours", type=float, required=True)
    parser.add_argument("--peer", type=float, required=True)
    parser.add_argument("--unit", default="ms")
    parser.add_argument("--target", type=float)
    parser.add_argument("--target-text")
    parser.add_argument("--met", choices=["yes", "no"])
    parser.add_argument("--method", default="")
    parser.add_argument("--remedy", default="")
    a = parser.parse_args(argv)
    row(a.section, a.name, a.ours, a.peer_name, a.peer, unit=a.unit, target=a.target, target_text=a.target_text,
        met=None if a.met is None else a.met == "yes", method=a.method, remedy=a.remedy)


if __name__ == "__main__":
    _main(sys.argv[1:])
