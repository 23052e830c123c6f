"""End-to-end test of device authorisation between two devices: two application instances on one
display, each with its own home directory, D-Bus session, Secret Service and WebKitWebDriver, both
pointed at the remote-unlock stand-in program and the hosted sync stand-in program.

1. Device A creates a remote-assisted vault on the entry screen (the authenticator's key read from
   the setup dialog, its codes computed here), locks it and unlocks it with a fresh code.
2. Device B gets a copy of A's file and the same vault entry. Its unlock answers
   "remote_restore_device_not_authorized"; its page sends a new-device request and shows the number.
3. A lists the pending request (its device loop, woken by a focus event), which names B by its
   host name and "Linux", and approves the number in the request dialog; both devices run with
   the testing build's scripted owner confirmation "allow", which stands in for the owner's login
   password.
4. B's request turns "approved" and B unlocks with a fresh code.
5. A's device list in settings shows both devices, B's card with its host name, "Linux" and the
   architecture; A revokes B with its master password and code.
6. B's device loop learns of the revocation: its page returns to the unlock screen, the core has no
   open vault and B's device credential for the vault is gone.
7. A saves Telegram settings in "Telegram 提醒"; the recovery-binding dialog takes a fresh code and
   the service holds the chat as the vault's recovery channel.
8. B, which asked again by itself once locked out, takes "旧设备丢失 · Telegram" with a fresh
   code, types the code the service sent to the chat (read from the stand-in's control path), is
   admitted and unlocks.
9. B signs itself out ("退出并撤销本机授权"): back at the unlock screen, its credential gone.
10. Screenshots of both windows go to the output directory.

The remote-unlock stand-in takes its device tokens from the hosted sync stand-in, so A's automatic
hosted sync is on after the creation.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_device_authorization.py <application> <output directory>
The stand-in programs' paths come in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN and
QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token in QUILLMAR_E2E_SYNC_TOKEN.
"""

import json
import os
import platform
import re
import shutil
import socket
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_folder_sync import report_devices, run_on_two_devices  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_settings import Page, button, dialog_button, open_section, open_settings  # noqa: E402
from e2e_ui_flow import PASSWORD, STATUS  # noqa: E402
from remote_vault_steps import FRAME, create_remote_vault, totp_code  # noqa: E402

VAULT_NAME = "设备授权 E2E"
# The testing build's start-up option: every owner confirmation answers "allowed".
OWNER_CONFIRMATION = "--test-owner-confirmation=allow"

UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"
CODE_FIELD = "//label[contains(.,'Google Authenticator 6 位验证码')]//input"
UNLOCK_BUTTON = "//button[@type='submit' and normalize-space(.)='解锁']"
MATCHING_NUMBER = "//*[@aria-label='匹配数字']"
REQUEST_DIALOG = "//div[@role='dialog' and .//h2[normalize-space(.)='新设备正在申请打开此保险箱']]"
DEVICE_CARDS = "//ul[@data-testid='authorized-devices']/li"
TELEGRAM_FORM = "//form[@aria-label='Telegram 提醒']"
LOST_DEVICE = "//details[contains(@class,'lost-device')]"
BOT_TOKEN = "123456789:recovery-e2e"
CHAT_ID = "-100777"
OFFER_DIALOG = "//div[@role='dialog' and .//h2[normalize-space(.)='开启 Quillmar 云端自动同步']]"


def start_with(dev, extra_args):
    """Starts the device's application with extra start-up options."""
    wd = dev.wd

    def start():
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": base.APP, "args": ["--automation", *extra_args]}}}}
        wd.session = wd.request("POST", "/session", caps)["sessionId"]

    wd.start = start
    dev.start()


def prepare_page(page, entries=None, selected=None):
    """No lock on focus loss (the two windows take the focus from each other all the time) and,
    for B, the vault's entry as A stored it; then the page starts again with them."""
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    base.restart_page(page.wd, "localStorage.setItem('quillmar_focus_lock_delay_seconds', '0');"
                      "if (arguments[0] !== null) localStorage.setItem('corvantel_vault_profiles', arguments[0]);"
                      "if (arguments[1] !== null)"
                      " localStorage.setItem('quillmar_last_selected_vault_path', arguments[1]);",
                      None if entries is None else json.dumps(entries), selected)


def stored_entries(page):
    return json.loads(page.js("return localStorage.getItem('corvantel_vault_profiles') || '[]'"))


def dismiss_offer(page):
    """The automatic-sync offer may follow an unlock; this test leaves sync as it is."""
    try:
        page.wait("the automatic-sync offer", OFFER_DIALOG, 3)
    except Failure:
        return
    page.click("the offer's cancel button", f"{OFFER_DIALOG}{button('取消')}")
    page.gone("the automatic-sync offer", OFFER_DIALOG, 10)


def type_unlock(page, key):
    page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    page.fill("the code", CODE_FIELD, totp_code(key))
    page.click("the unlock button", UNLOCK_BUTTON)


def wake_device_loop(page):
    """The device loop also runs when the window gains focus."""
    page.js("window.dispatchEvent(new Event('focus'))")


def device_file(dev):
    for root, _, files in os.walk(dev.home):
        if "remote-unlock-devices.json" in files:
            with open(os.path.join(root, "remote-unlock-devices.json"), encoding="utf-8") as f:
                return json.load(f)
    return {"devices": {}}


def device_id_for(dev, vault_id):
    entry = device_file(dev).get("devices", {}).get(vault_id)
    return entry.get("device_id") if isinstance(entry, dict) else None


# The name each window's computer gives itself: the variables the application reads first, then the
# system's host name (both windows run on this computer).
HOST = (os.environ.get("COMPUTERNAME", "").strip() or os.environ.get("HOSTNAME", "").strip()
        or socket.gethostname().strip())


def flow(a, b, stand_in):
    a_vault = os.path.join(a.home, "device-auth.enc")
    b_vault = os.path.join(b.home, "carried", "device-auth.enc")

    # 1. A creates the remote-assisted vault, locks it and unlocks it with a fresh code.
    start_with(a, [OWNER_CONFIRMATION])
    prepare_page(a.page)
    key = create_remote_vault(a.page, VAULT_NAME, a_vault, PASSWORD)
    remote = a.wd.ok("get_vault_data")["remote_unlock"]
    account_id, vault_id = remote["account_id"], remote["vault_id"]
    ids = urllib.parse.urlencode({"account_id": account_id, "vault_id": vault_id})
    a_device = device_id_for(a, vault_id)
    expect(a_device is not None, f"A: a device credential for the new vault ({a_device})")
    dismiss_offer(a.page)
    a.page.click("the lock button", button("锁定保险箱"))
    a.page.wait("the unlock form after locking", UNLOCK_FORM)
    a.page.wait("the code field of a remote-assisted vault", CODE_FIELD)
    type_unlock(a.page, key)
    a.page.wait("A's main frame", FRAME, 60)
    expect(True, "A: locked and unlocked again with a code computed by the test")
    dismiss_offer(a.page)

    # 2. B carries A's file and entry; its unlock is refused and its page shows the number.
    os.makedirs(os.path.dirname(b_vault), mode=0o700)
    shutil.copyfile(a_vault, b_vault)
    entry = next(e for e in stored_entries(a.page) if e["path"] == a_vault)
    start_with(b, [OWNER_CONFIRMATION])
    prepare_page(b.page, [{**entry, "path": b_vault}], b_vault)
    b.page.wait("B's unlock form", UNLOCK_FORM, 60)
    resolved, error = b.wd.invoke("unlock_remote_assisted_vault", {
        "password": PASSWORD, "vaultPath": b_vault, "serverUrl": remote["server_url"],
        "accountId": account_id, "vaultId": vault_id, "totpCode": totp_code(key)})
    expect(not resolved and "remote_restore_device_not_authorized" in str(error),
           f"B: the core refuses the unlock of an unauthorised device ({error!r})")
    type_unlock(b.page, key)
    b.page.status("the request sent", "新设备申请已发送")
    number = b.page.text(MATCHING_NUMBER).strip()
    expect(len(number) == 2 and number.isdigit(), f"B: the page shows the two-digit number {number}")
    # Without a password in the form, B waits for the user once approved.
    b.page.erase("B's master password", "//input[@id='entry-password']")

    # 3. A lists the request and approves B's number.
    def request_shown():
        wake_device_loop(a.page)
        return wait_for("the request dialog", lambda: a.page.find(REQUEST_DIALOG), 5)

    wait_for("A to list B's request", request_shown, 60)
    numbers = a.page.texts(f"{REQUEST_DIALOG}//*[@data-testid='pending-device-numbers']//button")
    expect(number in numbers and len(numbers) == 3, f"A: the request offers three numbers with B's ({numbers})")
    shown = a.page.text(REQUEST_DIALOG)
    expect(HOST in shown and "Linux" in shown and "macOS" not in shown,
           f"A: the request names B's computer {HOST!r} and its system Linux ({shown!r})")
    a.page.click("B's number", f"{REQUEST_DIALOG}{button(number)}")
    a.page.status("the approval", "新设备申请已确认，其他旧设备无需再处理")
    a.page.gone("the request dialog", REQUEST_DIALOG, 10)

    # 4. B's request turns "approved"; B unlocks with a fresh code.
    b.page.status("B's approval", "本机已获授权", 30)
    type_unlock(b.page, key)
    b.page.wait("B's main frame", FRAME, 60)
    b_device = device_id_for(b, vault_id)
    expect(b_device not in (None, a_device), f"B: unlocked with its own device key ({b_device})")
    dismiss_offer(b.page)

    # 5. A's device list shows both devices; A revokes B.
    open_settings(a.page)
    open_section(a.page, "login-history")

    def both_listed():
        wake_device_loop(a.page)
        return wait_for("two devices", lambda: len(a.page.find_all(DEVICE_CARDS)) == 2, 5)

    wait_for("A's list with both devices", both_listed, 40)
    current = a.page.find_all(f"{DEVICE_CARDS}[contains(.,'当前设备')]")
    own = a.page.find(f"{DEVICE_CARDS}[@data-device-id='{a_device}' and contains(.,'当前设备')]")
    expect(len(current) == 1 and own is not None, "A: two devices listed, A's own marked as this device")
    a.page.screenshot("e2e-device-authorization-a-two-devices.png")
    card = f"{DEVICE_CARDS}[@data-device-id='{b_device}']"
    listed_b = a.page.text(card)
    expect(HOST in listed_b and "Linux" in listed_b and platform.machine() in listed_b
           and "Mac device" not in listed_b and "macOS" not in listed_b,
           f"A: B's card shows its host name, Linux and {platform.machine()} ({listed_b!r})")
    a.page.click("B's revoke button", f"{card}{button('撤销这台设备')}")
    a.page.fill("the master password", "//input[@data-testid='revoke-master-password']", PASSWORD)
    a.page.fill("the code", "//input[@data-testid='revoke-totp-code']", totp_code(key))
    a.page.click("the dialog's revoke button", dialog_button("撤销这台设备"))
    a.page.status("the revocation", "未删除任何本地或云端加密保险箱文件")
    a.page.gone("B's card", card, 10)
    listed = stand_in.control("/devices?" + ids)
    revoked = {d["device_id"]: d["revoked"] for d in listed}
    expect(revoked.get(b_device) is True and revoked.get(a_device) is False,
           f"the service holds B revoked and A trusted ({revoked})")

    # 6. B learns of it at its next device listing: back to the unlock screen, no open vault, no
    #    device credential of B's for the vault.
    def locked_out():
        wake_device_loop(b.page)
        return wait_for("B's unlock screen", lambda: b.page.find(UNLOCK_FORM), 5)

    wait_for("B to return to the unlock screen", locked_out, 60)
    b.page.status("B's revocation notice", "本机设备授权已被撤销，保险箱已锁定。")
    resolved, error = b.wd.invoke("get_vault_data")
    expect(not resolved and error == "保险箱未解锁", f"B: get_vault_data answers {error!r}")
    expect(device_id_for(b, vault_id) != b_device, "B: its revoked device credential for the vault is gone")

    # 7. A saves Telegram settings; with a trusted device the chat becomes the vault's lost-device
    #    recovery channel once A gives a fresh code.
    open_section(a.page, "telegram")
    a.page.fill("the bot token", "//input[@data-testid='telegram-token']", BOT_TOKEN)
    a.page.fill("the chat id", "//input[@data-testid='telegram-chat']", CHAT_ID)
    a.page.click("the save button", f"{TELEGRAM_FORM}//button[@type='submit']")
    a.page.fill("the code", "//input[@data-testid='telegram-recovery-code']", totp_code(key))
    a.page.click("the dialog's save button", dialog_button("保存设置"))
    a.page.status("the recovery binding", "Telegram 设置已保存，并已作为旧设备丢失恢复通道")
    binding = stand_in.control("/telegram-binding?" + ids)
    expect(binding == {"bot_token": BOT_TOKEN, "chat_id": CHAT_ID},
           f"the service holds the chat as the vault's recovery channel ({binding})")

    # 8. B, locked out, has asked again by itself and, with no trusted device at hand, takes the
    #    Telegram way: a fresh code, then the code the service sent to the chat.
    b.page.wait("B's new request", MATCHING_NUMBER, 30)
    b.page.erase("B's master password", "//input[@id='entry-password']")
    b.page.click("the lost-device summary", f"{LOST_DEVICE}/summary")
    b.page.fill("the code", f"{LOST_DEVICE}//label[contains(.,'Google Authenticator')]//input", totp_code(key))
    b.page.click("the Telegram way", f"{LOST_DEVICE}{button('旧设备丢失 · Telegram')}")
    b.page.status("the Telegram prompt", "请输入 Telegram 收到的 6 位验证码。")
    sent = stand_in.control("/telegram-messages")
    expect(len(sent) == 1 and sent[0]["bot_token"] == BOT_TOKEN and sent[0]["chat_id"] == CHAT_ID,
           f"the service sent one message to the bound chat ({len(sent)})")
    telegram_code = re.search(r"\b(\d{6})\b", sent[0]["text"]).group(1)
    b.page.fill("the Telegram code", "//input[@aria-label='Telegram 验证码']", telegram_code)
    b.page.click("the confirm button", f"{LOST_DEVICE}{button('确认')}")
    b.page.status("B's admission", "本机已获授权", 30)
    type_unlock(b.page, key)
    b.page.wait("B's main frame", FRAME, 60)
    b_again = device_id_for(b, vault_id)
    trusted = {d["device_id"]: d["revoked"] for d in stand_in.control("/devices?" + ids)}
    expect(b_again not in (None, a_device) and trusted.get(b_again) is False,
           f"B: unlocked as a trusted device again ({b_again}, service: {trusted})")
    dismiss_offer(b.page)

    # 9. B signs itself out: it revokes its own authorisation from its device list and is back at
    #    the unlock screen, its credential for the vault gone; A stays trusted.
    open_settings(b.page)
    open_section(b.page, "login-history")
    own_card = f"{DEVICE_CARDS}[@data-device-id='{b_again}' and contains(.,'当前设备')]"

    def own_listed():
        wake_device_loop(b.page)
        return wait_for("B's own card", lambda: b.page.find(own_card), 5)

    wait_for("B's list with itself", own_listed, 40)
    b.page.click("B's sign-out button", f"{own_card}{button('退出并撤销本机授权')}")
    b.page.fill("the master password", "//input[@data-testid='revoke-master-password']", PASSWORD)
    b.page.fill("the code", "//input[@data-testid='revoke-totp-code']", totp_code(key))
    b.page.click("the dialog's sign-out button", dialog_button("退出并撤销本机授权"))
    b.page.wait("B's unlock screen after signing out", UNLOCK_FORM, 30)
    b.page.status("B's sign-out notice", "已退出并撤销设备「")
    resolved, error = b.wd.invoke("get_vault_data")
    expect(not resolved and error == "保险箱未解锁", f"B: get_vault_data answers {error!r} after signing out")
    expect(device_id_for(b, vault_id) != b_again, "B: its device credential is gone after signing out")
    trusted = {d["device_id"]: d["revoked"] for d in stand_in.control("/devices?" + ids)}
    expect(trusted.get(b_again) is True and trusted.get(a_device) is False,
           f"the service holds B revoked and A trusted after B signed out ({trusted})")

    # 10. Both windows as they end.
    a.page.screenshot("e2e-device-authorization-a.png")
    b.page.screenshot("e2e-device-authorization-b.png")


def report(devices, stand_in):
    report_devices(devices, "device-authorization",
                   (("page status", lambda d: d.page.text(STATUS)),
                    ("entry status", lambda d: d.page.text("(//*[@role='status'])[last()]"))))
    try:
        print(f"# journal: {[(r['method'], r['target']) for r in stand_in.control('/journal')]}", flush=True)
    except OSError as error:
        print(f"# journal: unavailable ({error})", flush=True)


def with_stand_ins(body):
    """Calls body(sync, remote) with the sync and remote-unlock stand-ins running and the devices'
    endpoints pointing at them; stops both after."""
    sync = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    # Device tokens come from the hosted stand-in, which then takes them as the hosted service does.
    remote = StandIn(os.environ["QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN"], str(sync.control_port))
    try:
        sync.control("/sync-token", {"sync_token": os.environ["QUILLMAR_E2E_SYNC_TOKEN"]})
        # The devices inherit these; testing builds read them.
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = f"http://127.0.0.1:{remote.port}/api"
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{sync.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        body(sync, remote)
    finally:
        sync.stop()
        remote.stop()


def run_with_remote_unlock(flow, report):
    """Runs `flow` on two devices against both stand-ins; `flow` and `report` get the remote-unlock one."""
    with_stand_ins(lambda sync, remote: run_on_two_devices(Page, flow, report, remote))


def main():
    run_with_remote_unlock(flow, report)
    print("e2e device authorization: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
