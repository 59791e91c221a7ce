"""Writes bench/results.md from the rows a run collected (suite.row, one JSON object a line):
machine, date, commit, one table per section (our figure, the peer's, the ratio, the target and
whether it holds), the method of each section, and a closing note naming each missed row.

  results.py ROWS_FILE OUT.md MODE [FAILED_FOLDER...]
      MODE: "full", "all" (with the slow folders) or "quick"; the folders whose run failed are named in
      the closing note (whatever targets they hold went unmeasured)
"""
import datetime
import json
import os
import platform
import subprocess
import sys

rows_file, out_path, mode = sys.argv[1:4]
failed = sys.argv[4:]
rows = []
if os.path.exists(rows_file):
    with open(rows_file) as f:
        rows = [json.loads(line) for line in f if line.strip()]


def cpu():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def memory():
    with open("/proc/meminfo") as f:
        kb = int(f.readline().split()[1])
    return f"{kb / 2**20:.0f} GB"


def commit():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def figure(value, unit):
    if value is None:
        return ""
    return f"{value:.3f} {unit}" if value < 10 else f"{value:.1f} {unit}"


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


lines = [
    "# Benchmark results",
    "",
    f"- Machine: {cpu()}, {os.cpu_count()} cores, {memory()}, {platform.system()} {platform.release()}",
    f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
    f"- Commit: {commit()}",
    f"- Run: `bench/run{' --' + mode if mode in ('quick', 'all') else ''}`"
    + (" (small data: checks that every benchmark runs; its figures are no measurement)" if mode == "quick" else ""),
    "- Every figure below was measured in this run; each side of a pair ran in turn with the other (A B A B ...).",
    "",
]
sections = []
for r in rows:
    if r["section"] not in sections:
        sections.append(r["section"])
missed = []
unbuilt = []
for section in sections:
    mine = [r for r in rows if r["section"] == section]
    lines += [f"## {section}", "", "| Measure | Vellumdock | Peer | Peer's figure | Ratio | Target | Met |",
              "|---|---|---|---|---|---|---|"]
    for r in mine:
        ours = figure(r["ours"], r["unit"]) if r["ours"] is not None else (r["note"] or "not built")
        ratio = f"{r['ratio']:.2f}x" if r["ratio"] is not None else ""
        met = "" if r["met"] is None else ("yes" if r["met"] else "**missed**")
        lines.append(f"| {cell(r['row'])} | {cell(ours)} | {cell(r['peer_name'])} | {figure(r['peer'], r['unit'])} | "
                     f"{ratio} | {cell(r['target'] or '')} | {met} |")
        # a measure compared with two peers is named once below
        if r["met"] is False and all((m["section"], m["row"]) != (r["section"], r["row"]) for m in missed):
            missed.append(r)
        if r["ours"] is None and all((u["section"], u["row"]) != (r["section"], r["row"]) for u in unbuilt):
            unbuilt.append(r)
    methods = []
    for r in mine:
        if r["method"] and r["method"] not in methods:
            methods.append(r["method"])
    lines.append("")
    lines += [f"Method: {m}." for m in methods]
    lines.append("")
lines += ["## Closing note", ""]
if not rows:
    lines.append("No benchmark wrote a row.")
if missed:
    lines.append("Missed targets:")
    lines += [f"- {r['section']} / {r['row']}: {figure(r['ours'], r['unit'])} against {r['target']}"
              + (f"; it would take: {r['remedy']}." if r["remedy"] else ".") for r in missed]
elif rows:
    lines.append("Every row with a figure and a target meets it.")
if failed:
    lines += ["", "Benchmarks that failed (their rows are missing or partial, their targets unmeasured):"]
    lines += [f"- {f}" for f in failed]
if unbuilt:
    lines += ["", "Rows without a figure:"]
    lines += [f"- {r['section']} / {r['row']}: {r['note'] or 'not built'}" for r in unbuilt]
with open(out_path, "w") as f:
    f.write("\n".join(lines) + "\n")
print(f"wrote {out_path}: {len(rows)} rows, {len(missed)} missed, {len(unbuilt)} without a figure, "
      f"{len(failed)} benchmarks failed")
