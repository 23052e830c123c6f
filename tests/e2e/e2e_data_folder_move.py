"""End-to-end test of the move of the application's folders from where earlier builds kept them
(~/Library/Application Support, Caches, Logs) to the XDG base directories.

First start, in the earlier layout (the XDG variables pointed at the ~/Library folders, which
gives exactly the old places): a vault is created at the suggested place in the window, a record
added and a versioned backup made. Second start, with the XDG defaults: the entry screen lists the
vault under its new path, the window unlocks it with its password, the record and the backup are
there, the old folders are gone and the new ones are 0700.

Run by run_e2e.sh like e2e_desktop.py:
    e2e_data_folder_move.py <application> <output directory>
"""

import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_ui_flow import Page, status_shows  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
VAULT_NAME = "E2E 搬家保险箱"
RECORD_TITLE = "E2E 搬家前的记录"
HOME = os.environ["HOME"]
OLD = {
    "XDG_DATA_HOME": os.path.join(HOME, "Library", "Application Support"),
    "XDG_CACHE_HOME": os.path.join(HOME, "Library", "Caches"),
    "XDG_STATE_HOME": os.path.join(HOME, "Library", "Logs"),
}
NEW = {
    "XDG_DATA_HOME": os.path.join(HOME, ".local", "share"),
    "XDG_CACHE_HOME": os.path.join(HOME, ".cache"),
    "XDG_STATE_HOME": None,  # the default: ~/.local/state
}
state = {}


def use_layout(layout):
    for name, value in layout.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def old_install(page):
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']", 60)
    suggested = wait_for("the suggested vault file",
                         lambda: page.js("return document.querySelector('#entry-path').value"), 30)
    old_vaults = os.path.join(OLD["XDG_DATA_HOME"], "Quillmar", "vaults")
    expect(suggested.startswith(old_vaults + "/"), f"the earlier layout suggests its own folder ({suggested})")
    state["old_path"] = suggested
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the master password", "//input[@id='entry-password']", PASSWORD)
    page.type("the confirmation", "//input[@id='entry-confirm']", PASSWORD)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the creation status", status_shows("保险箱已创建"))
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    wait_for("the cursor in the unlock password field",
             lambda: page.focused().split("|")[3] == "entry-password", 10)
    expect(True, "after creating a vault the cursor waits in the unlock form's password field")
    # A refused password is selected: the next typing replaces it.
    page.keys(*"wrong-password")
    page.keys("\ue007")  # Enter
    page.wait("the refusal", "//*[@role='status' and contains(.,'密码')]", 60)
    wait_for("the refused password selected", lambda: page.js(
        "const e = document.getElementById('entry-password');"
        "return document.activeElement === e && e.selectionStart === 0 && e.selectionEnd === e.value.length"
        " && e.value.length > 0"), 10)
    expect(True, "a refused password is selected, so the next typing replaces it")
    page.type("the master password", "//input[@id='entry-password']", PASSWORD, clear=True)
    page.keys("\ue007")
    page.wait("the main frame", "//nav[@aria-label='保险箱导航']", 60)
    data = page.wd.ok("get_vault_data")
    template = data["templates"][0]
    page.wd.ok("add_record", {"record": {"title": RECORD_TITLE, "category_id": data["categories"][0]["id"],
                                         "template_id": template["id"], "fields": {"title": RECORD_TITLE}}})
    page.wd.ok("create_versioned_backup", {"backupDir": ""})
    backups = os.path.join(old_vaults, "vault-backups")
    expect(len(os.listdir(backups)) == 1, "the earlier layout holds a versioned backup beside the vault")
    page.wd.ok("lock_vault")


def moved_install(page):
    new_data = os.path.join(NEW["XDG_DATA_HOME"], "Quillmar")
    new_path = os.path.join(new_data, "vaults", os.path.basename(state["old_path"]))
    card = f"//li[contains(@class,'entry-card') and .//*[contains(.,'{VAULT_NAME}')]]"
    page.wait("the vault in the entry list", card, 60)
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']", 60)
    # The page rewrites its stored list after it has drawn the entry list.
    def follows():
        stored = page.js("return localStorage.getItem('corvantel_vault_profiles')") or ""
        return new_path in stored and state["old_path"] not in stored
    expect(wait_for("the page's stored vault list to follow the move", follows, 10),
           "the page's stored vault list follows the move")
    page.type("the master password", "//input[@type='password']", PASSWORD, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", "//nav[@aria-label='保险箱导航']", 60)
    page.wait("the record made before the move", f"//*[contains(.,'{RECORD_TITLE}')]")
    expect(True, "the moved vault unlocks in the window with its password and shows its record")
    # The keyboard reaches the records from the search box.
    wait_for("focus in the search box", lambda: page.focused().startswith("input|搜索记录"), 10)
    page.keys("\ue015")  # ArrowDown
    wait_for("the first record focused", lambda: "record-card" in page.js(
        "return document.activeElement.className"), 10)
    page.keys("\ue013")  # ArrowUp
    wait_for("back in the search box", lambda: page.focused().startswith("input|搜索记录"), 10)
    page.keys("\ue007")  # Enter opens the first record
    wait_for("the record opened", lambda: "selected" in page.js(
        "return (document.querySelector('.record-cards .record-card') || {}).className || ''"), 10)
    expect(True, "from the search box the arrow keys and Enter reach the records")
    backups = page.wd.ok("list_encrypted_backups", {"backupDir": ""})
    expect(isinstance(backups, list) and len(backups) == 1, f"the backup moved with it ({backups!r})")

    for old in OLD.values():
        expect(not os.path.exists(os.path.join(old, "Quillmar")), f"nothing is left in {old}")
    for folder in (new_data, os.path.join(HOME, ".cache", "Quillmar"), os.path.join(HOME, ".local", "state", "Quillmar"),
                   os.path.join(new_data, "vaults", "vault-backups")):
        mode = stat.S_IMODE(os.lstat(folder).st_mode)
        expect(mode == 0o700, f"{folder} is private (mode {mode:o})")
    page.screenshot("data-folder-moved.png")


def main():
    use_layout(OLD)
    base.run_in_window("data-folder-old", Page, old_install)
    use_layout(NEW)
    base.run_in_window("data-folder-new", Page, moved_install)
    print("e2e: PASS")
    return 0


if __name__ == "__main__":
    base.run_script(main)
