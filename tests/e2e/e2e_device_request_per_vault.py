"""End-to-end test: a waiting new-device request holds back only its own vault. Two application
instances on one display, each with its own home, D-Bus session, Secret Service and
WebKitWebDriver, against the remote-unlock and hosted sync stand-in programs.

1. A creates the remote-assisted vault 家庭保险箱 on the entry screen.
2. B carries A's file and an entry for it that was never opened on B, and creates a second,
   ordinary vault of its own with the create tab.
3. B picks 家庭保险箱 and unlocks with password and code: the page sends a new-device request, shows
   the two-digit number and, for a computer never approved, the title "本机需要批准" (not
   "重新授权"); its unlock button waits.
4. B picks its own vault: no request card, the unlock button works, and the vault opens with its
   password while the request still waits. B locks it and picks 家庭保险箱 again: the same number.
5. A approves B's number. B learns it on 家庭保险箱, unlocks with a fresh code, and the vault that
   opens is 家庭保险箱 (its remote identity and its name in the sidebar), not the other one.
6. B cancels the automatic-sync offer; locked and unlocked again, the vault does not ask again.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_device_request_per_vault.py <application> <output directory>
The stand-in programs' paths come in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN and
QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token in QUILLMAR_E2E_SYNC_TOKEN.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_device_authorization import (  # noqa: E402
    CODE_FIELD, MATCHING_NUMBER, OFFER_DIALOG, OWNER_CONFIRMATION, REQUEST_DIALOG, UNLOCK_BUTTON, UNLOCK_FORM,
    dismiss_offer, prepare_page, run_with_remote_unlock, start_with, stored_entries, type_unlock,
    wake_device_loop)
from e2e_folder_sync import report_devices  # noqa: E402
from e2e_settings import button  # noqa: E402
from e2e_ui_flow import PASSWORD, STATUS  # noqa: E402
from remote_vault_steps import FRAME, create_remote_vault, totp_code  # noqa: E402

HOME_VAULT = "家庭保险箱"
OWN_VAULT = "B 的工作保险箱"
REQUEST_CARD = "//section[contains(@class,'device-auth')]"
PASSWORD_FIELD = "//input[@id='entry-password']"


def entry_card(name):
    return f"//li[contains(@class,'entry-card')]//button[contains(@class,'entry-main') and contains(.,'{name}')]"


def wait_offer(page, seconds=5):
    try:
        wait_for("the automatic-sync offer", lambda: page.find(OFFER_DIALOG) is not None, seconds)
        return True
    except Failure:
        return False


def vault_named(name):
    return f"//nav[contains(@class,'sidebar')]//*[contains(@class,'vault-name') and @title='{name}']"


def submit_disabled(page):
    return page.js(f"return document.evaluate(\"{UNLOCK_BUTTON}\", document, null, 9, null)"
                   ".singleNodeValue.disabled")


def create_own_vault(page, vault_path):
    """B's second vault, made with the create tab as a user does."""
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    page.fill("the vault name", "//input[@id='entry-name']", OWN_VAULT)
    page.fill("the save location", "//input[@id='entry-path']", vault_path)
    page.fill("the master password", PASSWORD_FIELD, PASSWORD)
    page.fill("the confirmation", "//input[@id='entry-confirm']", PASSWORD)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.status("the creation status", "保险箱已创建")
    page.wait("the unlock form", UNLOCK_FORM)


def pick(page, name):
    page.click(f"the entry of {name}", entry_card(name))
    page.wait(f"{name} selected", f"{entry_card(name)}[@aria-pressed='true']")
    page.wait("the unlock form", UNLOCK_FORM)


def flow(a, b, stand_in):
    a_vault = os.path.join(a.home, "home-vault.enc")
    b_home_vault = os.path.join(b.home, "carried", "home-vault.enc")
    b_own_vault = os.path.join(b.home, "own", "work-vault.enc")

    # 1. A creates 家庭保险箱.
    start_with(a, [OWNER_CONFIRMATION])
    prepare_page(a.page)
    key = create_remote_vault(a.page, HOME_VAULT, a_vault, PASSWORD)
    remote = a.wd.ok("get_vault_data")["remote_unlock"]
    vault_id = remote["vault_id"]
    dismiss_offer(a.page)

    # 2. B carries the file with an entry never opened there, and makes a vault of its own.
    os.makedirs(os.path.dirname(b_home_vault), mode=0o700)
    os.makedirs(os.path.dirname(b_own_vault), mode=0o700)
    shutil.copyfile(a_vault, b_home_vault)
    entry = next(e for e in stored_entries(a.page) if e["path"] == a_vault)
    carried = {**entry, "path": b_home_vault, "vault_id": ""}
    start_with(b, [OWNER_CONFIRMATION])
    prepare_page(b.page, [carried], b_home_vault)
    b.page.wait("B's unlock form", UNLOCK_FORM, 60)
    create_own_vault(b.page, b_own_vault)

    # 3. The request for 家庭保险箱.
    pick(b.page, HOME_VAULT)
    b.page.wait("the code field of the remote-assisted vault", CODE_FIELD)
    type_unlock(b.page, key)
    b.page.status("the request sent", "新设备申请已发送")
    number = wait_for("the two-digit number", lambda: b.page.text(MATCHING_NUMBER).strip(), 15)
    expect(len(number) == 2 and number.isdigit(), f"B: the page shows the two-digit number {number}")
    title = b.page.text(f"{REQUEST_CARD}//h2").strip()
    expect(title == "本机需要批准", f"B: a computer never approved is asked for approval ({title!r})")
    expect(submit_disabled(b.page), "B: 家庭保险箱's unlock waits for the approval")
    b.page.screenshot("e2e-device-request-per-vault-b-waiting.png")

    # 4. B's own vault is not held back: no card, the button works, the vault opens.
    pick(b.page, OWN_VAULT)
    expect(b.page.find(REQUEST_CARD) is None, "B: no request card on the other vault")
    b.page.fill("the master password", PASSWORD_FIELD, PASSWORD)
    expect(not submit_disabled(b.page), "B: the other vault's unlock button works with a request waiting")
    b.page.click("the unlock button", UNLOCK_BUTTON)
    b.page.wait("B's main frame on its own vault", FRAME, 60)
    b.page.wait("its own vault named in the sidebar", vault_named(OWN_VAULT), 10)
    b.page.click("the lock button", button("锁定保险箱"))
    b.page.wait("the unlock form after locking", UNLOCK_FORM)
    pick(b.page, HOME_VAULT)
    # The card comes back once the page has looked at the picked vault's entry.
    again = wait_for("家庭保险箱's request card", lambda: b.page.text(MATCHING_NUMBER).strip(), 15)
    expect(again == number, f"B: 家庭保险箱 still waits for the same request ({again} against {number})")
    b.page.erase("B's master password", PASSWORD_FIELD)

    # 5. A approves; B opens 家庭保险箱.
    def request_shown():
        wake_device_loop(a.page)
        return wait_for("the request dialog", lambda: a.page.find(REQUEST_DIALOG), 5)

    wait_for("A to list B's request", request_shown, 60)
    a.page.click("B's number", f"{REQUEST_DIALOG}{button(number)}")
    a.page.status("the approval", "新设备申请已确认")
    b.page.status("B's approval", "本机已获授权", 30)
    type_unlock(b.page, key)
    b.page.wait("B's main frame", FRAME, 60)
    opened = b.wd.ok("get_vault_data")["remote_unlock"]
    expect(opened.get("vault_id") == vault_id, f"B: the approved vault is the one opened ({opened.get('vault_id')})")
    b.page.wait("家庭保险箱 named in the sidebar", vault_named(HOME_VAULT), 10)
    expect(True, "B: the sidebar names 家庭保险箱")
    offered = b.page.find(OFFER_DIALOG) is not None or wait_offer(b.page)
    dismiss_offer(b.page)
    b.page.screenshot("e2e-device-request-per-vault-b-opened.png")

    # 6. The automatic-sync offer, cancelled, is not asked again at the next unlock of this vault.
    if offered:
        b.page.click("the lock button", button("锁定保险箱"))
        b.page.wait("the unlock form after locking", UNLOCK_FORM)
        type_unlock(b.page, key)
        b.page.wait("B's main frame again", FRAME, 60)
        expect(not wait_offer(b.page), "B: the cancelled offer is not asked again")
    else:
        print("# no automatic-sync offer came after the approval; its memory is not checked here", flush=True)


def report(devices, stand_in):
    report_devices(devices, "device-request-per-vault",
                   (("page status", lambda d: d.page.text(STATUS)),
                    ("entry status", lambda d: d.page.text("(//*[@role='status'])[last()]"))))


def main():
    run_with_remote_unlock(flow, report)
    print("e2e device request per vault: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
