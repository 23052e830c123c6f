"""End-to-end test of 从云端恢复保险箱 for an ordinary and a 高级安全模式 vault, with two devices on one
display, each with its own home, D-Bus session and Secret Service, against the hosted sync and the
remote-unlock stand-in programs.

1. Device A creates an ordinary vault "vault.enc" on the entry screen. Its file becomes the hosted
   service's current copy under the account "vault" (the file stem, which the binding names), with
   an authenticator secret, as A's binding and first upload leave it.
2. Device B, a fresh home, opens the restore tab: before any step it says which name to type and
   that ordinary vaults restore here. B types the account and a code and looks up: the list names
   the vault by its id with its size in the page's units.
3. B restores with the master password and a fresh code: the service does not know B yet, so the
   page sends a new-device request instead of calling the right password wrong; the stand-in
   approves it.
4. B's page follows the request and, once approved, restores by itself with the password and the
   code typed before (the refusal that asked for approval spent no code): the vault opens with its
   master password alone and the restored file lands where the user chose.
5. A creates a 高级安全模式 vault on its create tab; the binding's code switches hosted sync on, so the
   service holds it under the account named at creation.
6. B locks, looks that account up with the authenticator's code, restores with the password and a
   fresh code; the request is refused, the next one expires (each says so, stops polling and offers
   a new request), the third is approved only after the code expired, so B asks for
   a new code (never sending the stale one, which would count as a wrong guess); with it B restores
   with the key share the service releases. No status line shows a raw code.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_cloud_restore.py <application> <output directory>
The stand-in programs' paths come in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN and
QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token in QUILLMAR_E2E_SYNC_TOKEN.
"""

import base64
import json
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_device_authorization import (  # noqa: E402
    OWNER_CONFIRMATION, dismiss_offer, prepare_page, start_with, with_stand_ins)
from e2e_folder_sync import report_devices, run_on_two_devices  # noqa: E402
from e2e_server_vault_list import open_restore_tab  # noqa: E402
from e2e_settings import FRAME, Page, button, create_vault  # noqa: E402
from e2e_ui_flow import PASSWORD, STATUS  # noqa: E402
from remote_vault_steps import create_remote_vault, totp_code  # noqa: E402

ACCOUNT = "vault"
SECRET = base64.b64encode(b"cloud-restore-e2e-secret-bytes!!").decode()
WRONG_PASSWORD_TEXT = "主密码不正确"
REMOTE_NAME = "家庭高级保险箱"


def fresh(current_code, used):
    """The authenticator's current code once it differs from every code the page already sent."""
    def next_code():
        code = current_code()
        return code if code not in used else None

    code = wait_for("a code the page has not used", next_code, 40)
    used.append(code)
    return code


def fresh_code(sync, used):
    """A fresh code of the ordinary vault's authenticator (the secret this test gave the service)."""
    return fresh(lambda: sync.control("/totp-code", {"totp_secret_base64": SECRET})["code"], used)


def fresh_totp(key, used):
    """A fresh code of the authenticator key the creation dialog showed."""
    return fresh(lambda: totp_code(key), used)


def flow(a, b, sync, remote):
    # 1. A creates the vault; its file is the service's current copy under the file stem.
    a_vault = os.path.join(a.home, "vaults", "vault.enc")
    os.makedirs(os.path.dirname(a_vault), mode=0o700, exist_ok=True)
    start_with(a, [OWNER_CONFIRMATION])
    create_vault(a.page, a_vault)
    with open(a_vault, "rb") as f:
        sealed = f.read()
    header = json.loads(sealed)
    vault_id = header["vault_id"]
    expect(header.get("key_mode") == "local", f"A made an ordinary vault ({header.get('key_mode')})")
    sync.control("/vaults", {"account_id": ACCOUNT, "vault_id": vault_id,
                             "ciphertext_base64": base64.b64encode(sealed).decode(),
                             "generation": header.get("generation", 1), "totp_secret_base64": SECRET})
    remote.control("/vaults", {"account_id": ACCOUNT, "vault_id": vault_id, "totp_secret_base64": SECRET})

    # 2. B finds it by the account name.
    start_with(b, [OWNER_CONFIRMATION])
    prepare_page(b.page)
    open_restore_tab(b.page)
    hint = b.page.text("//*[@data-testid='restore-account-hint']")
    expect(all(part in hint for part in ("绑定云同步时显示的账户名", "普通云同步保险箱", "创建时填写的保险箱名称")),
           f"B: before any step the tab says which name to type and what restores here ({hint!r})")
    used = []
    b.page.retype("the account", "//label[contains(.,'云端账户名')]//input", ACCOUNT)
    b.page.retype("the code", "//label[contains(.,'6 位验证码')]//input", fresh_code(sync, used))
    b.page.click("the look-up button", button("查找云端保险箱"))
    listbox = "//ul[@aria-label='云端保险箱']"
    b.page.wait("the found vault", f"{listbox}/li[1]", 20)
    listed = b.page.text(f"{listbox}/li[1]")
    expect(f"保险箱 ID：{vault_id}" in listed and "大小：" in listed and "bytes" not in listed,
           f"B: the vault is listed by its id with its size ({listed!r})")
    # The look-up spent its code: the form says so before the restore needs the next one.
    next_code = b.page.text("//*[@data-testid='restore-next-code']")
    expect("下一组" in next_code and "30 秒" in next_code,
           f"B: before the restore the form asks for the next code and says the 30 s ({next_code!r})")

    # 3. B restores; the service asks for approval, which is given.
    target = os.path.join(b.home, "restored", "vault.enc")
    os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
    # The testing build answers the system's save panel from this file.
    with open(os.environ["QUILLMAR_TEST_SAVE_PANEL"], "w", encoding="utf-8") as f:
        f.write(target + "\n")
    b.page.click("the location button", button("选择位置"))
    wait_for("the chosen location", lambda: b.page.js(
        "return document.querySelector(\"input[aria-label='恢复位置']\").value") == target, 10)
    b.page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    b.page.retype("the code", "//label[contains(.,'6 位验证码')]//input", fresh_code(sync, used))
    b.page.click("the restore button", "//button[@type='submit']")
    b.page.status("the request sent", "新设备申请已发送")
    expect(WRONG_PASSWORD_TEXT not in b.page.text(STATUS), "B: the right password is not called wrong")
    # At the window's default size the number to compare is in view, not below the fold.
    wait_for("the number in view", lambda: b.page.js(
        "const r = document.querySelector(\"[aria-label='匹配数字']\")?.getBoundingClientRect();"
        "return !!r && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight"), 5)
    expect(True, "B: the two-digit number is in view")
    ids = urllib.parse.urlencode({"account_id": ACCOUNT, "vault_id": vault_id})
    requests = wait_for("B's request at the service", lambda: remote.control("/requests?" + ids), 20)
    decided = remote.control("/decide", {"request_id": requests[0]["request_id"], "approve": True})
    expect(decided.get("decided") is True, f"the request is approved ({requests}, {decided})")
    # 4. B's page follows the request and goes on by itself with the password and the code the
    #    user typed (the refusal that asked for approval spent no code): the vault opens.
    approved_at = time.monotonic()
    b.page.status("the restore done", "已从云端恢复保险箱并解锁", 20)
    print(f"# B restored {time.monotonic() - approved_at:.1f} s after the approval", flush=True)
    b.page.wait("B's main frame", FRAME, 10)
    with open(target, "rb") as f:
        expect(json.loads(f.read())["vault_id"] == vault_id, "B: the restored file is the vault")
    # Named as the vault names itself in its header, not by its account ("vault").
    shown = header.get("display_name", "")
    b.page.wait(f"the restored vault named {shown!r}",
                f"//nav[contains(@class,'sidebar')]//*[contains(@class,'vault-name') and @title='{shown}']", 10)
    expect(shown not in ("", ACCOUNT), f"B: the restored vault is named by its header ({shown!r})")
    b.page.screenshot("e2e-cloud-restore-b.png")

    # 5. A makes a 高级安全模式 vault; its binding switches hosted sync on, so the service holds it.
    remote_path = os.path.join(a.home, "vaults", "remote.enc")
    key = create_remote_vault(a.page, REMOTE_NAME, remote_path, PASSWORD)
    dismiss_offer(a.page)
    opened = a.wd.ok("get_vault_data")
    remote_id, account = opened["server_sync"]["vault_id"], opened["server_sync"]["account_id"]
    expect(account == REMOTE_NAME,
           f"A: the vault's account is the name typed at creation, as the tab says ({account!r})")
    remote_ids = urllib.parse.urlencode({"account_id": account, "vault_id": remote_id})

    # 6. B locks its vault, looks the new one up by the account name and restores it: a new request
    #    for this vault, refused, then expired, then approved late; with a new code B restores
    #    with the released key share.
    dismiss_offer(b.page)
    b.page.click("B's lock button", button("锁定保险箱"))
    b.page.wait("B's unlock form", "//h1[normalize-space(.)='解锁保险箱']", 30)
    b.page.click("the restore tab", "//button[@role='tab' and normalize-space(.)='从云端恢复保险箱']")
    b.page.wait("the restore form", "//h1[normalize-space(.)='从云端恢复保险箱']", 10)
    codes = []
    b.page.retype("the account", "//label[contains(.,'云端账户名')]//input", account)
    b.page.retype("the code", "//label[contains(.,'6 位验证码')]//input", fresh_totp(key, codes))
    b.page.click("the look-up button", button("查找云端保险箱"))
    b.page.wait("the found vault", f"{listbox}/li[contains(.,'{remote_id}')]", 20)
    listed = b.page.text(f"{listbox}/li[1]")
    expect(f"ID：{remote_id}" in listed and "bytes" not in listed,
           f"B: the remote-assisted vault is listed by its id ({listed!r})")
    remote_target = os.path.join(b.home, "restored", "remote.enc")
    with open(os.environ["QUILLMAR_TEST_SAVE_PANEL"], "w", encoding="utf-8") as f:
        f.write(remote_target + "\n")
    b.page.click("the location button", button("选择位置"))
    wait_for("the chosen location", lambda: b.page.js(
        "return document.querySelector(\"input[aria-label='恢复位置']\").value") == remote_target, 10)
    b.page.fill("the master password", "//input[@id='entry-password']", PASSWORD)
    b.page.retype("the code", "//label[contains(.,'6 位验证码')]//input", fresh_totp(key, codes))
    code_typed = time.monotonic()
    b.page.click("the restore button", "//button[@type='submit']")
    b.page.status("the second request sent", "新设备申请已发送")
    expect(WRONG_PASSWORD_TEXT not in b.page.text(STATUS), "B: the right password is not called wrong")
    requests = wait_for("B's request for the second vault",
                        lambda: remote.control("/requests?" + remote_ids), 20)

    # A refusal, then a request left to expire: each says so, stops the polling and offers a new
    # request.
    def polls():
        return sum(1 for r in remote.control("/journal") if r["target"].endswith("/status"))

    def ends_and_asks_again(request_id, text):
        b.page.status(f"the request's end ({text})", text, 20)
        before = polls()
        time.sleep(5)
        expect(polls() == before, f"B: no more polling once the request ended ({text})")
        b.page.click("the new request button", button("重新发起申请"))
        return wait_for("B's next request", lambda: [
            r for r in remote.control("/requests?" + remote_ids)
            if r["request_id"] != request_id and r["status"] == "waiting_for_trusted_device"], 20)

    remote.control("/decide", {"request_id": requests[0]["request_id"], "approve": False})
    requests = ends_and_asks_again(requests[0]["request_id"], "新设备申请已被拒绝")
    remote.control("/expire", {"request_id": requests[0]["request_id"]})
    requests = ends_and_asks_again(requests[0]["request_id"], "新设备申请已超过有效期而失效")
    # This time the approval takes as long as a walk to the other computer: the code typed before
    # has expired by then, so B asks for a new one instead of sending it (a stale code given to the
    # key-share release would count as a wrong guess).
    # (The services take a code up to one step late: 65 s after it was typed puts it beyond that.)
    time.sleep(max(0, 65 - (time.monotonic() - code_typed)))
    decided = remote.control("/decide", {"request_id": requests[0]["request_id"], "approve": True})
    expect(decided.get("decided") is True, f"the second request is approved ({requests}, {decided})")
    b.page.status("the ask for a new code", "刚才输入的验证码已过期", 20)
    code_field = "//label[contains(.,'6 位验证码')]//input"
    expect(b.page.js(f"return document.evaluate(\"{code_field}\", document, null, 9, null)"
                     ".singleNodeValue.value") == "", "B: the expired code was cleared")
    attempts = remote.control("/attempts?" + remote_ids)
    b.page.retype("the new code", code_field, fresh_totp(key, codes))
    b.page.click("the restore button", "//button[@type='submit']")
    b.page.status("the remote-assisted restore done", "已从云端恢复保险箱并解锁", 30)
    b.page.wait("B's main frame", FRAME, 10)
    with open(remote_target, "rb") as f:
        restored = json.loads(f.read())
    expect(restored["vault_id"] == remote_id and restored.get("key_mode") != "local",
           f"B: the restored file is the remote-assisted vault ({restored.get('key_mode')})")
    shown = b.page.text(STATUS)
    expect(not re.search(r"\b(bytes|hash|approved|waiting_for_trusted_device)\b|[a-z]+_[a-z_]+", shown),
           f"B: no raw code on the status line ({shown!r})")
    failed = [a for a in remote.control("/attempts?" + remote_ids)
              if a not in attempts and not a.get("success", True)]
    expect(not failed, f"B: no wrong guess was counted on the way ({failed})")
    b.page.screenshot("e2e-cloud-restore-b-remote.png")


def report(devices, sync, remote):
    report_devices(devices, "cloud-restore",
                   (("page status", lambda d: d.page.text(STATUS)),
                    ("entry status", lambda d: d.page.text("(//*[@role='status'])[last()]"))))
    for name, stand_in in (("sync", sync), ("remote", remote)):
        try:
            print(f"# {name} journal: {[(r['method'], r['target']) for r in stand_in.control('/journal')]}",
                  flush=True)
        except OSError as error:
            print(f"# {name} journal: unavailable ({error})", flush=True)


def main():
    os.environ["QUILLMAR_TEST_SAVE_PANEL"] = os.path.join(os.environ["QUILLMAR_E2E_TMP"], "save-panel")
    with_stand_ins(lambda sync, remote: run_on_two_devices(Page, flow, report, sync, remote))
    print("e2e cloud restore: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
