#!/usr/bin/env bash
# Runs the vault document benchmark and the window benchmark (bench/window_bench.sh),
# rewrites the performance tables in docs/PERFORMANCE.md and prints the opening figures beside
# their anchors (bench/goals_table.py), which it writes into docs/PERFORMANCE.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh --bench
. scripts/trees.sh
scripts/build.sh "$TEST_TREE" "${TEST_TREE_ARGS[@]}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/bench/bench_vault --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$out"

python3 - "$out" docs/PERFORMANCE.md <<'PY'
import json, re, sys
data = json.load(open(sys.argv[1]))
rows = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].removeprefix("BM_Vault")
    unit = b["time_unit"]
    rows[name] = (f'{b["real_time"]:.1f} {unit}', f'{b.get("peak_MiB", 0):.1f}', f'{b.get("doc_MiB", 0):.1f}')
labels = {
    "ReadText": "read from text", "ReadBytes": "read from bytes",
    "ReadWithDefaults": "read `{\"vault_id\":\"x\"}` (default made)",
    "WriteCompact": "compact write", "ToJsonValue": "`to_json_value`",
    "FromJsonValue": "`from_json_value`",
}
lines = ["| operation | median time | peak heap (MiB) |", "|---|---|---|"]
for key, label in labels.items():
    if key in rows:
        lines.append(f"| {label} | {rows[key][0]} | {rows[key][1]} |")
doc = next(iter(rows.values()))[2] if rows else "?"
ctx = data["context"]
table = "\n".join(lines) + (
    f"\n\nDocument: 10,000 records x 12 fields with field metadata, 150,000 field-version stamps, "
    f"1,000 reminders, 500 recycle-bin entries, 2,000 login-history entries ({doc} MiB of compact JSON). "
    f"Measured on {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz.")
readme = open(sys.argv[2]).read()
block = "<!-- perf:start -->\n" + table + "\n<!-- perf:end -->"
if "<!-- perf:start -->" in readme:
    readme = re.sub(r"<!-- perf:start -->.*?<!-- perf:end -->", lambda m: block, readme, flags=re.S)
else:
    readme = readme.rstrip("\n") + "\n\n## The document's JSON\n\n" + block + "\n"
open(sys.argv[2], "w").write(readme)
print(table)
PY

# Opening the large vault in the real window, beside the key derivation alone, and
# the goals beside their anchors (keepassxc-cli, skipped when absent) in docs/PERFORMANCE.md.
bench/window_bench.sh --json "$out.window"
python3 bench/window_table.py "$out.window" docs/PERFORMANCE.md
bench/keepassxc_anchor.sh --json "$out.anchor"
# Growth: the same work at 10,000 and 100,000 records (the save with storage's steps and with
# the application's; bench_save sets the allocator as the program does).
growth=()
for run in bench_save:BM_SaveSessionGrowth bench_vault_ops:BM_SearchAnswerGrowth \
  bench_password_health:BM_LocalScanAnswer; do
  build/bench/${run%%:*} --benchmark_filter="${run#*:}" --benchmark_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >"$out.${run%%:*}"
  growth+=("$out.${run%%:*}")
done
# The import of 100,000 rows into 10,000 records: dry run and execute.
build/bench/bench_import_plan --benchmark_filter='BM_(DryRunImport|ExecuteImport)100kInto10k/' \
  --benchmark_format=json >"$out.import"
echo
python3 bench/goals_table.py "$out.window" "$out.anchor" docs/PERFORMANCE.md \
  --import "$out.import" --growth "${growth[@]}"
rm -f "$out.window" "$out.anchor" "$out.import" "${growth[@]}"
