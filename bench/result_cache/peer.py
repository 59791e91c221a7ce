#!/usr/bin/python3
"""python3-msgpack packing + writing and reading + unpacking the same 10,000 x 20 entry."""
import os, statistics, sys, tempfile, time, tracemalloc
import msgpack

ROWS, COLS = 10_000, 20
names = [f"col_{j:02d}" for j in range(COLS)]

def cell(i, j):
    k = j % 5
    if k == 0: return i * j - 5000
    if k == 1: return i * 0.25 + j
    if k == 2: return f"value-{i}-{j}"
    if k == 3: return None if i % 7 == 0 else (i % 2) == 1
    return (i * 2654435761) % (1 << 63)

entry = {"storedAt": 1, "statements": [{
    "columns": [{"name": n, "data_type": "text", "column_kind": "text"} for n in names],
    "rows": [{names[j]: cell(i, j) for j in range(COLS)} for i in range(ROWS)],
    "query_time_ms": 12, "truncated": False}]}

path = os.path.join(tempfile.mkdtemp(prefix="vd-msgpack-peer-"), "e_0.bin")

def put():
    data = msgpack.packb(entry, use_bin_type=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    return len(data)

def load():
    with open(path, "rb") as f:
        return msgpack.unpackb(f.read(), raw=False)

def bench(name, fn, reps=10):
    times = []
    for _ in range(reps):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    tracemalloc.start(); fn(); _, peak = tracemalloc.get_traced_memory(); tracemalloc.stop()
    size = os.path.getsize(path)
    med = statistics.median(times)
    print(f"python3-msgpack {name:5s} {med*1e3:8.1f} ms  {size/med/1e6:8.1f} MB/s  "
          f"file {size/1e6:.2f} MB  peak {peak/1e6:.1f} MB")

bench("put", put)
bench("load", load)
os.remove(path); os.rmdir(os.path.dirname(path))
