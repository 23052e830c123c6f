"""End-to-end test of setting up hosted sync in the real window against the hosted sync stand-in
program. The user creates a vault; on the next start (which brings this device's enrolment tokens,
issued by the stand-in for that vault) unlocks it, adds a record, opens Settings ->
"Quillmar 云端跨平台同步", generates the sync authenticator, types its current code and binds;
the page then turns automatic sync on and its first exchange uploads the vault. The user switches
automatic sync off again. Then the hosted backup target is set to back up on every change, a
record is edited, and the next run of the page's minutely pending-backup retry uploads the vault as
a history version, which "刷新远程历史" lists; "保存远程版本" adds another. The journal shows what
went over the wire.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_hosted_sync_setup.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token
(which the stand-in must expect) in QUILLMAR_E2E_SYNC_TOKEN.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, UNLOCK_FORM, Page, button, create_vault, dialog_button, open_section, open_settings,
    unlock)
from e2e_ui_flow import PASSWORD, save_website_login  # noqa: E402

DEVICE_ID = "e2e-hosted-device"
RECORD_TITLE = "E2E 云同步记录"
SECTION = "//div[@id='settings-cloud-sync-body']"
SWITCH = "//input[@data-testid='cloud-sync-automatic-switch']"
STATUS_PANEL = "//dl[@data-testid='cloud-sync-status']"


def status_value(page, label):
    return page.text(f"{STATUS_PANEL}//div[dt[normalize-space(.)='{label}']]/dd")


def show_entry(page, vault_path):
    """The entry list as the first start left it, put back in case the page storage did not keep it."""
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    entry = {"path": vault_path, "name": "E2E 设置保险箱", "updated_at": "2026-12-17T00:00:00.000Z"}
    base.restart_page(page.wd, "localStorage.setItem('corvantel_vault_profiles', arguments[0]);"
                      "localStorage.setItem('quillmar_last_selected_vault_path', arguments[1]);",
                      json.dumps([entry]), vault_path)


def bind(page, stand_in, account):
    open_settings(page)
    open_section(page, "cloud-sync")
    expect(status_value(page, "验证器") == "未绑定", "a new vault has no sync authenticator")
    page.click("the generate button", f"{SECTION}{button('生成云同步验证器')}")
    page.wait("the QR code", f"{SECTION}//img[@class='totp-qr' and starts-with(@src,'data:image/svg+xml')]")
    expect(page.text(f"{SECTION}//*[@data-testid='cloud-sync-totp-account']") == account,
           "the authenticator is named after the vault file")
    key = page.text(f"{SECTION}//*[@data-testid='cloud-sync-totp-key']")
    secret = base64.b64encode(base64.b32decode(key + "=" * (-len(key) % 8))).decode()
    page.screenshot("hosted-sync-authenticator.png")

    # Binding without a code asks for it at the code input.
    page.click("the bind button", f"{SECTION}{button('绑定云同步')}")
    page.status("the request for the code", "请先输入验证器中显示的最新 6 位验证码")
    wait_for("focus in the code input", lambda: page.js(
        "return document.activeElement && document.activeElement.hasAttribute('data-cloud-totp-input')"), 5)

    code = stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    page.fill("the code", f"{SECTION}//input[@data-cloud-totp-input]", code)
    page.click("the bind button", f"{SECTION}{button('绑定云同步')}")
    page.status("the bound status", "Google 验证器已绑定")
    page.wait("the bound authenticator", f"{STATUS_PANEL}//dd[normalize-space(.)='已绑定']")
    # The binding turned automatic sync on; its first exchange uploaded the vault.
    expect(status_value(page, "状态") == "已同步", f"the first exchange synced the vault ({status_value(page, '状态')})")
    expect(len(uploads(stand_in)) == 1, "the first exchange uploaded the vault once")
    page.wait("the history actions", f"{SECTION}{button('保存远程版本')}")

    binds = [r for r in stand_in.control("/journal") if r["target"].endswith("/totp")]
    expect(len(binds) == 1 and binds[0]["method"] == "POST", "one binding reached the service")
    body = json.loads(binds[0]["body"])
    expect(body == {"totp_code": code, "totp_secret_base64": secret},
           "the binding carries the generated secret and the typed code")
    data = page.wd.ok("get_vault_data")
    sync = data["server_sync"]
    expect(sync["account_id"] == account and sync["vault_id"] == data["vault_id"] and sync["totp_bound"]
           and sync["automatic"], f"the vault is bound to its own id under the file's name ({sync})")
    page.screenshot("hosted-sync-bound.png")

    # Automatic sync off again, so that the pending-backup retry below has the vault to itself.
    page.click("the automatic switch", SWITCH)
    page.status("the switched-off status", "Quillmar 云端跨平台同步已关闭；云端密文和历史版本不会被删除")
    sync = page.wd.ok("get_vault_data")["server_sync"]
    expect(not sync["automatic"] and sync["status"] == "disabled", f"automatic sync is off ({sync['status']})")
    return secret


def back_up_on_change(page):
    open_section(page, "local-backup")
    form = "//fieldset[legend[normalize-space(.)='远程自动备份']]"
    for label in ("开启备份", "自动备份"):
        box = f"{form}//label[normalize-space(.)='{label}']/input"
        if not page.js("return arguments[0].checked", {ELEMENT_KEY: page.wait(label, box)}):
            page.click(label, box)
    page.choose("the trigger", f"{form}//select", "@value='on_change'")
    page.click("the save button", button("保存自动备份设置"))
    page.status("the saved policies", "自动备份设置已加密保存")
    remote = page.wd.ok("get_vault_data")["backup_settings"]["remote"]
    expect(remote["enabled"] and remote["automatic"] and remote["trigger"] == "on_change",
           f"the hosted backup target backs up on every change ({remote})")


def edit_record(page):
    page.click("the all-records view", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the record", f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') "
                             f"and contains(.,'{RECORD_TITLE}')]")
    page.click("the edit button", "//article[@aria-labelledby='detail-title']//button[normalize-space(.)='编辑']")
    form = "//form[@aria-label='编辑记录']"
    page.fill("the user name", f"{form}//*[@data-field-key='username']", "changed@example.org")
    page.click("the save button", f"{form}//button[@type='submit']")
    page.status("the saved record", "记录已加密保存")
    pending = page.wd.ok("get_vault_data")["backup_settings"]["remote"]["pending"]
    expect(pending, "the change leaves a hosted backup pending")


def uploads(stand_in):
    return [r for r in stand_in.control("/journal") if r["method"] == "POST" and r["target"].endswith("/backups")]


def retried_upload(page, stand_in, vault_path):
    expect(len(uploads(stand_in)) == 1, "nothing but the first exchange was uploaded before the retry")
    # The retry runs when the vault is unlocked and every minute after; the next run uploads.
    sent = wait_for("the retried upload in the journal", lambda: uploads(stand_in)[1:], 75)
    page.status("the retry status", "待同步的远程版本已自动补传")
    expect(len(sent) == 1, f"one history version was uploaded ({len(sent)})")
    headers = {name.lower(): value for name, value in sent[0]["headers"].items()}
    expect(headers.get("x-backup-token", "").startswith(f"v2.{DEVICE_ID}."),
           "the upload carries this device's backup token")
    upload = json.loads(sent[0]["body"])
    with open(vault_path, "rb") as f:
        on_disk = f.read()
    expect(base64.b64decode(upload["ciphertext_base64"]) == on_disk, "the uploaded version is the saved file")
    remote = page.wd.ok("get_vault_data")["backup_settings"]["remote"]
    expect(not remote["pending"] and remote["last_backup_at"], "the hosted backup is no longer pending")


def history(page, stand_in, secret):
    open_settings(page)
    open_section(page, "cloud-sync")
    page.click("the refresh button", f"{SECTION}{button('刷新远程历史')}")
    page.status("the history status", "已加载 2 个远程历史版本")
    rows = page.find_all("//table[@data-testid='cloud-sync-history']//tbody/tr")
    expect(len(rows) == 2, f"the first exchange's and the retried versions are listed ({len(rows)})")
    expect(status_value(page, "待重试：") == "否", "nothing waits for a retry")

    # Saving a version takes the code, as an upload does.
    code = stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    page.fill("the code", f"{SECTION}//input[@data-cloud-totp-input]", code)
    page.click("the save-version button", f"{SECTION}{button('保存远程版本')}")
    page.status("the saved version", "远程版本备份已创建：")
    wait_for("the new version in the list", lambda: len(
        page.find_all("//table[@data-testid='cloud-sync-history']//tbody/tr")) == 3, 10)
    expect(len(uploads(stand_in)) == 3, "saving a remote version uploads once more")
    page.screenshot("hosted-sync-history.png")


def restore_first_version(page, stand_in, vault_path, secret):
    """The user restores the first exchange's version from the history list, with a fresh code."""
    first = base64.b64decode(json.loads(uploads(stand_in)[0]["body"])["ciphertext_base64"])
    digest = hashlib.sha256(first).hexdigest()[:12]
    code = stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    page.fill("the code", f"{SECTION}//input[@data-cloud-totp-input]", code)
    row = f"//table[@data-testid='cloud-sync-history']//tbody/tr[.//code[normalize-space(.)='{digest}']]"
    page.click("the first version's restore button", f"{row}//button[normalize-space(.)='恢复此版本']")
    page.click("the confirmation", dialog_button("恢复此版本"))
    page.status("the restored status", "已恢复选中的远程历史版本")
    # The restored values are sealed again as this device's newest change and uploaded as the
    # service's current copy, so the other devices take the restore instead of undoing it.
    published = base64.b64decode(json.loads(uploads(stand_in)[-1]["body"])["ciphertext_base64"])
    with open(vault_path, "rb") as f:
        on_disk = f.read()
    expect(on_disk != first and on_disk == published, "the restored vault went up as the current copy")
    record = next(r for r in page.wd.ok("get_vault_data")["records"] if r["title"] == RECORD_TITLE)
    expect(record["fields"].get("username") == "user@example.org",
           f"the record holds the restored user name ({record['fields'].get('username')!r})")
    expect(os.path.exists(vault_path + ".previous"), "the replaced file is kept as .previous")
    sync = page.wd.ok("get_vault_data")["server_sync"]
    expect(sync["status"] == "restored_backup", f"the vault records the restore ({sync['status']})")


def report(page, stand_in):
    """What the service saw and what the vault holds, for a failed step."""
    print("# journal:", [(r["method"], r["target"]) for r in stand_in.control("/journal")], flush=True)
    sync = page.wd.invoke("get_vault_data")[1] or {}
    print("# hosted sync:", sync.get("server_sync"), sync.get("backup_settings"), flush=True)


def first_start(page, vault_path):
    create_vault(page, vault_path)
    page.wait("the unlock form", UNLOCK_FORM, 60)


def second_start(page, stand_in, vault_path, account):
    start = time.monotonic()
    show_entry(page, vault_path)
    unlock(page, PASSWORD)
    save_website_login(page, RECORD_TITLE, "example.org", "user@example.org", "Sync-e2e-pass-31!")
    held = {}
    steps = [
        ("bind", lambda: held.update(secret=bind(page, stand_in, account))),
        ("hosted backup on change", lambda: back_up_on_change(page)),
        ("edit", lambda: edit_record(page)),
        ("retried upload", lambda: retried_upload(page, stand_in, vault_path)),
        ("history", lambda: history(page, stand_in, held["secret"])),
        ("history restore", lambda: restore_first_version(page, stand_in, vault_path, held["secret"])),
    ]
    for name, step in steps:
        step()
        print(f"# {name} done at {time.monotonic() - start:.1f} s", flush=True)


def main():
    stand_in = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    vault_path = os.path.join(os.environ["HOME"], "vaults", "hosted-e2e.enc")
    account = "hosted-e2e"
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    try:
        stand_in.control("/sync-token", {"sync_token": os.environ["QUILLMAR_E2E_SYNC_TOKEN"]})
        # The application inherits these through the driver; testing builds read them.
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window("hosted-sync-create", Page, lambda page: first_start(page, vault_path))

        # This device's enrolment answers the tokens the service issued for the new vault.
        with open(vault_path, encoding="utf-8") as f:
            vault_id = json.load(f)["vault_id"]
        tokens = stand_in.control("/device-tokens", {"account_id": account, "vault_id": vault_id,
                                                     "device_id": DEVICE_ID})
        device_file = os.path.join(os.environ["HOME"], "device-sync.json")
        with open(os.open(device_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"device_id": DEVICE_ID, **tokens}, f)
        os.environ["QUILLMAR_TEST_DEVICE_SYNC_FILE"] = device_file
        # The testing enrolment leaves no device key; the page's device listing needs one, or it
        # ends the session as a revoked device's. The remote-unlock service is not reached.
        subprocess.run([os.environ["QUILLMAR_E2E_REMOTE_VAULT_SEED"], "--credential", vault_id],
                       check=True, capture_output=True, timeout=60)
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = "http://127.0.0.1:9/api"
        base.run_in_window("hosted-sync-setup", Page,
                           lambda page: second_start(page, stand_in, vault_path, account),
                           lambda page: report(page, stand_in))
    finally:
        stand_in.stop()
    print("e2e hosted sync setup: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
