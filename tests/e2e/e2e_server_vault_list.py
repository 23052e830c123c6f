"""End-to-end test of the restore tab's look-up in the real window against the hosted sync
stand-in program: the user types an account name and the authenticator's current code, clicks
"查找云端保险箱" and sees the account's vaults in the service's order by their ids with their
sizes in the page's units; before any step the tab says which name the service knows and that
ordinary and 高级安全模式 vaults both restore there; a wrong code (or account) is refused with a
sentence that names both. The journal shows what went over the wire: the account
path and the code header, no sync token.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_server_vault_list.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN.
"""

import base64
import json
import os
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect  # noqa: E402
from e2e_ui_flow import Page, button, status_shows  # noqa: E402

ACCOUNT = "e2e 账户/1"
SECRET = base64.b64encode(b"e2e-authenticator-secret-bytes!!").decode()
# Creation order is the service's order; the page must keep it.
VAULTS = [("vault-zeta", b"Z" * 321), ("vault-alpha", b"A" * 45)]
AUTH_FAILED = "云端账户名或 Google Authenticator 验证码不正确。"


class StandIn:
    """The stand-in program: its service port, its control port and a JSON control call."""

    def __init__(self, program, *args):
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.control_port = int(self.process.stdout.readline())

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data,
                                         method="GET" if body is None else "POST",
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def look_up(page, code):
    page.retype("the vault name", "//label[contains(.,'云端账户名')]//input", ACCOUNT)
    page.retype("the code", "//label[contains(.,'6 位验证码')]//input", code)
    page.click("the look-up button", button("查找云端保险箱"))


def open_restore_tab(page):
    """Clicks the restore tab once the entry screen has settled on its first tab (a click during the
    start-up check is overtaken by it) and again until the tab shows."""
    page.wait("the entry screen", "//h1[normalize-space(.)='创建本地保险箱']")
    tab = "//button[@role='tab' and normalize-space(.)='从云端恢复保险箱']"
    for _ in range(3):
        page.click("the restore tab", tab)
        try:
            page.wait("the restore form", "//h1[normalize-space(.)='从云端恢复保险箱']", 5)
            return
        except Failure:
            pass
    raise Failure("the restore tab did not open")


def flow(page, stand_in):
    open_restore_tab(page)
    hint = page.text("//*[@data-testid='restore-account-hint']")
    expect("绑定云同步时显示的账户名" in hint and "vault" in hint and "普通云同步保险箱" in hint
           and "高级安全模式" in hint, f"the tab says which name to type and what restores here ({hint!r})")
    codes = stand_in.control("/totp-code", {"totp_secret_base64": SECRET})
    look_up(page, codes["code"])
    listbox = "//ul[@aria-label='云端保险箱']"
    page.wait("the account's vaults", f"{listbox}/li[2]")
    shown = [page.text(f"({listbox}/li)[{i}]") for i in (1, 2)]
    for (vault_id, data), text in zip(VAULTS, shown):
        expect(f"保险箱 ID：{vault_id}" in text and f"大小：{len(data)} B" in text and "bytes" not in text,
               f"{vault_id} is listed in the service's order with its size ({text!r})")
    page.screenshot("restore-lookup.png")

    look_up(page, codes["wrong_code"])
    page.wait("the refusal", status_shows(AUTH_FAILED))

    lists = [r for r in stand_in.control("/journal") if r["method"] == "GET" and "/accounts/" in r["target"]]
    expect(len(lists) == 2, f"two look-ups reached the service ({len(lists)})")
    expect(lists[0]["target"] == "/api/v1/sync/accounts/e2e%20%E8%B4%A6%E6%88%B7%2F1/vaults",
           f"the account is one encoded path segment ({lists[0]['target']})")
    headers = {name.lower(): value for name, value in lists[0]["headers"].items()}
    expect(headers.get("x-totp-code") == codes["code"], "the code travels in x-totp-code")
    expect("x-sync-token" not in headers, "no sync token goes with the look-up")


def main():
    stand_in = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    try:
        for vault_id, data in VAULTS:
            stand_in.control("/vaults", {"account_id": ACCOUNT, "vault_id": vault_id,
                                         "ciphertext_base64": base64.b64encode(data).decode(),
                                         "generation": 1, "totp_secret_base64": SECRET})
        # The application inherits this through the driver; testing builds read it.
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window("server-vault-list", Page, lambda page: flow(page, stand_in))
    finally:
        stand_in.stop()
    print("e2e server vault list: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
