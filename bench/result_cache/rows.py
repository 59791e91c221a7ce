"""The tab cache rows: put and load of the 10,000 x 20 entry through the result cache
(result_cache_bench) against python3-msgpack packing and unpacking the same data (peer.py), one
run of each per turn, in turn."""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
ours_bin = suite.binary("bench/result_cache/result_cache_bench")
out = os.path.join(tempfile.mkdtemp(prefix="vd-bench-cache-"), "ours.json")
figures = {"ours put": [], "ours load": [], "peer put": [], "peer load": []}
for _ in range(suite.TURNS):
    subprocess.run([ours_bin, "--benchmark_format=console", f"--benchmark_out={out}", "--benchmark_out_format=json"],
                   stdout=subprocess.DEVNULL, check=True)
    with open(out) as f:
        for b in json.load(f)["benchmarks"]:
            kind = "put" if b["name"].startswith("BM_Put") else "load"
            figures[f"ours {kind}"].append(b["real_time"])
    printed = subprocess.run(["/usr/bin/python3", os.path.join(here, "peer.py")], stdout=subprocess.PIPE, check=True,
                             text=True).stdout
    for kind, ms in re.findall(r"python3-msgpack (put|load)\s+([0-9.]+) ms", printed):
        figures[f"peer {kind}"].append(float(ms))
method = (f"10,000 x 20 entry; our benchmark's mean per iteration and msgpack's median of 10, one run of each per turn, "
          f"{suite.TURNS} turns, medians")
for kind in ("put", "load"):
    suite.row("Tab cache", f"{kind} of a 10,000 x 20 entry", suite.median(figures[f"ours {kind}"]),
              "python3-msgpack", suite.median(figures[f"peer {kind}"]), method=method)
