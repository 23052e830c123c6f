"""End-to-end test of the health centre's password breach check in the real window, against a
loopback stand-in of the password range service that this test starts:

- three website records, one with a password the range stand-in lists as breached;
- 检查密码泄露 clicked in the centre: its progress "正在检查密码泄露 n/3" is shown, the local scan
  follows, the breached password is flagged 已泄露密码 and the result line says so; only 5-digit
  prefixes reach the service, with the User-Agent and "Add-Padding: true";
- 取消 while a page waits on the service: the check ends "扫描已取消" and stores nothing, and the
  centre's result line says the check stopped instead of showing the older result;
- leaving the centre while a page waits on the service: the check goes on, the status line says its
  result in the other view, and back in the centre the result line is the new one;
- 检查此记录 on the finding checks that record alone.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_password_breach.py <application> <output directory>
"""

import hashlib
import http.server
import json
import os
import re
import secrets
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_password_health import CENTRE, ISSUES, Page, create_and_unlock, rows, scanned, tile  # noqa: E402
from e2e_ui_flow import SIDEBAR, save_website_login, status_shows  # noqa: E402

BREACHED_PASSWORD = "Breached-e2e-Password-1"
BREACH_COUNT = 4211
RECORDS = [("E2E 泄露站点", "leaky.example.com", "carol@example.net", BREACHED_PASSWORD),
           ("E2E 安全站点", "safe.example.org", "dave@example.org", "Quiet-Harbor-e2e-5318"),
           ("E2E 第三站点", "third.example.net", "erin@example.net", "Amber-Meadow-e2e-7740")]

BREACHED = f"{ISSUES}//li[@data-testid='health-issue' and @data-issue-type='breached_password']"
PROGRESS = "[data-testid=health-progress]"


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest().upper()


class Services(http.server.ThreadingHTTPServer):
    """Stands in for the range service ("/range/<PREFIX>": "SUFFIX:COUNT" lines, padded with
    entries of count 0 as the real service pads). Keeps a journal of every request; `hold` keeps
    range answers back until it is set again."""

    daemon_threads = True

    def __init__(self):
        self.journal = []
        self.lock = threading.Lock()
        self.hold = threading.Event()
        self.hold.set()
        self.waiting = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def paths(self, prefix):
        with self.lock:
            return [entry["path"] for entry in self.journal if entry["path"].startswith(prefix)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with self.server.lock:
            self.server.journal.append({"path": self.path, "headers": dict(self.headers.items())})
        range_match = re.fullmatch(r"/range/([0-9A-F]{5})", self.path)
        if range_match:
            self.server.waiting.set()
            self.server.hold.wait(30)
            # Slow enough for the progress line to be seen between two fields.
            time.sleep(0.3)
            prefix = range_match.group(1)
            lines = [f"{secrets.token_hex(18).upper()[:35]}:{n}" for n in (3, 17)]
            lines += [f"{secrets.token_hex(18).upper()[:35]}:0" for _ in range(6)]
            digest = sha1(BREACHED_PASSWORD)
            if digest.startswith(prefix):
                lines.append(f"{digest[5:]}:{BREACH_COUNT}")
            lines.sort()
            self.answer(200, "\r\n".join(lines))
        else:
            self.answer(404, "not found")

    def log_message(self, *args):
        pass


# Records every text the progress line shows while installed, so short-lived ones are seen too.
WATCH_PROGRESS = f"""
    window.__e2eProgress = [];
    const line = document.querySelector('{PROGRESS}');
    const note = () => window.__e2eProgress.push(line.textContent || '');
    if (window.__e2eProgressWatch) window.__e2eProgressWatch.disconnect();
    window.__e2eProgressWatch = new MutationObserver(note);
    window.__e2eProgressWatch.observe(line, {{subtree: true, childList: true, characterData: true}});
    return true;"""



def health_state(page):
    return page.wd.ok("get_vault_data")["password_health"]


def open_centre(page):
    scanned(page, lambda: page.click("密码健康", f"{SIDEBAR}//button[contains(normalize-space(.),'密码健康')]"),
            "opening the centre")
    page.wait("the health centre", CENTRE)
    expect(page.text("//*[@data-testid='health-breach-result']") == "尚未检查，当前状态未知。",
           "before any check the breach result line says the state is unknown")
    expect(rows(page, BREACHED) == 0, "no breached password is flagged before the check")


def check_breaches(page, services):
    page.js(WATCH_PROGRESS)
    found = "已确认 1 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。"
    scanned(page, lambda: page.click("检查密码泄露", f"{CENTRE}//button[@data-testid='health-breach-check']"),
            "the breach check", found)
    shown = page.js("return window.__e2eProgress")
    counts = sorted({tuple(map(int, m)) for t in shown for m in re.findall(r"正在检查密码泄露 (\d+)/(\d+)", t)})
    # The last step and the local scan's line can reach the page in one
    # render, so 3/3 itself may never be on screen; a step of the three must be.
    expect((0, 0) in counts and any(done >= 1 for done, _ in counts)
           and all(total == 3 for done, total in counts if done),
           f"the progress line followed the check from 0/0 through the three passwords ({counts})")
    last_step = max(i for i, t in enumerate(shown) if "正在检查密码泄露" in t)
    expect(shown.index(next(t for t in shown if "正在本地分析" in t)) > last_step,
           "the local scan ran after the last page")

    page.wait("the breached-password finding", BREACHED)
    expect(rows(page, BREACHED) == 1 and RECORDS[0][0] in page.text(BREACHED),
           f"the breached password of {RECORDS[0][0]} is flagged")
    expect("已泄露密码" in page.text(f"{BREACHED}//*[contains(@class,'issue-type')]"), "labelled 已泄露密码")
    expect(tile(page, "breached") == "1", f"the 泄露密码 tile counts 1 ({tile(page, 'breached')})")
    expect(page.text("//*[@data-testid='health-breach-result']") == found, "the result line names one breach")

    ranges = services.paths("/range/")
    expect(len(ranges) == len({sha1(r[3])[:5] for r in RECORDS})
           and all(re.fullmatch(r"/range/[0-9A-F]{5}", p) for p in ranges),
           f"one request per prefix, each only 5 hex digits ({ranges})")
    with services.lock:
        headers = [e["headers"] for e in services.journal if e["path"].startswith("/range/")]
    expect(all(h.get("User-Agent") == "Quillmar/1 password-health" and h.get("Add-Padding") == "true"
               and "hibp-api-key" not in {k.lower() for k in h} for h in headers),
           "every range request carries the User-Agent and Add-Padding: true, and no key")
    with services.lock:
        journal = json.dumps(services.journal)
    expect(all(sha1(r[3]) not in journal and r[3] not in journal for r in RECORDS),
           "no full digest and no password reaches the service")

    state = health_state(page)
    results = state["breach_results"]
    expect(len(results) == 3 and sum(1 for r in results if r["status"] == "breached") == 1
           and next(r for r in results if r["status"] == "breached")["breach_count"] == BREACH_COUNT,
           "the vault keeps one result per password, one of them breached with its count")
    expect(state["last_breach_scan_at"] != "", "the last breach-check time is set")


def check_again(page, services):
    """A second check right after a full one finds every password checked: it says so, with the
    count and when, and asks the service nothing."""
    count = len(services.paths("/range/"))
    scanned(page, lambda: page.click("检查密码泄露 again", f"{CENTRE}//button[@data-testid='health-breach-check']"),
            "the second check", "3 个密码字段都已检查过（最近一次检查：")
    expect(len(services.paths("/range/")) == count, "the second check sent no request")


def held_check(page, services, while_held):
    """Starts a check of every password and runs `while_held` while its first request waits at the
    service; the service answers once it returns."""
    services.waiting.clear()
    services.hold.clear()
    try:
        page.choose("全部密码字段", f"{CENTRE}//select[@data-testid='health-breach-scope']", "@value='all'")
        page.click("检查密码泄露", f"{CENTRE}//button[@data-testid='health-breach-check']")
        wait_for("a range request waiting at the service", services.waiting.is_set, 30)
        while_held()
    finally:
        services.hold.set()


def cancel_check(page, services):
    before = health_state(page)["breach_results"]
    count = len(services.paths("/range/"))

    def cancel():
        page.click("取消", f"{CENTRE}//button[@data-testid='health-cancel']")
        # The cancel reaches the core while the request is still held.
        time.sleep(0.5)

    held_check(page, services, cancel)
    page.wait("the cancelled status", status_shows("扫描已取消"), 30)
    page.gone("the cancel button", f"{CENTRE}//button[@data-testid='health-cancel']", 30)
    expect(health_state(page)["breach_results"] == before, "a cancelled check stores nothing")
    expect(len(services.paths("/range/")) <= count + 1, "no request follows the cancel")
    line = page.text("//*[@data-testid='health-breach-result']")
    expect("已停止" in line and "已确认" not in line,
           f"after the stop the result line says so, not the older result ({line!r})")
    page.choose("仅未检查", f"{CENTRE}//select[@data-testid='health-breach-scope']", "@value='unchecked'")


def leave_during_check(page, services):
    """The check goes on while the user is elsewhere and says its result there."""
    before = health_state(page)["last_breach_scan_at"]
    count = len(services.paths("/range/"))

    def leave():
        page.click("全部记录", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")
        page.gone("the centre left", CENTRE)

    held_check(page, services, leave)
    found = "已确认 1 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。"
    page.wait("the check's result in the status line, outside the centre", status_shows(found), 60)
    expect(len(services.paths("/range/")) == count + len({sha1(r[3])[:5] for r in RECORDS}),
           "every password was checked after the view was left")
    expect(health_state(page)["last_breach_scan_at"] != before, "the check stored its run")
    scanned(page, lambda: page.click("密码健康", f"{SIDEBAR}//button[contains(normalize-space(.),'密码健康')]"),
            "coming back to the centre")
    line = page.text("//*[@data-testid='health-breach-result']")
    expect(line == found, f"back in the centre the result line is the new result ({line!r})")
    expect(rows(page, BREACHED) == 1, "the breached password is flagged")
    page.choose("仅未检查", f"{CENTRE}//select[@data-testid='health-breach-scope']", "@value='unchecked'")


def check_one_record(page, services):
    count = len(services.paths("/range/"))
    scanned(page, lambda: page.click("检查此记录", f"{BREACHED}//button[normalize-space(.)='检查此记录']"),
            "checking one record", "已确认 1 个密码出现在已知泄露密码库中")
    added = services.paths("/range/")[count:]
    expect(added == [f"/range/{sha1(BREACHED_PASSWORD)[:5]}"], f"检查此记录 asks for that password only ({added})")
    expect(rows(page, BREACHED) == 1, "the finding stays flagged")
    page.screenshot("health-breach-checks.png")


def flow(page, services):
    vault_path = os.path.join(os.environ["HOME"], "e2e-breach-vault.enc")
    create_and_unlock(page, vault_path)
    for record in RECORDS:
        save_website_login(page, *record)
    open_centre(page)
    check_breaches(page, services)
    check_again(page, services)
    cancel_check(page, services)
    leave_during_check(page, services)
    check_one_record(page, services)


def main():
    services = Services()
    threading.Thread(target=services.serve_forever, daemon=True).start()
    # The application inherits this through the driver; testing builds read the base URL.
    os.environ["QUILLMAR_PASSWORD_RANGE_BASE_URL"] = f"{services.base_url}/range"
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

    def checks(page):
        try:
            flow(page, services)
        finally:
            services.hold.set()  # a held request must not keep the application from ending

    try:
        base.run_in_window("password-breach", Page, checks)
    finally:
        services.shutdown()
    print("e2e password breach: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
