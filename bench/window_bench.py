"""Times the vault commands in the real window, as the page sees them.

Run by window_bench.sh inside run_e2e.sh's private display, D-Bus session and home:
    window_bench.py <application> <output directory> <window_vault_tool> <rounds> <bench_open>

Makes the large benchmark vault, starts the application under WebKitWebDriver
(the end-to-end tests' driver) and times unlock_vault, get_vault_data and
lock_vault in the page around window.quillmar.invoke (the two vault answers split
into their arrival at the bridge and the bridge's JSON.parse of them), then
Argon2id alone at the format's costs in the same run (once before each round's
unlock, and again after the rounds), and bench_open (which needs
this session's secure store for unlock_vault). Prints one JSON object of medians
in seconds.
"""

import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_desktop as e2e  # noqa: E402  (reads the application from argv[1])

MAKER = sys.argv[3]
ROUNDS = int(sys.argv[4])
BENCH_OPEN = sys.argv[5]
PASSWORD = "Bench-Horse-window-42!"

# The page's own clock around the bridge call. The bridge parses the answer's text
# with the page's JSON.parse; the hook times that parse where it happens (with the
# page's heap as it is then), so a call splits into the answer's way to the page
# and the page's parse of it.
PARSE_HOOK = """
    const [done] = arguments;
    if (!window.__benchParse) {
        const parse = JSON.parse;
        window.__benchParse = {start: 0, ms: 0};
        JSON.parse = function (text, reviver) {
            const start = performance.now();
            const value = parse(text, reviver);
            if (typeof text === 'string' && text.length > 100000)
                window.__benchParse = {start, ms: performance.now() - start};
            return value;
        };
    }
    done(true);"""

TIMED_CALL = """
    const [name, args, done] = arguments;
    window.__benchParse = {start: 0, ms: 0};
    const start = performance.now();
    window.quillmar.invoke(name, args).then(
        (value) => {
            const parse = window.__benchParse;
            done({ok: true, ms: performance.now() - start,
                  arrival: parse.start ? parse.start - start : null, parse: parse.ms,
                  size: Array.isArray(value && value.records) ? value.records.length : null});
        },
        (error) => done({ok: false, error: String(error)}));"""


def timed(wd, name, args=None):
    answer = wd.request("POST", wd.s("/execute/async"),
                        {"script": TIMED_CALL, "args": [name, args or {}]}, timeout=300)
    if not answer["ok"]:
        raise e2e.Failure(f"{name} rejected: {answer['error']}")
    return answer


def main():
    vault_path = os.path.join(os.environ["HOME"], "bench-vault.enc")
    doc_bytes = int(subprocess.run([MAKER, "make", vault_path, PASSWORD], check=True,
                                   capture_output=True, text=True).stdout)
    port = e2e.free_port()
    driver = subprocess.Popen([e2e.DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    wd = e2e.WebDriver(port)
    times = {"unlock_vault": [], "get_vault_data": [], "lock_vault": [], "kdf": []}
    split = {f"{name}_{part}": [] for name in ("unlock_vault", "get_vault_data")
             for part in ("arrival", "parse")}
    try:
        e2e.wait_for("the driver", lambda: wd.request("GET", "/status", timeout=2)["ready"], 20)
        wd.start()
        e2e.wait_for("the page and its bridge", lambda: wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
        wd.request("POST", wd.s("/execute/async"), {"script": PARSE_HOOK, "args": []})
        for _ in range(ROUNDS):
            # The derivation alone, right before each unlock: both then meet the same
            # load, which moves the derivation more than anything the unlock does.
            times["kdf"].append(float(subprocess.run([MAKER, "kdf", "1"], check=True,
                                                     capture_output=True, text=True).stdout))
            for name, args in (("unlock_vault", {"password": PASSWORD, "vaultPath": vault_path}),
                               ("get_vault_data", None)):
                answer = timed(wd, name, args)
                if answer["size"] != 10000:
                    raise e2e.Failure(f"{name} answered {answer['size']} records")
                if answer["arrival"] is None:
                    raise e2e.Failure(f"{name}: the bridge's parse was not seen")
                times[name].append(answer["ms"] / 1000.0)
                split[f"{name}_arrival"].append(answer["arrival"] / 1000.0)
                split[f"{name}_parse"].append(answer["parse"] / 1000.0)
            times["lock_vault"].append(timed(wd, "lock_vault")["ms"] / 1000.0)
    finally:
        e2e.shut_down(wd, driver)
    kdf = float(subprocess.run([MAKER, "kdf", str(ROUNDS)], check=True, capture_output=True,
                               text=True).stdout)
    core = json.loads(subprocess.run([BENCH_OPEN, "--benchmark_format=json",
                                      "--benchmark_repetitions=3",
                                      "--benchmark_report_aggregates_only=true"],
                                     check=True, capture_output=True, text=True).stdout)
    result = {name: statistics.median(values) for name, values in (times | split).items()}
    result["kdf_between"] = result.pop("kdf")
    result["unlock_over_kdf_by_round"] = statistics.median(
        arrival / kdf_round for arrival, kdf_round in zip(split["unlock_vault_arrival"], times["kdf"]))
    result["core_ms"] = {b["run_name"].removeprefix("BM_Open"): b["real_time"]
                         for b in core["benchmarks"] if b.get("aggregate_name") == "median"
                         and not b.get("error_occurred")}
    result["all"] = times
    result["kdf"] = kdf
    result["doc_bytes"] = doc_bytes
    result["rounds"] = ROUNDS
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as error:
        print(f"window benchmark failed: {error}", file=sys.stderr)
        sys.exit(1)
