"""Times what a user of a large vault does in the real window, as the page paints it.

Run by window_goals.sh inside run_e2e.sh's private display, D-Bus session and home:
    window_goals.py <application> <output directory> <window_vault_tool> <rows> <rounds>

Creates a vault in the window and imports <rows> Chrome CSV rows through the import view
(click on 确认导入 to the result painted), then, <rounds> times each: saving one edited record
(click on save to its card painted with the new title), one keystroke in the search box (the
box's input to the list painted with its result, and a key that changes nothing), locking (click
to the unlock screen) and unlocking (the unlock answer at the bridge, beside Argon2id alone at the
format's costs in the same round). Each page-timed step also gives the longest gap between painted
frames while it ran. The application's resident memory peak is read for the import and for the
first save after it. Prints one JSON object of medians in seconds (memory in MiB).
"""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_desktop as e2e  # noqa: E402  (reads the application from argv[1])
from e2e_settings import (  # noqa: E402
    FRAME, PASSWORD, Page, create_vault, dialog_button, open_section, open_settings, unlock)

MAKER = sys.argv[3]
ROWS = int(sys.argv[4])
ROUNDS = int(sys.argv[5])
HOME = os.environ["HOME"]
CSV = os.path.join(HOME, "bench-passwords.csv")
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
SECTION = "//div[@id='settings-import-export-body']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
EXECUTE = f"{PLAN}//button[@data-testid='import-execute']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
SEARCH = "//input[@aria-label='搜索记录']"
HEADER = "//*[contains(@class,'list-header')]"
DETAIL = "//article[contains(@class,'detail') and .//h2[@id='detail-title']]"
EDITOR = "//form[@aria-label='编辑记录']"
UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"

# Runs the steps (a click, or typing a text into a box as one input event), then waits frame by
# frame until the XPath finds something; answers the time from the first step to that frame and
# the longest gap between two frames meanwhile.
TIMED = """
    const [steps, until, limit, done] = arguments;
    const find = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
        .singleNodeValue;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const start = performance.now();
    let last = start, gap = 0;
    for (const [kind, xpath, text] of steps) {
        const element = find(xpath);
        if (!element) { done({error: 'not found: ' + xpath}); return; }
        if (kind === 'click') element.click();
        else { setter.call(element, text); element.dispatchEvent(new Event('input', {bubbles: true})); }
    }
    const frame = () => {
        const now = performance.now();
        gap = Math.max(gap, now - last);
        last = now;
        if (until && find(until)) { done({ms: now - start, gap}); return; }
        if (now - start > limit) { done(until ? {error: 'timed out: ' + until} : {ms: now - start, gap}); return; }
        requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);"""

UNLOCK_CALL = """
    const [password, path, done] = arguments;
    const start = performance.now();
    window.quillmar.invoke('unlock_vault', {password, vaultPath: path}).then(
        () => done({ms: performance.now() - start}), (e) => done({error: String(e)}));"""


def timed(page, steps, until, limit_ms=300000):
    answer = page.wd.request("POST", page.wd.s("/execute/async"),
                             {"script": TIMED, "args": [steps, until, limit_ms]}, timeout=limit_ms / 1000 + 30)
    if "error" in answer:
        raise e2e.Failure(answer["error"])
    return answer["ms"] / 1000.0, answer["gap"] / 1000.0


def rss_peak_reset(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def rss_peak(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def write_csv():
    with open(CSV, "w", encoding="utf-8", newline="") as f:
        f.write("name,url,username,password,note\r\n")
        for i in range(ROWS):
            f.write(f"Site {i:06d},https://site{i:06d}.example/login,user{i:06d},Pw-{i:06d}-s,note {i % 97}\r\n")


def header_is(count):
    return f"{HEADER}[starts-with(normalize-space(.),'{count} 条记录')]"


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and normalize-space(.)='{title}']"


def import_rows(page, pid):
    with open(OPEN_ANSWER, "w", encoding="utf-8") as f:
        f.write(CSV + "\n")
    open_settings(page)
    open_section(page, "import-export")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    page.click("选择文件并预览", f"{SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", f"{SECTION}//*[@data-testid='import-preview']", 300)
    page.click("试导入", f"{PLAN}//button[@data-testid='import-dry-run']")
    page.status("the dry-run status", "试导入完成", 300)
    e2e.wait_for("the import button enabled", lambda: page.js(
        "const b = document.querySelector('[data-testid=import-execute]'); return b && !b.disabled"), 30)
    rss_peak_reset(pid)
    seconds, gap = timed(page, [["click", EXECUTE, ""]], RESULT)
    return seconds, gap, rss_peak(pid)


def select(page, title):
    timed(page, [["type", SEARCH, title]], card(title), 60000)
    page.click("the record", card(title))
    page.wait("its detail", f"{DETAIL}//h2[normalize-space(.)='{title}']")


def save_one(page, i):
    title = f"Site {i:06d}"
    select(page, title)
    page.click("编辑", f"{DETAIL}//button[normalize-space(.)='编辑']")
    page.wait("the editor", EDITOR)
    edited = f"{title} edited"
    page.fill("the title", f"{EDITOR}//*[@data-field-key='title']", edited)
    return timed(page, [["click", f"{EDITOR}//button[@type='submit']", ""]], card(edited))


def search_keystrokes(page, i):
    """A keystroke that narrows the list to ten records, one that narrows it to one, and one that
    changes nothing (a blank after the text), each from the previous box."""
    stem = f"site {i // 10:05d}"
    timed(page, [["type", SEARCH, ""]], header_is(ROWS), 60000)
    ten = timed(page, [["type", SEARCH, stem]], header_is(10))
    one = timed(page, [["type", SEARCH, stem + str(i % 10)]], header_is(1))
    same = timed(page, [["type", SEARCH, stem + str(i % 10) + " "]], None, 400)
    return ten, one, same


FOUND = "return !!document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)" \
    ".singleNodeValue"


def seen_at(page, xpath, seconds):
    """The moment the XPath first finds something, looked for every 10 ms: the page's own waits
    look every 200 ms, which a step as short as a lock would round up to the next look."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if page.wd.script(FOUND, xpath):
                return time.monotonic()
        except e2e.Failure:
            pass  # the page is being loaded anew
        time.sleep(0.01)
    raise e2e.Failure(f"timed out waiting for {xpath}")


def lock_and_unlock(page, vault_path):
    start = time.monotonic()
    page.click("the lock button", f"{FRAME}//button[normalize-space(.)='锁定保险箱']")
    lock = seen_at(page, UNLOCK_FORM, 60) - start
    kdf = float(subprocess.run([MAKER, "kdf", "1"], check=True, capture_output=True, text=True).stdout)
    answer = page.wd.request("POST", page.wd.s("/execute/async"),
                             {"script": UNLOCK_CALL, "args": [PASSWORD, vault_path]}, timeout=300)
    if "error" in answer:
        raise e2e.Failure(answer["error"])
    # The page learns of it only through its own form: lock again, then unlock there.
    page.wd.ok("lock_vault_session")
    unlock(page, PASSWORD)
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.wait("the list", HEADER, 120)
    return lock, answer["ms"] / 1000.0, kdf


def main():
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
    write_csv()
    vault_path = os.path.join(HOME, "vaults", "bench-large.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    port = e2e.free_port()
    driver = subprocess.Popen([e2e.DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    wd = e2e.WebDriver(port)
    result = {"rows": ROWS, "rounds": ROUNDS}
    series = {k: [] for k in ("save", "save_gap", "search_ten", "search_one", "search_gap", "search_same_gap",
                              "lock", "unlock", "kdf", "unlock_over_kdf")}
    try:
        e2e.wait_for("the driver", lambda: wd.request("GET", "/status", timeout=2)["ready"], 20)
        wd.start()
        e2e.wait_for("the page and its bridge", lambda: wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
        page = Page(wd)
        create_vault(page, vault_path)
        unlock(page, PASSWORD)
        pid = max(e2e.own_instances())
        result["rss_fresh_mib"] = rss_peak(pid)
        result["import"], result["import_gap"], result["import_rss_peak_mib"] = import_rows(page, pid)
        page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
        page.wait("the list", header_is(ROWS), 300)
        for r in range(ROUNDS):
            i = 1000 + 7919 * r % (ROWS - 2000)
            if r == 0:
                rss_peak_reset(pid)
            seconds, gap = save_one(page, i)
            if r == 0:
                result["first_save_rss_peak_mib"] = rss_peak(pid)
            series["save"].append(seconds)
            series["save_gap"].append(gap)
            ten, one, same = search_keystrokes(page, i + 1)
            series["search_ten"].append(ten[0])
            series["search_one"].append(one[0])
            series["search_gap"].append(max(ten[1], one[1]))
            series["search_same_gap"].append(same[1])
        for _ in range(ROUNDS):
            lock, unlock_s, kdf = lock_and_unlock(page, vault_path)
            series["lock"].append(lock)
            series["unlock"].append(unlock_s)
            series["kdf"].append(kdf)
            series["unlock_over_kdf"].append(unlock_s / kdf)
    finally:
        e2e.shut_down(wd, driver)
    result.update({k: statistics.median(v) for k, v in series.items() if v})
    result["all"] = series
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as error:
        print(f"window goals failed: {error}", file=sys.stderr)
        sys.exit(1)
