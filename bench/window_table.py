"""Rewrites the window table of docs/PERFORMANCE.md from window_bench.sh --json output.

    window_table.py <figures.json> <docs/PERFORMANCE.md>
"""

import json
import re
import sys

figures = json.load(open(sys.argv[1]))
window, core = figures["window"], figures["core_ms"]
kdf = window["kdf"]


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


rows = [
    ("Argon2id alone at the format's costs (256 MiB, 3, 2)", ms(kdf)),
    ("`unlock_vault` answered to the page",
     f"{ms(window['unlock_vault'])} (KDF + {100 * (window['unlock_vault'] - kdf) / kdf:.0f} %)"),
    ("`get_vault_data` answered to the page", ms(window["get_vault_data"])),
    ("`lock_vault` answered to the page", ms(window["lock_vault"])),
]
for name in ("unlock_vault", "get_vault_data"):
    rows.append((f"`{name}`: its answer reaches the bridge in the page",
                 ms(window[name + "_arrival"])))
    rows.append((f"`{name}`: the bridge's `JSON.parse` of it", ms(window[name + "_parse"])))
labels = {
    "ReadDocument": "document read from its decrypted bytes",
    "NlohmannParse": "`nlohmann::json::parse` of the same bytes",
    "DecryptAndRead": "decrypt and read (no KDF)",
    "GetVaultDataAnswer": "`get_vault_data` answer text",
    "UnlockWithoutKdf": "`unlock_vault` without the KDF",
}
for key, label in labels.items():
    if key in core:
        rows.append((label, f"{core[key]:.1f} ms"))
if "ReadDocument" in core and "NlohmannParse" in core:
    rows.append(("document read vs `nlohmann::json::parse`",
                 f"{core['NlohmannParse'] / core['ReadDocument']:.2f}x faster"))
lines = ["| step | median |", "|---|---|"] + [f"| {a} | {b} |" for a, b in rows]
table = "\n".join(lines) + (
    f"\n\nThe real window under Xvfb, timed in the page around `window.quillmar.invoke` "
    f"(median of {window['rounds']} rounds); the vault is bench/large_vault.h's "
    f"({window['doc_bytes'] / 1e6:.1f} MB of document). The rows below the page's are "
    f"Google Benchmark medians of `bench_open`.")
readme = open(sys.argv[2]).read()
block = "<!-- window-perf:start -->\n" + table + "\n<!-- window-perf:end -->"
if "<!-- window-perf:start -->" in readme:
    readme = re.sub(r"<!-- window-perf:start -->.*?<!-- window-perf:end -->", lambda m: block,
                    readme, flags=re.S)
else:
    readme = readme.replace("<!-- perf:end -->\n", "<!-- perf:end -->\n\nOpening the large vault "
                            "in the real window (`bench/window_bench.sh`):\n\n" + block + "\n", 1)
open(sys.argv[2], "w").write(readme)
print(table)
