"""Prints the opening figures beside their anchors and writes them into a document.

    goals_table.py <window figures.json> <anchor figures.json> [<document.md>...]
                   [--import <bench_import_plan.json>] [--growth <benchmark.json>...]

The window figures are window_bench.sh --json's, the anchor's keepassxc_anchor.sh
--json's; the growth files are Google Benchmark JSON (medians) of benchmarks run at
/10000 and /100000 records; the import file is bench_import_plan's (dry run and execute
of 100,000 rows into 10,000 records). In each document given, the table replaces the one between its
"<!-- goals:start -->" and "<!-- goals:end -->" lines (appended when there is none).
"""

import json
import os
import re
import sys

args = sys.argv[1:]
growth_files = args[args.index("--growth") + 1:] if "--growth" in args else []
args = args[:args.index("--growth")] if "--growth" in args else args
import_file = None
if "--import" in args:
    at = args.index("--import")
    import_file = args[at + 1]
    args = args[:at] + args[at + 2:]
figures = json.load(open(args[0]))
window, core = figures["window"], figures["core_ms"]
anchor = json.load(open(args[1]))
kdf = window["kdf"]


def machine():
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = ", ".join(f"{x:.0f}" for x in os.getloadavg())
    return f"{os.cpu_count()} cores, {model}, load average {load} at the end of the run"


rows = []
open_ms = core.get("UnlockWithoutKdf")
if open_ms is not None and anchor.get("beyond_kdf_s") is not None:
    peer_ms = anchor["beyond_kdf_s"] * 1000
    rows.append(("open 10,000 records beyond the key derivation (`unlock_vault` without it)",
                 f"{open_ms:.0f} ms", f"keepassxc-cli `export` beyond its derivation: {peer_ms:.0f} ms",
                 f"{peer_ms / open_ms:.1f}x cheaper", ">= 10x cheaper"))
else:
    rows.append(("open 10,000 records beyond the key derivation", "-",
                 "keepassxc-cli not installed", "-", ">= 10x cheaper"))
# Each window figure split into the answer's arrival at the bridge, which the goal
# is set on, and the page's own JSON.parse of it, which the goal does not count: no
# change to the core or to the answer's way can take that off.
for name, anchor_label, goal in (("unlock_vault", "Argon2id alone (256 MiB, 3, 2)", "<= 1.2x"),
                                 ("get_vault_data", "Argon2id alone", "<= 0.12x")):
    rows.append((f"`{name}` in the window", f"{window[name] * 1000:.0f} ms",
                 f"{anchor_label}: {kdf * 1000:.0f} ms", f"{window[name] / kdf:.2f}x", ""))
    arrival = window[name + "_arrival"]
    rows.append(("of which its answer's arrival at the bridge", f"{arrival * 1000:.0f} ms",
                 f"Argon2id alone: {kdf * 1000:.0f} ms", f"{arrival / kdf:.2f}x", goal))
    parse = window[name + "_parse"]
    rows.append(("of which the page's `JSON.parse` of its answer", f"{parse * 1000:.0f} ms",
                 f"Argon2id alone: {kdf * 1000:.0f} ms", f"{parse / kdf:.2f}x", ""))
for key, label in (("DecryptAndRead", "decrypt and read the document (core)"),
                   ("GetVaultDataAnswer", "`get_vault_data` answer text (core)")):
    if key in core:
        rows.append((label, f"{core[key]:.1f} ms", "", "", ""))

growth_labels = {"BM_SaveSessionGrowth": "save one record",
                 "BM_SaveSessionGrowthSyncSteps": "save one record, the application's steps",
                 "BM_SearchAnswerGrowth": "search and its answer",
                 "BM_LocalScanAnswer": "the local scan and its answer"}
medians = {}
for path in growth_files:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
            name, _, size = b["run_name"].partition("/")
            medians[(name, size.split("/")[0])] = b["real_time"]
for name, label in growth_labels.items():
    small, large = medians.get((name, "10000")), medians.get((name, "100000"))
    if small and large:
        rows.append((f"{label} at 100,000 records", f"{large:.0f} ms",
                     f"the same at 10,000: {small:.0f} ms", f"{large / small:.1f}x", "<= 11x"))

if import_file:
    runs = {b["run_name"]: b for b in json.load(open(import_file))["benchmarks"]
            if not b.get("error_occurred") and b.get("run_type", "iteration") == "iteration"}
    dry = runs.get("BM_DryRunImport100kInto10k/iterations:3")
    done = runs.get("BM_ExecuteImport100kInto10k/iterations:3")
    if dry:
        rows.append(("import dry run, 100,000 rows into 10,000 records",
                     f"{dry['real_time']:.0f} ms", "", "", "<= 2500 ms"))
    if done:
        rows.append(("import execute (plan, recovery point, save, read-back check)",
                     f"{done['real_time']:.0f} ms", "", "", "<= 2500 ms"))
        rows.append(("peak heap of the import execute", f"{done['peak_MiB']:.0f} MiB", "", "",
                     "<= 500 MiB"))

lines = ["| figure | measured | anchor | ratio | goal |", "|---|---|---|---|---|"]
lines += ["| " + " | ".join(row) + " |" for row in rows]
table = "\n".join(lines) + (
    f"\n\nMedians: {window['rounds']} rounds in the real window under Xvfb, 3 repetitions of "
    f"`bench_open`, {anchor.get('rounds', 0)} runs of keepassxc-cli; the vault is "
    f"bench/large_vault.h's lean one ({window['doc_bytes'] / 1e6:.1f} MB of document). "
    f"Machine: {machine()}.")
print(table)
# Every document given gets the same table (docs/PERFORMANCE.md).
for path in args[2:]:
    text = open(path).read() if os.path.exists(path) else ""
    block = "<!-- goals:start -->\n" + table + "\n<!-- goals:end -->"
    if "<!-- goals:start -->" in text:
        text = re.sub(r"<!-- goals:start -->.*?<!-- goals:end -->", lambda m: block, text,
                      flags=re.S)
    else:
        text = text.rstrip("\n") + ("\n\n" if text else "") + block + "\n"
    open(path, "w").write(text)
