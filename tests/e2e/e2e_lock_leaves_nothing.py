#!/usr/bin/env python3
"""After a lock, nothing of the vault stays readable in any process of the application: a vault
made and unlocked in the window, a record saved, its password revealed and copied, the master
password changed, then locked; two seconds later neither the program itself (WebKit's buffers of
the page's messages included: they travel sealed), nor the web process the page runs in (a new
one: the lock ended the old one), nor the network process holds the old or the new master password
or the record's password, as UTF-8 or UTF-16. Each secret reaches the window in two halves, so that
no buffer of the driver ever holds it whole.
  e2e_lock_leaves_nothing.py <application> <output directory>"""
import os
import array
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import open_section, open_settings  # noqa: E402
from e2e_ui_flow import DETAIL, SIDEBAR, Page, button, status_shows  # noqa: E402
from e2e_undumpable_children import application_processes, is_application  # noqa: E402

MASTER = ("Lock-Leaves-", "Nothing-e2e-71!")
NEW_MASTER = ("Lock-Changed-", "Master-e2e-38?")
SECRET = ("Qz8-record-", "secret-Wm4v2")
TITLE = "E2E 锁定后记录"


HOLDS_HALVES = """
const field = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
  .singleNodeValue;
return !!field && field.value === arguments[1] + arguments[2];"""


def type_in_halves(page, what, xpath, halves, clear=False):
    page.type(what, xpath, halves[0], clear=clear)
    page.type(what, xpath, halves[1])
    # Compared in the page: reading the field's value back would pass the whole secret through
    # the program's own process (the driver's answer), which the scan below looks into.
    wait_for(f"{what} to hold the text", lambda: page.js(HOLDS_HALVES, xpath, *halves) is True, 10)


PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63


def writable_regions(pid):
    """(start, end) of each writable mapping with pages in memory (its Rss above 0): what a
    process holds of its own, not the files it maps. The script engine reserves tens of GiB it
    never touches; only the pages present are read."""
    regions, current = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split()
            if "-" in head[0] and len(head) >= 2 and len(head[1]) == 4:
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = (start, end) if head[1].startswith("rw") else None
            elif current and head[0] == "Rss:" and int(head[1]) > 0:
                regions.append(current)
                current = None
    return regions


def present_runs(pagemap, start, end):
    """Runs of pages in memory (or swapped) between start and end, from /proc/<pid>/pagemap."""
    runs, run_start = [], None
    step = 1 << 16
    for first in range(start // PAGE, end // PAGE, step):
        count = min(step, end // PAGE - first)
        pagemap.seek(first * 8)
        entries = array.array("Q")
        entries.frombytes(pagemap.read(count * 8))
        for index, entry in enumerate(entries):
            address = (first + index) * PAGE
            if entry >> 62:
                if run_start is None:
                    run_start = address
            elif run_start is not None:
                runs.append((run_start, address))
                run_start = None
    if run_start is not None:
        runs.append((run_start, end))
    return runs


def copies_in(pid, needles):
    """How often each needle occurs in the writable memory of process `pid`."""
    counts = {name: 0 for name in needles}
    with open(f"/proc/{pid}/pagemap", "rb", 0) as pagemap, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for start, end in writable_regions(pid):
            for run_start, run_end in present_runs(pagemap, start, end):
                try:
                    mem.seek(run_start)
                    data = mem.read(run_end - run_start)
                except OSError:
                    continue
                for name, needle in needles.items():
                    counts[name] += data.count(needle)
    return counts


def needles():
    found = {}
    for label, halves in (("master password", MASTER), ("new master password", NEW_MASTER),
                          ("record password", SECRET)):
        text = "".join(halves)
        found[f"{label} (UTF-8)"] = text.encode()
        found[f"{label} (UTF-16)"] = text.encode("utf-16-le")
    return found


def flow(page):
    vault_path = os.path.join(os.environ["HOME"], "e2e-lock-vault.enc")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']", 60)
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", "锁定测试")
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    type_in_halves(page, "the master password", "//input[@id='entry-password']", MASTER)
    type_in_halves(page, "the confirmation", "//input[@id='entry-confirm']", MASTER)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    type_in_halves(page, "the master password", "//input[@type='password']", MASTER, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", SIDEBAR, 60)

    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    page.type("the title", "//*[@data-field-key='title']", TITLE)
    page.type("the address", "//*[@data-field-key='url']", "lock.example.com")
    page.type("the user name", "//*[@data-field-key='username']", "lock@example.com")
    type_in_halves(page, "the password", "//*[@data-field-key='password']", SECRET)
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{TITLE}']")
    page.wait("the saved status", status_shows("记录已加密保存"))

    page.click("reveal the password", f"{DETAIL}//button[@aria-label='显示密码']")
    confirm = "//*[@role='dialog']//button[normalize-space(.)='显示']"
    if page.find(confirm) is not None:
        page.click("the reveal confirmation", confirm)
    page.wait("the revealed password", f"{DETAIL}//*[contains(@class,'secret-value') and contains(@class,'shown')]")
    page.click("copy the password", f"{DETAIL}//button[@aria-label='复制密码']")
    page.wait("the copy countdown", "//*[contains(@class,'clipboard-countdown')]")

    # The change of master password sends the old and the new one.
    open_settings(page)
    open_section(page, "master-password")
    type_in_halves(page, "the current password", "//input[@data-testid='master-current']", MASTER)
    type_in_halves(page, "the new password", "//input[@data-testid='master-new']", NEW_MASTER)
    type_in_halves(page, "the confirmation", "//input[@data-testid='master-confirm']", NEW_MASTER)
    page.click("the change button", "//form[@aria-label='修改主密码']//button[@type='submit']")
    page.wait("the change status", status_shows("主密码已修改"), 60)

    def web_processes():
        return sorted(pid for pid, name in application_processes() if name.startswith("WebKitWebProc"))

    before = web_processes()
    lock = page.wait("the lock button", button("锁定保险箱"))
    try:
        page.wd.request("POST", page.wd.s(f"/element/{lock}/click"), {})
    except base.Failure:
        # The lock may end the page's process before the driver has answered the click: the wait
        # below tells whether the lock happened.
        pass
    # The page ends with its process (and the driver's session with it) and starts in a new one.
    renewed = wait_for("the page in a new web process",
                       lambda: (lambda now: now and not set(now) & set(before) and now)(web_processes()), 30)
    expect(bool(before) and bool(renewed) and not set(renewed) & set(before),
           f"the lock ended the web process {before} and the page started anew in {renewed}")
    time.sleep(2)

    processes = application_processes()
    expect(any(is_application(p) for p, _ in processes) and any(n.startswith("WebKitWebProc") for _, n in processes),
           f"the application and its web process are found ({processes})")
    left = {}
    for pid, name in processes:
        started = time.monotonic()
        counts = copies_in(pid, needles())
        print(f"# {name}[{pid}]: {counts} ({time.monotonic() - started:.1f} s)", flush=True)
        left.update({f"{name}: {label}": count for label, count in counts.items() if count})
    expect(not left, f"two seconds after the lock no process of the application holds a secret ({left})")


def main():
    # The window's driver session ends with the page's process at the lock: this test asks the
    # testing build to end it all the same (other window tests keep it to go on after a lock).
    os.environ["QUILLMAR_TEST_RENEW_PAGE_PROCESS"] = "1"
    base.run_in_window("lock-leaves-nothing", Page, flow)
    print("e2e lock leaves nothing: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
