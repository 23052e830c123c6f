"""End-to-end test of the page in the real window: a new user creates a vault by typing and
clicking, adds a website record with the editor, sees it in the list, locks, unlocks and finds
the record again. Screenshots of the entry screen and the main frame go to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_ui_flow.py <application> <output directory>
"""

import base64
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, WebDriver, expect, wait_for  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
VAULT_NAME = "E2E 保险库"
RECORD_TITLE = "E2E 网站登录"


class Page:
    def __init__(self, wd):
        self.wd = wd

    def find(self, xpath):
        found = self.wd.request("POST", self.wd.s("/elements"), {"using": "xpath", "value": xpath})
        return next(iter(found[0].values())) if found else None

    def wait(self, what, xpath, seconds=30):
        return wait_for(what, lambda: self.find(xpath), seconds)

    def click(self, what, xpath):
        element = self.wait(what, xpath)
        self.wd.request("POST", self.wd.s(f"/element/{element}/click"), {})

    def type(self, what, xpath, text, clear=False):
        element = self.wait(what, xpath)
        if clear:
            self.wd.request("POST", self.wd.s(f"/element/{element}/clear"), {})
        self.wd.request("POST", self.wd.s(f"/element/{element}/value"), {"text": text})

    def text(self, xpath):
        element = self.find(xpath)
        return self.wd.request("GET", self.wd.s(f"/element/{element}/text")) if element else ""

    def screenshot(self, name):
        # Two frames, so the capture shows what the last input changed.
        self.wd.request("POST", self.wd.s("/execute/async"), {"script": (
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))"),
            "args": []})
        png = base64.b64decode(self.wd.request("GET", self.wd.s("/screenshot")))
        path = os.path.join(base.OUT, name)
        with open(path, "wb") as f:
            f.write(png)
        expect(png[:8] == b"\x89PNG\r\n\x1a\n", f"screenshot saved to {path}")


def button(label):
    return f"//button[normalize-space(.)='{label}']"


def flow(page):
    vault_path = os.path.join(os.environ["HOME"], "e2e-ui-vault.enc")
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险库']")
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    page.type("the master password", "//input[@type='password']", PASSWORD)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the creation status", "//*[@role='status' and contains(.,'保险库已创建')]")
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险库']")
    expect(os.path.exists(vault_path), "the vault file exists where the user typed it")
    expect(page.find(f"//*[contains(@class,'entry-card')]//*[contains(.,'{VAULT_NAME}')]") is not None,
           "the entry list shows the new vault")
    page.screenshot("ui-entry-screen.png")

    def unlock():
        page.type("the master password", "//input[@type='password']", PASSWORD, clear=True)
        page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
        page.wait("the main frame", "//nav[@aria-label='保险库导航']", 60)

    unlock()
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    page.type("the title", "//*[@data-field-key='title']", RECORD_TITLE)
    page.type("the address", "//*[@data-field-key='url']", "example.com")
    page.type("the user name", "//*[@data-field-key='username']", "e2e@example.com")
    page.type("the password", "//*[@data-field-key='password']", "e2e-Secret-123")
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    card = f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{RECORD_TITLE}')]"
    page.wait("the record in the list", card)
    expect(True, "the saved record shows in the list")
    page.wait("the saved status", "//*[@role='status' and contains(.,'记录已加密保存')]")
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")
    page.screenshot("ui-main-frame.png")

    page.click("the lock button", button("锁定保险库"))
    page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险库']")
    expect(page.find("//nav[@aria-label='保险库导航']") is None, "locking leaves the main frame")
    unlock()
    page.wait("the record after unlocking", card)
    expect(True, "the record is there after lock and unlock")


def main():
    port = base.free_port()
    driver = subprocess.Popen([base.DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    try:
        wait_for("the driver", lambda: wd.request("GET", "/status", timeout=2)["ready"], 20)
        wd.start()
        wait_for("the page and its bridge", lambda: wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
        page = Page(wd)
        try:
            flow(page)
        except Failure:
            # What the window showed when a step failed, for the report.
            try:
                print("# page status:", page.text("(//*[@role='status'])[last()]"), flush=True)
                page.screenshot("ui-failure.png")
            except Failure:
                pass
            raise
    finally:
        base.shut_down(wd, driver)
        time.sleep(0.2)
    print("e2e ui flow: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        sys.exit(1)
