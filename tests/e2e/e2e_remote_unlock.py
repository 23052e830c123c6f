"""End-to-end test of the remote-assisted unlock in the real window against the remote-unlock
stand-in program: this device holds a device key for a remote-assisted vault (put there by the
seed program, in the same home and keyring as the application); the user types the master
password and a wrong authenticator code and sees the page's sentence, then the current code and
the vault opens. The journal shows the signed challenge and the release.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_remote_unlock.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN, the seed program's in
QUILLMAR_E2E_REMOTE_VAULT_SEED.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_ui_flow import PASSWORD, SIDEBAR, Page, status_shows  # noqa: E402

ACCOUNT = "e2e-remote-account"
VAULT_ID = "e2e-remote-vault"
VAULT_NAME = "高级安全 E2E"
AUTH_FAILED = "Google Authenticator 验证码错误或已失效，请使用当前验证码重试。"
CODE_FIELD = "//label[contains(.,'Google Authenticator 6 位验证码')]//input"
UNLOCK_BUTTON = "//button[@type='submit' and normalize-space(.)='解锁']"


def remote_entry(vault_path):
    """The page's entry for the vault, as creating it on this device would have stored it."""
    return {"path": vault_path, "name": VAULT_NAME, "updated_at": "2025-03-04T05:06:07.000Z",
            "remote_unlock_enabled": True, "remote_unlock_account_id": ACCOUNT,
            "remote_unlock_vault_id": VAULT_ID}


def show_remote_entry(page, vault_path):
    """Puts the entry into the page's storage and starts the page again with it."""
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    base.restart_page(page.wd, "localStorage.setItem('corvantel_vault_profiles', arguments[0]);"
                      "localStorage.setItem('quillmar_last_selected_vault_path', arguments[1]);",
                      json.dumps([remote_entry(vault_path)]), vault_path)
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']", 60)
    page.wait("the code field of a remote-assisted vault", CODE_FIELD)


def try_unlock(page, code):
    page.type("the master password", "//input[@id='entry-password']", PASSWORD, clear=True)
    page.retype("the code", CODE_FIELD, code)
    page.click("the unlock button", UNLOCK_BUTTON)


def flow(page, stand_in, vault_path, device_id):
    show_remote_entry(page, vault_path)
    codes = stand_in.control("/totp-code", {"account_id": ACCOUNT, "vault_id": VAULT_ID})

    try_unlock(page, codes["wrong_code"])
    page.wait("the refusal", status_shows(AUTH_FAILED))
    expect(page.find(SIDEBAR) is None, "a wrong code leaves the vault closed")
    delay = page.wd.ok("unlock_delay_remaining")
    expect(delay == 0, f"a wrong code starts no local delay ({delay})")

    stand_in.control("/clear-journal", {})
    try_unlock(page, codes["code"])
    page.wait("the main frame", SIDEBAR, 60)
    page.screenshot("remote-unlock-open.png")

    # The page's device listing follows the unlock; only the unlock's own requests count here.
    journal = [r for r in stand_in.control("/journal")
               if r["method"] == "POST" and r["target"].startswith("/api/v1/vaults/unlock/")]
    targets = [r["target"] for r in journal]
    expect(targets == ["/api/v1/vaults/unlock/challenge", "/api/v1/vaults/unlock/release"],
           f"a signed challenge, then the release ({targets})")
    release = json.loads(journal[1]["body"])
    expect(release["device_id"] == device_id and release["device_signature"],
           "the release carries this device's id and signature")
    expect(release["totp_code"] == codes["code"], "the release carries the typed code")


def run_with_seeded_vault(name, flow):
    """Seeds a remote-assisted vault and this device's key for it, points the application at the
    stand-in and runs flow(page, stand_in, vault_path, device_id) in the window."""
    stand_in = StandIn(os.environ["QUILLMAR_E2E_REMOTE_UNLOCK_STAND_IN"])
    try:
        vault = stand_in.control("/vaults", {"account_id": ACCOUNT, "vault_id": VAULT_ID})
        vault_path = os.path.join(os.environ["HOME"], "remote-vault.enc")
        seeded = subprocess.run(
            [os.environ["QUILLMAR_E2E_REMOTE_VAULT_SEED"], vault_path, PASSWORD,
             vault["key_share_base64"], VAULT_ID],
            check=True, capture_output=True, text=True, timeout=60)
        device_id, public_key = seeded.stdout.split()
        stand_in.control("/devices", {"account_id": ACCOUNT, "vault_id": VAULT_ID,
                                      "device_id": device_id, "device_public_key": public_key})
        # The application inherits this through the driver; testing builds read it.
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        # The hosted service the unlock asks for a backup token: nobody listens there.
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = "http://127.0.0.1:9/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window(name, Page, lambda page: flow(page, stand_in, vault_path, device_id))
    finally:
        stand_in.stop()


def main():
    run_with_seeded_vault("remote-unlock", flow)
    print("e2e remote unlock: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
