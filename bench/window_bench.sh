#!/usr/bin/env bash
# Usage: bench/window_bench.sh [rounds]   (QUILLMAR_BENCH_BUILD picks the build directory)
# Times unlock_vault, get_vault_data and lock_vault on the large benchmark vault in
# the real window (a build with the test hooks, under Xvfb, through the page's bridge),
# beside Argon2id alone at the format's costs, and the core parts (bench_open), all in
# one private display, D-Bus session and home.
# Prints a table; with --json <file> also writes the figures as JSON.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

rounds=5
json_out=""
while (($# > 0)); do
  case $1 in
    --json) json_out=$2; shift 2 ;;
    *) rounds=$1; shift ;;
  esac
done
build=${QUILLMAR_BENCH_BUILD:-build-bench}

# Only what the run needs: the application with its page, the vault maker, bench_open.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_TEST_HOOKS=ON \
  -DQUILLMAR_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${QUILLMAR_JOBS:-$(nproc)}" \
  --target corvantel-vault window_vault_tool bench_open >/dev/null
webdriver=$(command -v WebKitWebDriver)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUILLMAR_WEBDRIVER=$webdriver sh tests/e2e/run_e2e.sh python3 bench/window_bench.py \
  "$build/bin/corvantel-vault" "$work" "$build/bench/window_vault_tool" "$rounds" \
  "$build/bench/bench_open" >"$work/window.out"
tail -n 1 "$work/window.out" >"$work/window.json"

python3 - "$work/window.json" "$json_out" <<'PY'
import json, sys
window = json.load(open(sys.argv[1]))
core = window.pop("core_ms")
kdf = window["kdf"]
print(f"Vault: 10,000 records, {window['doc_bytes'] / 1e6:.1f} MB of document; "
      f"medians of {window['rounds']} rounds in the page")
print(f"{'Argon2id alone (256 MiB, 3, 2)':<44}{kdf * 1000:9.0f} ms")
print(f"{'  the same, before each round':<44}{window['kdf_between'] * 1000:9.0f} ms")
for name in ("unlock_vault", "get_vault_data", "lock_vault"):
    extra = f"  (KDF + {100 * (window[name] - kdf) / kdf:.0f} %)" if name == "unlock_vault" else ""
    print(f"{name + ' answered to the page':<44}{window[name] * 1000:9.0f} ms{extra}")
for name in ("unlock_vault", "get_vault_data"):
    arrival = window[name + "_arrival"]
    print(f"{'  ' + name + ': the answer at the bridge':<44}{arrival * 1000:9.0f} ms")
    if name == "unlock_vault":
        print(f"{'    over the derivation of its round':<44}"
              f"{window['unlock_over_kdf_by_round']:9.2f} x")
    print(f"{'  ' + name + ': the bridge' + chr(39) + 's JSON.parse':<44}"
          f"{window[name + '_parse'] * 1000:9.0f} ms")
labels = {"ReadDocument": "document read (decrypted bytes)",
          "NlohmannParse": "nlohmann::json::parse, same bytes",
          "DecryptAndRead": "decrypt + document read",
          "GetVaultDataAnswer": "get_vault_data answer text",
          "UnlockWithoutKdf": "unlock_vault without the KDF"}
for key, label in labels.items():
    if key in core:
        print(f"{label:<44}{core[key]:9.1f} ms")
if "ReadDocument" in core and "NlohmannParse" in core:
    print(f"{'read vs nlohmann::json::parse':<44}{core['NlohmannParse'] / core['ReadDocument']:9.2f} x")
if sys.argv[2]:
    json.dump({"window": window, "core_ms": core}, open(sys.argv[2], "w"), indent=1)
PY
