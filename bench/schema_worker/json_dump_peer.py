"""Writes the JSON document of argv[1] as python3 would: json.load once, then the median of five
timed json.dump runs (compact, to a temporary file renamed into place). Prints milliseconds."""
import json
import os
import statistics
import sys
import time

with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
target = sys.argv[2]
times = []
for _ in range(5):
    started = time.perf_counter()
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump(doc, out, separators=(",", ":"), ensure_ascii=False)
    os.replace(tmp, target)
    times.append(time.perf_counter() - started)
print(f"{statistics.median(times) * 1000:.3f}")
