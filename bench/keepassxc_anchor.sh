#!/usr/bin/env bash
# Usage: bench/keepassxc_anchor.sh [rounds] [--json <file>]
# The anchor for opening the large vault: Debian's keepassxc-cli on a database of the
# same 10,000 entries as the window benchmark's vault (bench/large_vault.h, lean: a
# title, a tag and 12 fields each), made here from a KeePass XML file. Its cost beyond
# the key derivation is the median time of `export` with the right password minus the
# median with a wrong one (which stops after the derivation). Prints one line; with
# --json also writes {"right_s", "wrong_s", "beyond_kdf_s", "rounds"} to <file>.
# Without keepassxc-cli it says so and exits 0 (the JSON then holds null figures).
set -euo pipefail

rounds=5
json_out=""
while (($# > 0)); do
  case $1 in
    --json) json_out=$2; shift 2 ;;
    *) rounds=$1; shift ;;
  esac
done

if ! command -v keepassxc-cli >/dev/null 2>&1; then
  echo "keepassxc-cli not installed (apt-get install keepassxc): anchor skipped"
  if [[ -n $json_out ]]; then
    echo '{"right_s": null, "wrong_s": null, "beyond_kdf_s": null, "rounds": 0}' >"$json_out"
  fi
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$rounds" "$json_out" <<'PY'
import base64, json, statistics, subprocess, sys, time, uuid
from xml.sax.saxutils import escape

work, rounds, json_out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
password = "Bench-Horse-anchor-42!"

def b64_uuid(n):
    return base64.b64encode(uuid.UUID(int=n).bytes).decode()

parts = ['<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<KeePassFile>'
         '<Meta><Generator>bench</Generator></Meta><Root><Group>'
         f'<UUID>{b64_uuid(1 << 100)}</UUID><Name>Root</Name>']
for i in range(10000):
    fields = "".join(f"<String><Key>f{f}</Key><Value>{escape(f'{i}.{f} 文')}</Value></String>"
                     for f in range(12))
    parts.append(f"<Entry><UUID>{b64_uuid(i + 1)}</UUID><Tags>tag{i % 7}</Tags>"
                 f"<String><Key>Title</Key><Value>{escape(f'记录 {i}')}</Value></String>"
                 f"{fields}</Entry>")
parts.append("</Group></Root></KeePassFile>\n")
xml_path, db_path = f"{work}/large.xml", f"{work}/large.kdbx"
with open(xml_path, "w", encoding="utf-8") as out:
    out.write("".join(parts))
# The derivation is subtracted; a short one keeps its noise small.
subprocess.run(["keepassxc-cli", "import", "-q", "-p", "-t", "200", xml_path, db_path],
               input=f"{password}\n{password}\n", text=True, check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def export(secret):
    start = time.perf_counter()
    done = subprocess.run(["keepassxc-cli", "export", "-q", db_path], input=f"{secret}\n",
                          text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    return elapsed, done.returncode == 0 and "记录 9999" in done.stdout

right, wrong = [], []
for _ in range(rounds):
    seconds, ok = export(password)
    if not ok:
        sys.exit("keepassxc-cli export failed with the right password")
    right.append(seconds)
    seconds, ok = export(password + "x")
    if ok:
        sys.exit("keepassxc-cli export opened the database with a wrong password")
    wrong.append(seconds)
figures = {"right_s": statistics.median(right), "wrong_s": statistics.median(wrong),
           "rounds": rounds}
figures["beyond_kdf_s"] = figures["right_s"] - figures["wrong_s"]
print(f"keepassxc-cli export, 10,000 entries: {figures['right_s'] * 1000:.0f} ms, "
      f"wrong password {figures['wrong_s'] * 1000:.0f} ms, beyond the derivation "
      f"{figures['beyond_kdf_s'] * 1000:.0f} ms (medians of {rounds})")
if json_out:
    json.dump(figures, open(json_out, "w"))
PY
