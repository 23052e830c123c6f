"""End-to-end test of a server vault opened as a temporary session in the real window, against the
hosted sync stand-in program, through window.quillmar.invoke as the page calls the core: the vault
held only by the service is opened, a category is added, the session is uploaded and locked. The
stand-in then holds the edit (a second open shows it) and no vault file appeared on disk.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_server_vault_session.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import PASSWORD, expect  # noqa: E402
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_ui_flow import Page  # noqa: E402

ACCOUNT = "team-e2e"
SECRET = base64.b64encode(b"e2e-server-vault-session-secret!").decode()
SYNC_TOKEN = "stand-in-sync-token"
CATEGORY = "云端临时会话的分类"


def vault_files():
    """Every file under the home and the working directory that could be a vault or its copy."""
    found = set()
    for root in (os.environ["HOME"], os.getcwd()):
        for folder, _, names in os.walk(root):
            for name in names:
                if name.endswith((".enc", ".previous")) or "remote:" in folder:
                    found.add(os.path.join(folder, name))
    return found


def open_args(vault_id, code):
    return {"password": PASSWORD, "serverUrl": "", "syncToken": SYNC_TOKEN, "accountId": ACCOUNT,
            "vaultId": vault_id, "syncTotpCode": code, "remoteUnlockEnabled": False,
            "remoteTotpCode": ""}


def seed_server_vault(wd, stand_in):
    """A vault made by the application itself, handed to the service and removed from the disk."""
    path = os.path.join(os.environ["HOME"], "seed.enc")
    wd.ok("create_vault", {"password": PASSWORD, "vaultPath": path, "vaultName": "云端保险箱"})
    with open(path, "rb") as f:
        sealed = f.read()
    header = json.loads(sealed)
    vault_id = header["vault_id"]
    for leftover in (path, path + ".previous"):
        if os.path.exists(leftover):
            os.remove(leftover)
    stand_in.control("/vaults", {"account_id": ACCOUNT, "vault_id": vault_id,
                                 "ciphertext_base64": base64.b64encode(sealed).decode(),
                                 "generation": header.get("generation", 1),
                                 "totp_secret_base64": SECRET})
    return vault_id, header.get("generation", 1)


def flow(page, stand_in):
    wd = page.wd
    vault_id, seeded_generation = seed_server_vault(wd, stand_in)
    before = vault_files()

    code = stand_in.control("/totp-code", {"totp_secret_base64": SECRET})["code"]
    data = wd.ok("unlock_remote_server_vault", open_args(vault_id, code))
    expect(data["server_sync"]["status"] == "remote_ephemeral", "the vault opened as a temporary session")
    wd.ok("add_category", {"category": {"name": CATEGORY, "icon": "", "default_template_id": ""}})

    code = stand_in.control("/totp-code", {"totp_secret_base64": SECRET})["code"]
    result = wd.ok("server_sync_upload_remote_session", {"force": False, "totpCode": code})
    expect(isinstance(result, dict), f"the upload answered a result ({result!r})")
    wd.ok("lock_vault")

    uploads = [r for r in stand_in.control("/journal")
               if r["method"] == "POST" and r["target"] == f"/api/v1/sync/vaults/{ACCOUNT}/{vault_id}"]
    expect(len(uploads) == 1, f"one upload reached the service ({len(uploads)})")
    held = stand_in.control(f"/vault?account_id={ACCOUNT}&vault_id={vault_id}")["current"]
    generation = held["generation"] if held else None
    expect(generation is not None and generation > seeded_generation,
           f"the service holds a newer copy (generation {generation})")

    code = stand_in.control("/totp-code", {"totp_secret_base64": SECRET})["code"]
    data = wd.ok("unlock_remote_server_vault", open_args(vault_id, code))
    names = [c["name"] for c in data["categories"]]
    expect(CATEGORY in names, "the edit came back from the service")
    wd.ok("lock_vault")
    expect(vault_files() == before, f"no vault file appeared on disk ({vault_files() - before})")


def main():
    stand_in = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    try:
        stand_in.control("/sync-token", {"sync_token": SYNC_TOKEN})
        # The application inherits this through the driver; testing builds read it.
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window("server-vault-session", Page, lambda page: flow(page, stand_in))
    finally:
        stand_in.stop()
    print("e2e server vault session: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
