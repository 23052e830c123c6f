"""End-to-end test of the new-device request dialog and the automatic-sync offer as the user meets
them: three application instances on one display, each with its own home, D-Bus session and
Secret Service, against the remote-unlock and hosted sync stand-in programs.

1. A creates a remote-assisted vault. B carries its file and asks to join; its page shows the
   number.
2. A's request dialog: the first login password is mistyped (A's scripted owner confirmation
   refuses once with the framework's "authentication failed", then allows, as a user typing the
   right password next). The dialog says it was the login password and that the request still
   waits; it stays open, the service still holds the request pending and B still shows its
   number. The right password then approves B.
3. C carries the file and asks to join while B is away.
4. B unlocks: one modal dialog at a time, C's request first; once B approves it, the offer to
   turn automatic sync on follows, and "一键开启" turns it on without asking for a code (B holds
   its device key).

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_device_approval_dialogs.py <application> <output directory>
The stand-in programs' paths come in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN and
QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token in QUILLMAR_E2E_SYNC_TOKEN.
"""

import os
import shutil
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_device_authorization import (  # noqa: E402
    MATCHING_NUMBER, OFFER_DIALOG, REQUEST_DIALOG, UNLOCK_FORM, prepare_page, start_with, stored_entries,
    type_unlock, wake_device_loop)
from e2e_folder_sync import Device, report_devices  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_settings import Page, button  # noqa: E402
from e2e_ui_flow import PASSWORD, STATUS  # noqa: E402
from remote_vault_steps import FRAME, create_remote_vault  # noqa: E402

VAULT_NAME = "设备申请对话框 E2E"
# A's first owner confirmation fails as a mistyped login password does (-1), the next ones pass.
MISTYPED_THEN_RIGHT = "--test-owner-confirmation=refuse:-1,allow"
ALLOW = "--test-owner-confirmation=allow"
DIALOGS = "//div[@role='dialog']"
FAILURE = f"{REQUEST_DIALOG}//*[@data-testid='pending-device-failure']"
WRONG_NUMBER_TEXT = "数字错误会立即终止"


def statuses(page):
    """Every status line and alert the page shows."""
    return page.js("return Array.from(document.querySelectorAll('[role=status],[role=alert]'))"
                   ".map((e) => e.textContent.trim()).filter((t) => t !== '').join(' | ')")


def dialog_titles(page):
    return page.texts(f"{DIALOGS}//h2")


def carry_and_ask(dev, a_vault, entry):
    """The device carries A's file and entry; its unlock asks to join and shows the number."""
    path = os.path.join(dev.home, "carried", os.path.basename(a_vault))
    os.makedirs(os.path.dirname(path), mode=0o700)
    shutil.copyfile(a_vault, path)
    start_with(dev, [ALLOW])
    prepare_page(dev.page, [{**entry, "path": path}], path)
    dev.page.wait(f"{dev.name}'s unlock form", UNLOCK_FORM, 60)
    return path


def ask_to_join(dev, key):
    type_unlock(dev.page, key)
    dev.page.status("the request sent", "新设备申请已发送")
    number = dev.page.text(MATCHING_NUMBER).strip()
    expect(len(number) == 2 and number.isdigit(), f"{dev.name}: the page shows the two-digit number {number}")
    # Without a password in the form, the device waits for the user once approved.
    dev.page.erase(f"{dev.name}'s master password", "//input[@id='entry-password']")
    return number


def mistyped_then_right(a, b, stand_in, ids, number):
    page = a.page

    def request_shown():
        wake_device_loop(page)
        return wait_for("the request dialog", lambda: page.find(REQUEST_DIALOG), 5)

    wait_for("A to list B's request", request_shown, 60)
    page.click("B's number", f"{REQUEST_DIALOG}{button(number)}")
    page.wait("the dialog's failure", FAILURE, 30)
    said = page.text(FAILURE)
    expect(said.startswith("登录密码不正确") and "申请仍在等待" in said and WRONG_NUMBER_TEXT not in said,
           f"A: a mistyped login password is said to be the password, the request waiting ({said!r})")
    shown = statuses(page)
    expect(WRONG_NUMBER_TEXT not in shown, f"A: nothing blames the number ({shown!r})")
    time.sleep(1)
    expect(page.find(REQUEST_DIALOG) is not None, "A: the dialog stays open for another try")
    waiting = [r["status"] for r in stand_in.control("/requests?" + ids)]
    expect(waiting == ["waiting_for_trusted_device"], f"A: the service still holds B's request waiting ({waiting})")
    expect(b.page.find(MATCHING_NUMBER) is not None and b.page.text(MATCHING_NUMBER).strip() == number,
           "B: still shows its number, waiting")
    page.screenshot("e2e-device-approval-mistyped.png")

    page.click("B's number again", f"{REQUEST_DIALOG}{button(number)}")
    page.status("the approval", "新设备申请已确认，其他旧设备无需再处理")
    page.gone("the request dialog", REQUEST_DIALOG, 10)
    expect([r["status"] for r in stand_in.control("/requests?" + ids)] == ["approved"],
           "A: the right login password approved B's request")


def one_dialog_at_a_time(b, key, c_number):
    """B unlocks with C's request waiting: never two dialogs, C's request first, the offer after."""
    page = b.page
    page.status("B's approval", "本机已获授权", 30)
    type_unlock(page, key)
    page.wait("B's main frame", FRAME, 60)
    # Watched until the request has shown for a few seconds: the offer may come at any time.
    seen = []
    shown_at = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (shown_at is None or time.monotonic() < shown_at + 4):
        titles = dialog_titles(page)
        if titles and (not seen or seen[-1] != titles):
            seen.append(titles)
        if len(titles) > 1:
            raise Failure(f"B: two modal dialogs at once ({titles})")
        if shown_at is None and page.find(REQUEST_DIALOG) is not None:
            shown_at = time.monotonic()
        if shown_at is not None and page.find(OFFER_DIALOG) is not None:
            raise Failure(f"B: the offer shows while C's request waits ({seen})")
        wake_device_loop(page)
        time.sleep(0.3)
    expect(shown_at is not None and page.find(REQUEST_DIALOG) is not None,
           f"B: C's request is shown, one dialog at a time, the offer behind it ({seen})")
    page.click("C's number", f"{REQUEST_DIALOG}{button(c_number)}")
    page.status("the approval", "新设备申请已确认")
    page.gone("the request dialog", REQUEST_DIALOG, 10)
    page.wait("the automatic-sync offer after the request", OFFER_DIALOG, 30)
    expect(len(dialog_titles(page)) == 1, f"B: the offer alone ({dialog_titles(page)})")
    expect(page.find(f"{OFFER_DIALOG}//input") is None, "B: the offer asks for no code (B holds its device key)")
    page.screenshot("e2e-device-approval-offer.png")
    label = next(l for l in ("一键开启自动同步", "一键开启") if page.find(f"{OFFER_DIALOG}{button(l)}"))
    page.click("the offer's button", f"{OFFER_DIALOG}{button(label)}")
    page.gone("the offer", OFFER_DIALOG, 30)
    wait_for("B's automatic sync on", lambda: b.wd.ok("get_vault_data")["server_sync"]["automatic"], 30)
    time.sleep(1)
    asked = dialog_titles(page)
    expect(not asked, f"B: no second dialog asks for a code after 一键开启 ({asked}, {statuses(page)!r})")


def flow(a, b, c, stand_in):
    a_vault = os.path.join(a.home, "approval-dialogs.enc")

    # 1. A's remote-assisted vault; B asks to join.
    start_with(a, [MISTYPED_THEN_RIGHT])
    prepare_page(a.page)
    key = create_remote_vault(a.page, VAULT_NAME, a_vault, PASSWORD)
    remote = a.wd.ok("get_vault_data")["remote_unlock"]
    ids = urllib.parse.urlencode({"account_id": remote["account_id"], "vault_id": remote["vault_id"]})
    try:
        a.page.wait("an automatic-sync offer", OFFER_DIALOG, 3)
        a.page.click("the offer's cancel button", f"{OFFER_DIALOG}{button('取消')}")
    except Failure:
        pass
    entry = next(e for e in stored_entries(a.page) if e["path"] == a_vault)
    carry_and_ask(b, a_vault, entry)
    b_number = ask_to_join(b, key)

    # 2. The mistyped login password, then the right one.
    mistyped_then_right(a, b, stand_in, ids, b_number)

    # 3. C asks to join.
    carry_and_ask(c, a_vault, entry)
    c_number = ask_to_join(c, key)

    # 4. B unlocks with C's request waiting.
    one_dialog_at_a_time(b, key, c_number)
    c.page.status("C's approval", "本机已获授权", 30)
    for dev in (a, b, c):
        dev.page.screenshot(f"e2e-device-approval-{dev.name.lower()}.png")


def report(devices, stand_in):
    report_devices(devices, "device-approval-dialogs",
                   (("statuses", lambda d: statuses(d.page)), ("dialogs", lambda d: dialog_titles(d.page)),
                    ("page status", lambda d: d.page.text(STATUS))))
    try:
        print(f"# journal: {[(r['method'], r['target']) for r in stand_in.control('/journal')]}", flush=True)
    except (OSError, Failure) as error:
        print(f"# journal: unavailable ({error})", flush=True)


def main():
    sync = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    # Device tokens come from the hosted stand-in, which then takes them as the hosted service does.
    stand_in = StandIn(os.environ["QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN"], str(sync.control_port))
    devices = []
    try:
        sync.control("/sync-token", {"sync_token": os.environ["QUILLMAR_E2E_SYNC_TOKEN"]})
        # The devices inherit these; testing builds read them.
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{sync.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        devices = [Device(name) for name in "ABC"]
        for dev in devices:
            dev.page = Page(dev.wd)
        try:
            flow(*devices, stand_in)
        except Failure:
            report(devices, stand_in)
            raise
    finally:
        for dev in devices:
            dev.stop()
        sync.stop()
        stand_in.stop()
    print("e2e device approval dialogs: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
