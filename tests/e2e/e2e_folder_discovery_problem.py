"""End-to-end test of the entry screen when the sync folder cannot be listed: the user sees why.

1. The user creates a vault; its file is copied into the sync folder (QUILLMAR_CLOUD_DRIVE_DIR) as
   another computer's folder sync would leave it, and the folder's coordination folder is replaced
   by a symbolic link.
2. Back at the unlock form, the entry screen's list of vaults found in the sync folder says what
   is wrong and where, in the core's words (no code, no "稍后自动重试" without a cause).
3. The link is replaced by a real folder: the message goes away by itself.

Run by run_e2e.sh like e2e_desktop.py:
    e2e_folder_discovery_problem.py <application> <output directory>
"""

import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect  # noqa: E402
from e2e_settings import Page, create_vault  # noqa: E402

DRIVE = os.path.join(os.environ["HOME"], "drive")
COORDINATION = os.path.join(DRIVE, ".quillmar-coordination")
PROBLEM = "//*[@data-testid='icloud-discovery-problem']"
UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"


def flow(page):
    # 1. A vault of the user's, its copy in the folder, and a link at the coordination folder.
    vault = os.path.join(os.environ["HOME"], "vaults", "vault.enc")
    os.makedirs(os.path.dirname(vault), mode=0o700)
    create_vault(page, vault)
    with open(vault, "rb") as f:
        sealed = f.read()
    vault_id = json.loads(sealed)["vault_id"]
    folder = os.path.join(DRIVE, "Documents", "Quillmar", "Vaults")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{vault_id}.enc"), "wb") as f:
        f.write(sealed)
    elsewhere = os.path.join(os.environ["HOME"], "elsewhere")
    os.makedirs(elsewhere)
    if os.path.isdir(COORDINATION) and not os.path.islink(COORDINATION):
        shutil.rmtree(COORDINATION)
    os.symlink(elsewhere, COORDINATION)

    # 2. At the unlock form the entry screen lists the folder and says why it cannot.
    page.wait("the unlock form", UNLOCK_FORM, 30)
    page.wait("the folder's problem", PROBLEM, 30)
    shown = page.text(PROBLEM)
    expect(COORDINATION in shown and "协调文件夹" in shown and "链接" in shown and "请移走或删除" in shown,
           f"the entry screen names the linked coordination folder and what to do ({shown!r})")
    expect(not re.search(r"[a-z]+_[a-z_]+", shown.replace(COORDINATION, "")) and "稍后自动重试" not in shown,
           f"no code and no retry without a cause ({shown!r})")
    page.screenshot("folder-discovery-problem.png")

    # 3. Mended, the message goes at the next listing.
    os.unlink(COORDINATION)
    os.makedirs(COORDINATION)
    page.gone("the folder's problem once mended", PROBLEM, 30)


def main():
    os.makedirs(DRIVE, mode=0o700)
    # The application inherits this through the driver.
    os.environ["QUILLMAR_CLOUD_DRIVE_DIR"] = DRIVE
    base.run_in_window("folder-discovery-problem", Page, flow)
    print("e2e folder discovery problem: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
