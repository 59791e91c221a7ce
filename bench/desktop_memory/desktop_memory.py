"""Resident memory of the idle desktop process under the test services' Xvfb with 10 open
connections, against 10 idle psql sessions on the same databases, turn about.

Each turn starts the real program (`vellumdock`, which becomes `vellumdock-app`) with a fresh data
directory, opens 10 PostgreSQL connections the way a user's shell would (`vellumdock connect URI`,
handed to the running instance, whose page saves and connects them), checks that the server sees
a session on each database, leaves it idle and reads VmRSS of the process and of its WebKit
helper processes from /proc.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

COUNT = 10
IDLE_SECONDS = 1 if suite.QUICK else 3
SECTION = "Memory"
ROW = f"RSS of the idle desktop process under Xvfb with {COUNT} open connections"
env = suite.services()
databases = [f"bench_idle_{i}" for i in range(COUNT)]


def shell_built():
    try:
        with open(os.path.join(suite.BUILD, "CMakeCache.txt")) as f:
            return any(line.strip() == "VELLUMDOCK_BUILD_SHELL:BOOL=ON" for line in f)
    except OSError:
        return False


def psql(sql, database=None):
    done = subprocess.run(suite.psql_argv({**env, "VELLUMDOCK_TEST_PG_DATABASE": database or "postgres"},
                                          "-At", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=suite.psql_env(env))
    if done.returncode != 0:
        raise suite.BenchError(f"psql failed on {sql!r}: {done.stderr[-500:]}")
    return done.stdout


def ensure_databases():
    have = set(psql("SELECT datname FROM pg_database WHERE datname LIKE 'bench_idle_%'").split())
    for name in databases:
        if name not in have:
            psql(f'CREATE DATABASE "{name}"')


def sessions_on_databases():
    """How many of the 10 databases have a client session open."""
    listed = ",".join(f"'{d}'" for d in databases)
    return int(psql("SELECT count(DISTINCT datname) FROM pg_stat_activity "
                    f"WHERE backend_type = 'client backend' AND datname IN ({listed})").strip() or 0)


def descendants(pid):
    """The processes below `pid` (the WebKit web and network processes)."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name is in parentheses and may hold spaces
        parent_of[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = [], [pid]
    while frontier:
        at = frontier.pop()
        children = [p for p, parent in parent_of.items() if parent == at]
        found += children
        frontier += children
    return found


def rss_or_zero(pid):
    try:
        return suite.rss(pid)
    except (OSError, suite.BenchError):
        return 0


def desktop_env():
    needed = ("VELLUMDOCK_TEST_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME")
    missing = [k for k in needed if not env.get(k)]
    if missing:
        raise suite.BenchError(f"the test services give no {', '.join(missing)}: no display or session bus")
    # the private session bus and its Secret Service, so that the keychain never prompts
    run_env = suite.clean_env()
    return {**run_env, "VELLUMDOCK_DATA_DIR": os.path.join(run_env["HOME"], "data"), "DISPLAY": env["VELLUMDOCK_TEST_DISPLAY"],
            "DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"], "XDG_RUNTIME_DIR": env["XDG_RUNTIME_DIR"],
            "XDG_DATA_HOME": env["XDG_DATA_HOME"], "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def desktop_turn():
    run_env = desktop_env()
    home, data = run_env["HOME"], run_env["VELLUMDOCK_DATA_DIR"]
    front = suite.binary("vellumdock")
    log = open(os.path.join(home, "desktop.log"), "wb")
    app = subprocess.Popen([front], env=run_env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(data, "cli.sock")):
            if app.poll() is not None or time.monotonic() > deadline:
                raise suite.BenchError("the desktop did not open its instance link: "
                                       + open(log.name, errors="replace").read()[-800:])
            time.sleep(0.05)
        if not os.readlink(f"/proc/{app.pid}/exe").endswith("vellumdock-app"):
            raise suite.BenchError(f"process {app.pid} is not vellumdock-app")
        for i, database in enumerate(databases):
            uri = (f"postgresql://{env['VELLUMDOCK_TEST_PG_USER']}@{env['VELLUMDOCK_TEST_PG_HOST']}:"
                   f"{env['VELLUMDOCK_TEST_PG_PORT']}/{database}")
            done = subprocess.run([front, "connect", uri, "--name", f"idle-{i}", "--password-stdin"],
                                  input=env["VELLUMDOCK_TEST_PG_PASSWORD"] + "\n", stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=run_env, timeout=60)
            if done.returncode != 0 or done.stdout.strip() != f"connected to idle-{i}":
                raise suite.BenchError(f"vellumdock connect answered {done.returncode}: {done.stdout}{done.stderr}")
        if app.poll() is not None:
            raise suite.BenchError("the desktop ended while connecting")
        open_now = sessions_on_databases()
        if open_now != COUNT:
            raise suite.BenchError(f"the server sees sessions on {open_now} of the {COUNT} databases")
        time.sleep(IDLE_SECONDS)
        own = suite.rss(app.pid)
        helpers = sum(rss_or_zero(p) for p in descendants(app.pid))
        return own / 2**20, (own + helpers) / 2**20
    finally:
        stop(app)
        log.close()
        shutil.rmtree(home, ignore_errors=True)


def psql_turn():
    sessions = [suite.Psql({**env, "VELLUMDOCK_TEST_PG_DATABASE": d}) for d in databases]
    try:
        for s in sessions:
            s.run("SELECT 1")
        time.sleep(IDLE_SECONDS)
        return sum(suite.rss(s.proc.pid) for s in sessions) / 2**20
    finally:
        for s in sessions:
            s.close()


if not shell_built():
    suite.not_built(SECTION, ROW, f"{COUNT} idle psql sessions (sum)", None,
                    "this build leaves the desktop layer out (VELLUMDOCK_BUILD_SHELL is OFF: GTK 3 or "
                    "WebKitGTK 4.1 is missing)", unit="MB")
    sys.exit(0)

ensure_databases()
got = {"own": [], "with helpers": [], "psql": []}
try:
    for _ in range(suite.TURNS):
        own, whole = desktop_turn()
        got["own"].append(own)
        got["with helpers"].append(whole)
        got["psql"].append(psql_turn())
        print(f"turn: desktop {own:.1f} MB ({whole:.1f} MB with its WebKit processes), "
              f"{COUNT} psql {got['psql'][-1]:.1f} MB", flush=True)
finally:
    # the test server is shared with the tests, which may list its databases
    for name in databases:
        psql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
fig = {k: suite.median(v) for k, v in got.items()}
method = (f"the real program under the test services' Xvfb, {COUNT} PostgreSQL connections opened by `vellumdock connect "
          f"URI` handed to it (the page saves and connects each; the server sees a session on each database), then "
          f"{IDLE_SECONDS} s idle; VmRSS of vellumdock-app, and with its WebKit child processes; against {COUNT} psql "
          f"sessions on the same databases after SELECT 1, VmRSS summed (shared pages count in each process); "
          f"{suite.TURNS} turns taken in turn, medians")
suite.row(SECTION, ROW, fig["own"], f"{COUNT} idle psql sessions (sum)", fig["psql"], unit="MB", method=method)
suite.row(SECTION, ROW + ", with its WebKit processes", fig["with helpers"], f"{COUNT} idle psql sessions (sum)",
          fig["psql"], unit="MB", method=method)
