"""End-to-end test of the window while a command waits on a service that does not answer: the
remote-unlock stand-in holds its answers for 10 s. While the unlock's release is held, the page
shows that it is working, the window paints what the page changes and takes a new size, all of
which the window's thread serves; while the device list that follows the unlock is held, the generator
answers at once. The vault opens once the service answers. While the waiting-request list that
follows is held, the lock button locks the vault at once, and the late answer opens nothing again.

Run by run_e2e.sh like e2e_remote_unlock.py, whose set-up it shares:
    e2e_window_while_waiting.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN, the seed program's in
QUILLMAR_E2E_REMOTE_VAULT_SEED.
"""

import base64
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_remote_unlock import ACCOUNT, VAULT_ID, run_with_seeded_vault, show_remote_entry, try_unlock  # noqa: E402
from e2e_ui_flow import SIDEBAR, button, status_shows  # noqa: E402

HOLD_SECONDS = 10
# Each check during a hold must be done well before the service answers.
DEADLINE_SECONDS = HOLD_SECONDS - 2


def capture(page):
    """The window's pixels as the driver gets them (through the window's thread)."""
    page.settle()
    return base64.b64decode(page.wd.request("GET", page.wd.s("/screenshot"), timeout=DEADLINE_SECONDS))


def held_requests(stand_in, suffix):
    return [r for r in stand_in.control("/journal") if r["method"] == "POST" and r["target"].endswith(suffix)]


class HeldService:
    """Lets the stand-in's held answers go HOLD_SECONDS after start(), whatever the test does meanwhile."""

    def __init__(self, stand_in):
        self.stand_in = stand_in
        self.timer = None
        self.started = 0.0

    def start(self):
        self.started = time.monotonic()
        self.timer = threading.Timer(HOLD_SECONDS, lambda: self.stand_in.control("/release-held", {}))
        self.timer.start()

    def left(self):
        return self.started + DEADLINE_SECONDS - time.monotonic()

    def within(self, what):
        expect(self.left() > 0, f"{what}, while the service still holds its answer")

    def finish(self):
        if self.timer:
            self.timer.join()


def unlock_held(page, stand_in):
    """The in-call unlock waits on the held release; the window is not frozen meanwhile."""
    hold = HeldService(stand_in)
    try:
        try_unlock(page, stand_in.control("/totp-code", {"account_id": ACCOUNT, "vault_id": VAULT_ID})["code"])
        wait_for("the release to reach the service", lambda: held_requests(stand_in, "/unlock/release"), 30)
        hold.start()
        page.wait("the busy state", status_shows("正在解锁"), DEADLINE_SECONDS)
        hold.within("the page shows that it is unlocking")
        before = capture(page)
        page.js("const mark = document.createElement('div'); mark.id = 'e2e-mark';"
                "mark.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:40%;"
                "background:#d01050;z-index:99999';"
                "document.body.appendChild(mark);")
        after = capture(page)
        hold.within("the window painted the page's change")
        expect(before != after, "the two captures differ: the window repainted")
        page.js("document.getElementById('e2e-mark').remove();")
        page.resize(1100, 700)
        hold.within("the window took a new size")
        expect(page.find(SIDEBAR) is None, "the vault is not open before the service answers")
    finally:
        hold.finish()
    page.wait("the main frame once the service answered", SIDEBAR, 60)


def generator_while_listing_held(page, stand_in):
    """The device list after the unlock waits on the service; the generator answers meanwhile."""
    wait_for("the device list to reach the service", lambda: held_requests(stand_in, "/devices"), 40)
    hold = HeldService(stand_in)
    hold.start()
    try:
        page.click("the generator button", "//button[@aria-label='打开密码和口令生成器']")
        page.click("the generate button", "//*[@role='dialog']//button[normalize-space(.)='生成']")
        result = page.wait("a generated password", "//code[@aria-label='生成结果']", DEADLINE_SECONDS)
        hold.within("the generator answered")
        value = page.wd.request("GET", page.wd.s(f"/element/{result}/text"))
        expect(len(value) >= 8, f"a password was generated ({len(value)} characters)")
        page.screenshot("window-while-waiting.png")
        page.click("the generator's close button", "//*[@role='dialog']//button[normalize-space(.)='关闭']")
    finally:
        hold.finish()


def lock_while_pending_held(page, stand_in):
    """The waiting-request list after the device list waits on the service; the lock does not."""
    wait_for("the waiting-request list to reach the service", lambda: held_requests(stand_in, "/pending"), 40)
    hold = HeldService(stand_in)
    hold.start()
    try:
        page.click("the lock button", button("锁定保险箱"))
        page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']", DEADLINE_SECONDS)
        hold.within("the lock took effect")
        expect(page.find(SIDEBAR) is None, "locking left the main frame while the service held its answer")
    finally:
        hold.finish()
    # The late answer lands on a locked vault: nothing opens it again.
    time.sleep(2)
    expect(page.find(SIDEBAR) is None, "the vault stays locked after the held answer")
    page.wait("the unlock form after the held answer", "//h1[normalize-space(.)='解锁保险箱']", 5)


def flow(page, stand_in, vault_path, _device_id):
    show_remote_entry(page, vault_path)
    for route in ("unlock_release", "devices", "pending"):
        stand_in.control("/faults", {"route": route, "kind": "hold"})
    unlock_held(page, stand_in)
    generator_while_listing_held(page, stand_in)
    lock_while_pending_held(page, stand_in)


def main():
    run_with_seeded_vault("window-while-waiting", flow)
    print("e2e window while waiting: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
