"""Times the vault commands in the real window, as the page sees them.

Run by window_bench.sh inside run_e2e.sh's private display, D-Bus session and home:
    window_bench.py <application> <output directory> <window_vault_tool> <rounds> <bench_open>

Makes the large benchmark vault, starts the application under WebKitWebDriver
(the end-to-end tests' driver) and times unlock_vault, get_vault_data and
lock_vault in the page around window.quillmar.invoke, then Argon2id alone at the
format's costs in the same run, and bench_open (which needs this session's secure
store for unlock_vault). Prints one JSON object of medians in seconds.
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

# The page's own clock around the bridge call; the answer is parsed by the bridge.
TIMED_CALL = """
    const [name, args, done] = arguments;
    const start = performance.now();
    window.quillmar.invoke(name, args).then(
        (value) => done({ok: true, ms: performance.now() - start,
                         size: Array.isArray(value && value.records) ? value.records.length : null}),
        (error) => done({ok: false, error: String(error)}));"""


# The page's own share of an answer: JSON.parse of the same text, alone.
TIMED_PARSE = """
    const [done] = arguments;
    window.quillmar.invoke('get_vault_data').then((value) => {
        const text = JSON.stringify(value);
        const times = [];
        for (let i = 0; i < 3; i++) {
            const start = performance.now();
            JSON.parse(text);
            times.push(performance.now() - start);
        }
        times.sort((a, b) => a - b);
        done({ok: true, ms: times[1], chars: text.length});
    }, (error) => done({ok: false, error: String(error)}));"""


def timed(wd, name, args=None):
    answer = wd.request("POST", wd.s("/execute/async"),
                        {"script": TIMED_CALL, "args": [name, args or {}]}, timeout=300)
    if not answer["ok"]:
        raise e2e.Failure(f"{name} rejected: {answer['error']}")
    return answer["ms"] / 1000.0, answer["size"]


def main():
    vault_path = os.path.join(os.environ["HOME"], "bench-vault.enc")
    doc_bytes = int(subprocess.run([MAKER, "make", vault_path, PASSWORD], check=True,
                                   capture_output=True, text=True).stdout)
    port = e2e.free_port()
    driver = subprocess.Popen([e2e.DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    wd = e2e.WebDriver(port)
    times = {"unlock_vault": [], "get_vault_data": [], "lock_vault": []}
    parse = None
    try:
        e2e.wait_for("the driver", lambda: wd.request("GET", "/status", timeout=2)["ready"], 20)
        wd.start()
        e2e.wait_for("the page and its bridge", lambda: wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
        for _ in range(ROUNDS):
            seconds, records = timed(wd, "unlock_vault", {"password": PASSWORD, "vaultPath": vault_path})
            if records != 10000:
                raise e2e.Failure(f"unlock_vault answered {records} records")
            times["unlock_vault"].append(seconds)
            seconds, records = timed(wd, "get_vault_data")
            if records != 10000:
                raise e2e.Failure(f"get_vault_data answered {records} records")
            times["get_vault_data"].append(seconds)
            if not parse:
                parse = wd.request("POST", wd.s("/execute/async"), {"script": TIMED_PARSE, "args": []},
                                   timeout=300)
            times["lock_vault"].append(timed(wd, "lock_vault")[0])
    finally:
        e2e.shut_down(wd, driver)
    kdf = float(subprocess.run([MAKER, "kdf", str(ROUNDS)], check=True, capture_output=True,
                               text=True).stdout)
    core = json.loads(subprocess.run([BENCH_OPEN, "--benchmark_format=json",
                                      "--benchmark_repetitions=3",
                                      "--benchmark_report_aggregates_only=true"],
                                     check=True, capture_output=True, text=True).stdout)
    result = {name: statistics.median(values) for name, values in times.items()}
    result["core_ms"] = {b["run_name"].removeprefix("BM_Open"): b["real_time"]
                         for b in core["benchmarks"] if b.get("aggregate_name") == "median"
                         and not b.get("error_occurred")}
    result["all"] = times
    result["kdf"] = kdf
    result["page_json_parse"] = parse["ms"] / 1000.0 if parse and parse.get("ok") else None
    result["doc_bytes"] = doc_bytes
    result["rounds"] = ROUNDS
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as error:
        print(f"window benchmark failed: {error}", file=sys.stderr)
        sys.exit(1)
