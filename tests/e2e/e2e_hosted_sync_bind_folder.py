"""End-to-end test of binding hosted sync on a vault two computers share through the sync folder,
as the user meets it: two application instances on one display, each with its own home, D-Bus
session and Secret Service, one sync folder, the hosted sync and the remote-unlock (device
authorisation) stand-in programs.

1. A creates a vault with a website record and switches folder sync on; A starts again with its
   device tokens and key (the testing build's enrolment; the service knows A as trusted) and B,
   which holds neither, opens the vault from its discovery list and starts editing the record's
   user name.
2. With folder sync on, A's page offers no control that cannot work: the authenticator, the
   binding and the automatic-sync switch are disabled, each with the reason and a way to switch
   folder sync off. A binding made all the same (through the core's command, as another build
   could) binds the authenticator, and automatic sync stays off.
3. The binding reaches B through the folder. B, never approved, is told "此保险箱已开启云端同步，
   本机需要批准…" (not "已被撤销") and asks to join; A approves its number, B unlocks, is not
   offered automatic sync (which folder sync would refuse) but told why, and finds the user name
   it was typing under 未完成记录.
4. A switches folder sync off and hosted automatic sync on: the status panel and the remote
   history show Chinese words and local times, no raw code; "下次自动同步" while nothing failed.
   The service then answers 503: "云端服务暂时不可用", not "请检查网络".
5. A switches folder sync on again from its switch: the page says that this ends the hosted
   binding and what that means, and once confirmed the switch is on, nothing refused. In the
   hosted section, A switches folder sync off from the binding's own button: the authenticator
   can be generated again.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_hosted_sync_bind_folder.py <application> <output directory>
The stand-ins' paths come in QUILLMAR_E2E_SYNC_STAND_IN and QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN,
the build's default sync token in QUILLMAR_E2E_SYNC_TOKEN, the device-key seed program in
QUILLMAR_E2E_REMOTE_VAULT_SEED.
"""

import base64
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_device_authorization import (  # noqa: E402
    MATCHING_NUMBER, OFFER_DIALOG, REQUEST_DIALOG, prepare_page, start_with, wake_device_loop, with_stand_ins)
from e2e_folder_sync import (  # noqa: E402
    DETAIL, LAST_STATUS, PASSWORD, RECORD_TITLE, SESSION, SWITCH, VAULT_NAME,
    create_vault_with_record, record_card, report_devices, run_on_two_devices,
    switch_sync_on, unlock)
from e2e_two_device_sync import enrol_device  # noqa: E402
from e2e_settings import Page, button, open_section, open_settings  # noqa: E402

ACCOUNT = "bind-folder-e2e"  # the vault file's stem, which the binding takes as the account
SECTION = "//div[@id='settings-cloud-sync-body']"
STATUS_PANEL = "//dl[@data-testid='cloud-sync-status']"
HOSTED_SWITCH = "//input[@data-testid='cloud-sync-automatic-switch']"
HOSTED_SWITCH_READY = "//input[@data-testid='cloud-sync-automatic-switch' and not(@disabled)]"
UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"
FOLDER_ON = "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步"
APPROVAL = "此保险箱已开启云端同步，本机需要批准"
OFFER_WITHHELD = "此保险箱正在使用同步文件夹设备同步"
GENERATE = "//button[@data-testid='cloud-sync-generate']"
END_BINDING_DIALOG = "//div[@role='dialog' and .//h2[normalize-space(.)='改用同步文件夹设备同步']]"
END_FOLDER_DIALOG = "//div[@role='dialog' and .//h2[normalize-space(.)='改用 Quillmar 云端跨平台同步']]"
ALLOW = "--test-owner-confirmation=allow"
DRAFT_USER = "typed-on-b@example.com"
# What the page's generic mapping added to any binding failure: a lead and the code, clock and
# network hints.
FALSE_HINTS = ("绑定失败", "来自当前保险箱绑定的", "自动校准时间", "确认网络")
# Words of the core and the service that no user should read.
RAW = re.compile(r"unchanged|uploaded|downloaded|generation|invalid_|app_lock|\bmaster\b|bytes|hash"
                 r"|not_configured|disabled|synced|\d{4}-\d\d-\d\dT\d\d:\d\d", re.I)


def statuses(page):
    """Every status line and alert the page shows."""
    return page.js("return Array.from(document.querySelectorAll('[role=status],[role=alert]'))"
                   ".map((e) => e.textContent.trim()).filter((t) => t !== '').join(' | ')")


def give_device_tokens(dev, stand_in, vault_id, device_id):
    return enrol_device(dev, stand_in, ACCOUNT, vault_id, device_id)


def trust_at_service(remote, vault_id, key_device, public_key):
    """The device-authorisation service knows A as the vault's trusted device, as the first
    computer of a bound vault is."""
    remote.control("/vaults", {"account_id": ACCOUNT, "vault_id": vault_id,
                               "totp_secret_base64": base64.b64encode(os.urandom(20)).decode(),
                               "key_share_base64": base64.b64encode(os.urandom(32)).decode()})
    remote.control("/devices", {"account_id": ACCOUNT, "vault_id": vault_id, "device_id": key_device,
                                "device_public_key": public_key, "device_name": "A", "platform": "Linux"})


def show_entry(page, vault_path):
    prepare_page(page, [{"path": vault_path, "name": VAULT_NAME, "updated_at": "2026-12-17T00:00:00.000Z"}],
                 vault_path)


def open_cloud_sync(page):
    if page.find(SECTION) is None:
        if page.find("//*[contains(@class,'settings-view')]") is None:
            open_settings(page)
        open_section(page, "cloud-sync")


def totp_secret(page):
    key = page.text(f"{SECTION}//*[@data-testid='cloud-sync-totp-key']")
    return base64.b64encode(base64.b32decode(key + "=" * (-len(key) % 8))).decode()


def own_vault_file(dev):
    """The vault file in the device's own home (B's copy of the folder's vault)."""
    for root, _, files in os.walk(dev.home):
        for name in files:
            if name.endswith(".enc") and "backup" not in root:
                return os.path.join(root, name)
    return None


def start_editing_on_b(b):
    page = b.page
    page.click("the record", record_card())
    page.click("the edit button", f"{DETAIL}//button[normalize-space(.)='编辑']")
    field = "//form[@aria-label='编辑记录']//*[@data-field-key='username']"
    page.fill("the user name", field, DRAFT_USER)
    # Typed, not saved: the form still holds the text and no record of B's open vault has it.
    records = b.wd.ok("get_vault_data")["records"]
    saved = [r.get("title") for r in records if DRAFT_USER in json.dumps(r, ensure_ascii=False)]
    expect(page.value(field) == DRAFT_USER and not saved,
           f"B: the user is typing a new user name, not saved (records holding it: {saved})")


def disabled(page, xpath):
    return page.js("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                   " return e !== null && e.disabled === true;", xpath)


def bind_with_folder_on(a, stand_in):
    """Nothing that cannot work is offered; a binding made all the same binds the authenticator
    and leaves automatic sync off."""
    page = a.page
    open_cloud_sync(page)
    for what, testid in (("the binding", "cloud-sync-excludes-folder"),
                         ("the automatic-sync switch", "cloud-sync-automatic-excluded")):
        hint = page.text(f"//*[@data-testid='{testid}']")
        expect(hint.replace(" ", "") == FOLDER_ON.replace(" ", ""),
               f"A: before anything starts, {what} says folder sync excludes it ({hint!r})")
    expect(disabled(page, GENERATE), "A: the authenticator cannot be generated while folder sync is on")
    expect(disabled(page, HOSTED_SWITCH), "A: automatic sync cannot be switched on while folder sync is on")
    expect(page.find("//button[@data-testid='cloud-sync-excludes-folder-end']") is not None,
           "A: the binding offers to switch folder sync off")

    setup = a.wd.ok("generate_remote_totp_setup", {"accountLabel": ACCOUNT, "issuer": "Quillmar"})
    secret = setup["secret_base64"]
    code = stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    vault_id = a.wd.ok("get_vault_data")["vault_id"]
    a.wd.ok("server_sync_configure", {"config": {"account_id": ACCOUNT, "vault_id": vault_id,
                                                 "totp_secret": secret, "totp_code": code}})
    binds = [r for r in stand_in.control("/journal") if r["target"].endswith("/totp")]
    expect(len(binds) == 1, "A: the authenticator was bound at the service")
    sync = a.wd.ok("get_vault_data")["server_sync"]
    expect(sync["totp_bound"] and not sync["automatic"],
           f"A: bound, automatic sync not on while folder sync is ({sync['status']})")
    return secret


def b_needs_approval(b, vault_path):
    """B learns of the binding through the folder; its next device listing finds no approval: it
    keeps the edit, locks and asks to join."""
    wait_for("B to leave the vault", lambda: b.page.find(UNLOCK_FORM), 90)
    b.page.wait("B's notice", f"//*[@role='status' and contains(.,'{APPROVAL}')]", 30)
    shown = statuses(b.page)
    expect("已被撤销" not in shown, f"B: never approved, so nothing was revoked ({shown!r})")
    expect("请在已授权的电脑上确认两位数字" in shown and "未完成记录" in shown,
           f"B: the notice says what to do and that the edit went to 未完成记录 ({shown!r})")
    b.page.screenshot("e2e-hosted-sync-bind-folder-b-approval.png")
    number = b.page.text(MATCHING_NUMBER).strip()
    expect(len(number) == 2 and number.isdigit(), f"B: its request shows the number {number}")
    return number


def offer_with_folder_on(b):
    """Once approved, B is not offered automatic sync, which folder sync would refuse: it is told
    why instead, and no dialog asks for anything."""
    page = b.page
    page.status("why no offer is made", OFFER_WITHHELD, 30)
    expect(page.find(OFFER_DIALOG) is None, "B: no automatic-sync offer that could only be refused")
    shown = statuses(page)
    false = [hint for hint in FALSE_HINTS if hint in shown]
    expect(not false, f"B: no hints beside it ({false}: {shown!r})")
    page.screenshot("e2e-hosted-sync-bind-folder-b-offer.png")
    expect(not b.wd.ok("get_vault_data")["server_sync"]["automatic"], "B: automatic sync stays off")


def approved_with_draft(a, b, number):
    """A approves B's number; B unlocks and finds what it was typing under 未完成记录."""
    def request_shown():
        wake_device_loop(a.page)
        return wait_for("the request dialog", lambda: a.page.find(REQUEST_DIALOG), 5)

    wait_for("A to list B's request", request_shown, 60)
    a.page.click("B's number", f"{REQUEST_DIALOG}{button(number)}")
    a.page.status("the approval", "新设备申请已确认")
    a.page.gone("the request dialog", REQUEST_DIALOG, 10)
    started = time.monotonic()
    b.page.status("B's approval", "本机已获授权", 90)
    print(f"# B saw its approval {time.monotonic() - started:.0f} s after A's", flush=True)
    unlock(b.page)
    offer_with_folder_on(b)
    b.page.click("the drafts", "//button[contains(.,'未完成记录')]")
    b.page.click("the draft's resume button",
                 f"//*[div[*[@class='row-title' and normalize-space(.)='{RECORD_TITLE}']]]"
                 "//button[normalize-space(.)='继续编辑']")
    typed = b.page.value("//form[@aria-label='编辑记录']//*[@data-field-key='username']")
    expect(typed == DRAFT_USER, f"B: the draft resumes with the user name it was typing ({typed!r})")
    b.page.screenshot("e2e-hosted-sync-bind-folder-b-draft.png")


def no_raw_words(what, text):
    found = sorted({m.group(0) for m in RAW.finditer(text)})
    expect(not found, f"{what} shows no raw code ({found}: {text!r})")


def folder_off_hosted_on(a, stand_in, secret):
    page = a.page
    page.click("the folder-sync section", "//button[@data-testid='settings-section-apple-sync']")
    page.click("the folder-sync switch", SWITCH)
    page.status("folder sync off", "同步文件夹设备同步已关闭")
    open_cloud_sync(page)
    page.wait("the hosted switch", HOSTED_SWITCH_READY)
    expect(page.find("//*[@data-testid='cloud-sync-automatic-excluded']") is None,
           "A: with folder sync off the exclusion is no longer said")
    code = stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    page.fill("the code", f"{SECTION}//input[@data-cloud-totp-input]", code)
    page.click("the hosted switch", HOSTED_SWITCH_READY)
    wait_for("A's first exchange", lambda: a.wd.ok("get_vault_data")["server_sync"]["status"] == "synced", 60)

    def panel():
        return page.text(STATUS_PANEL)

    wait_for("the panel to say synced", lambda: "已同步" in panel(), 30)
    text = panel()
    no_raw_words("A's sync status", text)
    expect("下次自动同步：" in text and "下次自动重试：" not in text,
           f"A: the next run is a plain next sync while nothing failed ({text!r})")
    page.click("the refresh button", f"{SECTION}{button('刷新远程历史')}")
    page.status("the history status", "个远程历史版本")
    history = page.text("//table[@data-testid='cloud-sync-history']")
    no_raw_words("A's remote history", history)
    page.screenshot("e2e-hosted-sync-bind-folder-a-synced.png")


def unavailable_service(a, stand_in):
    """A 503 is the service being down, not the user's network."""
    page = a.page
    for _ in range(6):
        stand_in.control("/faults", {"route": "get_vault", "kind": "status", "status": 503})
    page.click("the manual sync button", f"{SECTION}{button('手动立即同步')}")
    page.status("the unavailable service", "云端服务暂时不可用", 60)
    shown = statuses(page) + " " + page.text(STATUS_PANEL)
    expect("请检查网络" not in shown, f"A: a 503 does not send the user to the network ({shown!r})")
    no_raw_words("A's sync status after the failure", page.text(STATUS_PANEL))


def switch_between_syncs(a):
    """Folder sync on from its switch ends the hosted binding once the user agrees; folder sync off
    from the binding's own button makes the authenticator available again. Nothing is refused."""
    page = a.page
    page.click("the folder-sync section", "//button[@data-testid='settings-section-apple-sync']")
    page.click("the folder-sync switch", SWITCH)
    page.wait("the dialog that ends the binding", END_BINDING_DIALOG, 10)
    said = page.text(END_BINDING_DIALOG)
    expect("结束此保险箱的云端同步绑定" in said and "历史版本保留" in said,
           f"A: the dialog says what ending the binding means ({said!r})")
    page.screenshot("e2e-hosted-sync-bind-folder-a-end-binding.png")
    page.click("the dialog's confirm button", f"{END_BINDING_DIALOG}{button('结束云端同步并开启')}")
    page.gone("the dialog", END_BINDING_DIALOG, 30)
    page.status("folder sync on", "同步文件夹设备同步已开启", 60)
    shown = statuses(page)
    expect("请先关闭" not in shown, f"A: nothing refused after the user agreed ({shown!r})")
    data = a.wd.ok("get_vault_data")
    expect(data["apple_sync"]["enabled"] and not data["server_sync"].get("enabled"),
           f"A: folder sync on, the hosted binding ended ({data['server_sync']['status']})")

    open_cloud_sync(page)
    expect(disabled(page, GENERATE), "A: with folder sync on again the authenticator waits")
    page.click("the binding's switch-off button", "//button[@data-testid='cloud-sync-excludes-folder-end']")
    page.wait("the dialog that ends folder sync", END_FOLDER_DIALOG, 10)
    page.click("the dialog's confirm button", f"{END_FOLDER_DIALOG}{button('关闭同步文件夹设备同步')}")
    page.gone("the dialog", END_FOLDER_DIALOG, 30)
    page.status("folder sync off", "同步文件夹设备同步已关闭", 60)
    wait_for("the authenticator to be offered", lambda: not disabled(page, GENERATE), 10)
    page.click("the generate button", GENERATE)
    page.wait("the QR code", f"{SECTION}//img[@class='totp-qr']")
    expect(not a.wd.ok("get_vault_data")["apple_sync"]["enabled"], "A: folder sync off")
    page.screenshot("e2e-hosted-sync-bind-folder-a-back.png")


def flow(a, b, stand_in, remote):
    a_vault = os.path.join(a.home, f"{ACCOUNT}.enc")
    steps = []

    # 1. A's vault with its record, in the folder; A again with its tokens; B from the folder.
    a.start()
    prepare_page(a.page)
    create_vault_with_record(a.page, a_vault)
    os.makedirs(os.path.join(os.environ["QUILLMAR_E2E_TMP"], "drive"), 0o700, exist_ok=True)
    vault_id = a.wd.ok("get_vault_data")["vault_id"]
    switch_sync_on(a)
    a.stop()
    trust_at_service(remote, vault_id, *give_device_tokens(a, stand_in, vault_id, "e2e-bind-folder-a"))
    # Approving B asks for A's login password; the testing build's script answers "allowed".
    start_with(a, [ALLOW])
    show_entry(a.page, a_vault)
    unlock(a.page)
    b.start()
    prepare_page(b.page)
    open_button = (f"//*[@data-testid='icloud-vault-list']//button[@data-testid='icloud-vault-open'"
                   f" and @data-vault-id='{vault_id}']")
    b.page.wait("the vault in B's discovery list", open_button, 40)
    b.page.click("the open button", open_button)
    b.page.wait("B's unlock form", UNLOCK_FORM, 30)
    b.page.settle()
    unlock(b.page)
    b.page.wait("the record on B", record_card())
    b_path = own_vault_file(b)
    expect(b.wd.ok("get_vault_data")["vault_id"] == vault_id and b_path, f"B: the folder's vault is open ({b_path})")
    start_editing_on_b(b)
    steps.append("shared")

    # 2. Nothing offered that folder sync refuses; a binding made all the same.
    secret = bind_with_folder_on(a, stand_in)
    a.page.screenshot("e2e-hosted-sync-bind-folder-a-refusal.png")
    steps.append("controls disabled")

    # 3. B is asked to get approved, its edit kept.
    number = b_needs_approval(b, b_path)
    approved_with_draft(a, b, number)
    steps.append("approval and draft")

    # 4. Hosted sync on A in Chinese words; a 503.
    folder_off_hosted_on(a, stand_in, secret)
    unavailable_service(a, stand_in)
    steps += ["status words", "503"]

    # 5. Between the two syncs from the page, both ways.
    switch_between_syncs(a)
    print(f"# steps: {steps + ['switches']}", flush=True)


def report(devices, stand_in, remote):
    report_devices(devices, "hosted-sync-bind-folder",
                   (("statuses", lambda d: statuses(d.page)), ("last status", lambda d: d.page.text(LAST_STATUS))))
    try:
        print(f"# journal: {[(r['method'], r['target']) for r in stand_in.control('/journal')]}", flush=True)
        print(f"# device journal: {[(r['method'], r['target']) for r in remote.control('/journal')]}", flush=True)
    except (OSError, Failure) as error:
        print(f"# journal: unavailable ({error})", flush=True)


def main():
    with_stand_ins(lambda sync, remote: run_on_two_devices(Page, flow, report, sync, remote))
    print("e2e hosted sync bound beside folder sync: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
