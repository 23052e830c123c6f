"""End-to-end test of making vaults remote-assisted in the real window, against the remote-unlock and
the hosted sync stand-in programs. On the entry screen the user creates a remote-assisted vault:
name, location, password, "检查远程服务", "绑定 Google 验证器并创建", the key read from the modal and
its current code; the vault opens. The user locks it and unlocks it with the password and a fresh
code. Then the user creates a plain vault in the window, opens it and upgrades it in "高级解锁保护"
(its name is taken on the service, so the rename dialog asks for another), replaces the authenticator
("修改 Google 验证器"): the service then takes codes of the new key, and finally, as the upgrade
registered no device, registers this computer as the vault's first trusted device in "登录历史与设备".
Creation and upgrade switch automatic hosted sync on with the binding's code: the remote-unlock
stand-in takes its device tokens from the hosted sync stand-in, which therefore accepts them.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_remote_vault_create.py <application> <output directory>
The stand-in programs' paths come in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN and
QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token (which the hosted stand-in must expect)
in QUILLMAR_E2E_SYNC_TOKEN.
"""

import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_settings import (  # noqa: E402
    FRAME, UNLOCK_FORM, Page, button, dialog_button, open_section, open_settings)
from remote_vault_steps import (  # noqa: E402
    MODAL, MODAL_ERROR, confirm_modal, create_remote_vault, read_modal_key, secret_base64, totp_code)

PASSWORD = "Correct-Horse-e2e-42!"
REMOTE_NAME = "E2E 高级安全保险箱"
PLAIN_NAME = "E2E 升级保险箱"
NEW_NAME = "E2E 升级保险箱-2"
CODE_FIELD = "//label[contains(.,'Google Authenticator 6 位验证码')]//input"
SECTION = "//div[@id='settings-remote-unlock-body']"
NO_DEVICES = "当前保险箱尚未建立云端设备授权，或设备列表暂时不可用。"
DEVICE_CARDS = "//ul[@data-testid='authorized-devices']/li"
UPGRADED = "当前保险箱已升级为高级安全模式。Google 验证器已绑定，Quillmar 云端自动同步已开启"


def entry_for(page, path):
    entries = json.loads(page.js("return localStorage.getItem('corvantel_vault_profiles') || '[]'"))
    return next((e for e in entries if e["path"] == path), None)


def init_requests(remote):
    return [json.loads(r["body"]) for r in remote.control("/journal")
            if r["method"] == "POST" and r["target"].endswith("/v1/vaults/init")]


def create_remote(page, remote, path):
    key = create_remote_vault(page, REMOTE_NAME, path, PASSWORD)
    page.screenshot("remote-vault-created.png")
    data = page.wd.ok("get_vault_data")
    ru = data["remote_unlock"]
    expect(ru["enabled"] and ru["account_id"] == REMOTE_NAME, f"the open vault is remote-assisted ({ru})")
    inits = init_requests(remote)
    expect(len(inits) == 1 and inits[0]["account_id"] == REMOTE_NAME
           and inits[0]["totp_secret"] == secret_base64(key),
           "the service registered the vault with the key the modal showed")
    entry = entry_for(page, path)
    expect(entry is not None and entry["remote_unlock_enabled"] and entry["remote_unlock_account_id"] == REMOTE_NAME
           and entry["remote_unlock_vault_id"] == ru["vault_id"] and entry["server_sync_vault_id"] == ru["vault_id"],
           f"the entry keeps the remote and hosted identities ({entry})")
    return key, ru["vault_id"]


def lock_and_unlock(page, key):
    page.click("the lock button", button("锁定保险箱"))
    page.wait("the unlock form", UNLOCK_FORM, 30)
    page.wait("the code field of a remote-assisted vault", CODE_FIELD)
    page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    page.fill("the code", CODE_FIELD, totp_code(key))
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", FRAME, 60)


def create_plain_and_open(page, path):
    page.click("the lock button", button("锁定保险箱"))
    page.wait("the unlock form", UNLOCK_FORM, 30)
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    page.fill("the vault name", "//input[@id='entry-name']", PLAIN_NAME)
    page.fill("the save location", "//input[@id='entry-path']", path)
    page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    page.fill("the confirmation", "//input[@id='entry-confirm']", PASSWORD)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.status("the creation status", "保险箱已创建")
    page.wait("the unlock form", UNLOCK_FORM, 30)
    expect(page.find(CODE_FIELD) is None, "a plain vault asks for no code")
    page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", FRAME, 60)


def status_value(page, label):
    return page.text(f"{SECTION}//div[dt[normalize-space(.)='{label}']]/dd")


def upgrade(page, remote, path):
    # The name is taken on the service by someone else's vault.
    remote.control("/vaults", {"account_id": PLAIN_NAME, "vault_id": "someone-elses-vault"})
    open_settings(page)
    open_section(page, "remote-unlock")
    expect(status_value(page, "状态") == "未启用" and status_value(page, "账号 ID：") == "自动生成",
           "a plain vault shows remote-assisted protection off")
    page.click("the upgrade button", f"{SECTION}{button('升级为高级安全模式')}")
    rename = "//div[@role='dialog' and .//h2[normalize-space(.)='保险箱名称已被占用']]"
    page.wait("the rename dialog", rename)
    page.fill("the new name", f"{rename}//input[@data-testid='remote-unlock-rename']", NEW_NAME)
    page.click("the rename dialog's button", f"{rename}{button('检查并继续')}")
    page.gone("the rename dialog", rename)
    key = read_modal_key(page)
    expect(page.text(f"{MODAL}//*[@data-testid='totp-modal-account']") == NEW_NAME,
           "the authenticator is named after the new name")
    page.screenshot("remote-vault-upgrade-modal.png")

    # Confirming without the password is refused inside the modal.
    confirm_modal(page, totp_code(key))
    page.wait("the password request", f"{MODAL_ERROR}[normalize-space(.)='请输入当前主密码后再升级。']")
    page.fill("the current password", f"{MODAL}//input[@data-testid='remote-unlock-password']", PASSWORD)
    page.click("the modal's confirm button", f"{MODAL}//button[@data-testid='totp-modal-confirm']")
    page.status("the upgraded status", UPGRADED)
    page.gone("the modal", MODAL)
    ru = page.wd.ok("get_vault_data")["remote_unlock"]
    expect(ru["enabled"] and ru["account_id"] == NEW_NAME, f"the open vault is remote-assisted now ({ru})")
    page.wait("the state line", f"{SECTION}//dd[normalize-space(.)='{NEW_NAME}']")
    entry = entry_for(page, path)
    expect(entry is not None and entry["remote_unlock_enabled"] and entry["remote_unlock_vault_id"] == ru["vault_id"],
           f"the entry follows the upgrade ({entry})")
    return key, ru["vault_id"]


def replace(page, remote, old_key, vault_id):
    page.click("the replace button", f"{SECTION}{button('修改 Google 验证器')}")
    key = read_modal_key(page)
    expect(key != old_key, "a new key is generated")
    page.fill("the current code", f"{MODAL}//input[@data-testid='remote-unlock-current-code']", totp_code(old_key))
    confirm_modal(page, totp_code(key))
    page.status("the replaced status", "Google 验证器已修改。")
    page.gone("the modal", MODAL)

    def service_takes_new_key():
        now = time.time()
        served = remote.control("/totp-code", {"account_id": NEW_NAME, "vault_id": vault_id})["code"]
        return served in (totp_code(key, now), totp_code(key, now + 1))
    wait_for("the service to hold the new key", service_takes_new_key, 5)
    replaced = [r for r in remote.control("/journal") if r["target"].endswith("/v1/vaults/totp/replace")]
    expect(len(replaced) == 1 and json.loads(replaced[0]["body"])["new_totp_secret"] == secret_base64(key),
           "one replacement carried the new key")
    page.screenshot("remote-vault-replaced.png")
    return key


def list_once_failing(page, remote):
    """One run of the page's device loop, answered by the service with an error; the loop's later
    runs are kept off (the page counts as hidden), so the page shows the empty list until the user
    acts. The upgrade registered this computer already, and a run of the loop listing it would
    take the empty list away at any moment."""
    remote.control("/faults", {"route": "devices", "kind": "status", "status": 503,
                               "body": '{"error":"unavailable"}'})
    before = len([r for r in remote.control("/journal") if r["target"].endswith("/devices")])
    # The run starts within the script, while the page still counts as shown.
    page.js("Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});"
            "window.dispatchEvent(new Event('focus'));"
            "Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});")
    wait_for("the failing listing to reach the service",
             lambda: len([r for r in remote.control("/journal") if r["target"].endswith("/devices")]) > before, 30)


def register_first_device(page, remote, key, vault_id):
    """With no device listed, this computer registers itself as the first."""
    open_section(page, "login-history")
    list_once_failing(page, remote)
    page.wait("the empty device list",
              f"//*[@data-testid='no-authorized-devices' and normalize-space(.)='{NO_DEVICES}']")
    page.click("the first-device button", button("登记本机为首台受信任设备"))
    page.fill("the code", "//input[@data-testid='bootstrap-totp-code']", totp_code(key))
    page.click("the dialog's button", dialog_button("登记本机"))
    page.status("the registration", "本机已登记为首台受信任设备")
    card = f"{DEVICE_CARDS}[contains(.,' · 当前设备')]"
    element = page.wait("this computer in the list", card, 30)
    listed_id = page.wd.request("GET", page.wd.s(f"/element/{element}/attribute/data-device-id"))
    held = remote.control("/devices?" + urllib.parse.urlencode({"account_id": NEW_NAME, "vault_id": vault_id}))
    expect([(d["device_id"], d["revoked"]) for d in held] == [(listed_id, False)],
           f"the service holds this computer as the vault's one device ({held}, listed {listed_id})")
    page.screenshot("remote-vault-first-device.png")
    page.js("delete document.hidden;")


def report(page, remote, hosted):
    print("# remote journal:", [(r["method"], r["target"]) for r in remote.control("/journal")], flush=True)
    print("# hosted journal:", [(r["method"], r["target"]) for r in hosted.control("/journal")], flush=True)


def flow(page, remote, home):
    start = time.monotonic()
    held = {}
    remote_path = os.path.join(home, "vaults", "remote-created.enc")
    plain_path = os.path.join(home, "vaults", "plain-upgraded.enc")
    steps = [
        ("create remote-assisted", lambda: held.update(zip(("key", "id"), create_remote(page, remote, remote_path)))),
        ("lock and unlock", lambda: lock_and_unlock(page, held["key"])),
        ("plain vault", lambda: create_plain_and_open(page, plain_path)),
        ("upgrade", lambda: held.update(zip(("key2", "id2"), upgrade(page, remote, plain_path)))),
        ("replace", lambda: held.update(key3=replace(page, remote, held["key2"], held["id2"]))),
        ("first device", lambda: register_first_device(page, remote, held["key3"], held["id2"])),
    ]
    for name, step in steps:
        step()
        print(f"# {name} done at {time.monotonic() - start:.1f} s", flush=True)


def main():
    hosted = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    # Device tokens come from the hosted stand-in, which then takes them as the hosted service does.
    remote = StandIn(os.environ["QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN"], str(hosted.control_port))
    home = os.environ["HOME"]
    os.makedirs(os.path.join(home, "vaults"), mode=0o700, exist_ok=True)
    try:
        hosted.control("/sync-token", {"sync_token": os.environ["QUILLMAR_E2E_SYNC_TOKEN"]})
        # The application inherits these through the driver; testing builds read them.
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = f"http://127.0.0.1:{remote.port}/api"
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{hosted.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window("remote-vault-create", Page, lambda page: flow(page, remote, home),
                           lambda page: report(page, remote, hosted))
    finally:
        remote.stop()
        hosted.stop()
    print("e2e remote vault create: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
