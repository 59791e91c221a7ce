"""Throughput of 10,000 ping and 1,000 tools/list lines through one `vellumdock --mcp`, against a
python3 loop that reads, parses and writes each line (json.loads/json.dumps), on the same input in
the same run; then the latency of tools/list, one request at a time."""
import json
import os
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.mkdtemp(), "VELLUMDOCK_DATA_DIR": tempfile.mkdtemp()}
PY_LOOP = (
    "import json,sys\n"
    "out=sys.stdout\n"
    "for line in sys.stdin:\n"
    "    line=line.strip()\n"
    "    if not line: break\n"
    "    r=json.loads(line)\n"
    "    out.write(json.dumps({'jsonrpc':'2.0','id':r.get('id'),'result':{}},separators=(',',':'))+'\\n')\n"
    "    out.flush()\n"
)


def lines(method, count):
    return "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": method}) + "\n" for i in range(count)).encode()


def run_once(argv, data):
    started = time.perf_counter()
    done = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, check=True)
    took = time.perf_counter() - started
    return took, done.stdout.count(b"\n")


def best_of(argv, data, rounds=5):
    return min(run_once(argv, data)[0] for _ in range(rounds))


for method, count in (("ping", 10000), ("tools/list", 1000)):
    data = lines(method, count)
    ours = best_of([binary, "--mcp"], data)
    loop = best_of(["/usr/bin/python3", "-c", PY_LOOP], data)
    verdict = "ok" if ours <= loop else "SLOWER"
    print(f"{count} {method} lines: vellumdock {ours * 1000:.1f} ms, python3 loop {loop * 1000:.1f} ms [{verdict}]")

proc = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
request = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}) + "\n").encode()
samples = []
for _ in range(1000):
    started = time.perf_counter()
    proc.stdin.write(request)
    proc.stdin.flush()
    proc.stdout.readline()
    samples.append(time.perf_counter() - started)
proc.stdin.close()
proc.wait()
samples.sort()
p50 = samples[len(samples) // 2] * 1e3
p99 = samples[int(len(samples) * 0.99)] * 1e3
print(f"tools/list one at a time: p50 {p50:.3f} ms, p99 {p99:.3f} ms [{'ok' if p99 < 1.0 else 'OVER 1 ms'}]")
