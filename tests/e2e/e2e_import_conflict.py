"""End-to-end test of a login imported again with a newer password, in the real window: the vault
holds a login (site and user name) and a Chrome CSV holds the same login with another password.
The dry run under the default 跳过 does not skip it: the row waits for a choice (待选择) and the
import cannot run. The user picks 覆盖, runs the dry run again and imports; the vault's record then
holds the file's password.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_import_conflict.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
import e2e_import_flow as flow  # noqa: E402
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import Page, create_vault, unlock, PASSWORD  # noqa: E402

UNDECIDED_NOTE = "与现有记录的密码等敏感内容不同，默认不跳过，请选择一种处理方式："


def statuses(page):
    return page.js("return [...document.querySelectorAll('[data-testid=import-candidates] tbody tr')]"
                   ".map(r => [r.dataset.importIndex, r.dataset.status])")


def import_with_a_choice(page):
    flow.dry_run(page, flow.NOT_READY, "the default skip")
    page.wait("the note that the row waits for a choice",
              f"{flow.DUPLICATE_ROW}//*[@data-testid='import-undecided' and .='{UNDECIDED_NOTE}']")
    effects = page.text(f"{flow.DUPLICATE_ROW}//*[@data-testid='import-effects']")
    expect(effects.startswith("覆盖：") and "标题" in effects and "标签" in effects,
           f"the row says what 覆盖 replaces in the vault record ({effects!r})")
    found = statuses(page)
    expect(found == [["0", "undecided"], ["1", "create"], ["2", "create"], ["3", "skip"]],
           f"the login with another password waits for a choice, the repeated row is skipped ({found})")
    expect(page.text(f"{flow.DUPLICATE_ROW}//*[@data-testid='import-candidate-status']") == "待选择",
           "the row's result reads 待选择")
    expect(flow.disabled(page, flow.EXECUTE), "the import waits for the choice")

    flow.decide(page, "overwrite", "覆盖")
    flow.dry_run(page, flow.READY, "overwrite chosen")
    wait_for("the import button enabled", lambda: not flow.disabled(page, flow.EXECUTE), 10)
    page.click("确认并事务导入", flow.EXECUTE)
    page.wait("the import result", flow.RESULT, 60)
    page.status("the import status", "导入完成：成功 3 条，跳过 1 条，无效 0 条")


def newer_password_in_vault(page):
    records = page.wd.ok("get_vault_data")["records"]
    _, url, user, _ = flow.EXISTING
    logins = [r for r in records if r.get("fields", {}).get("username") == user]
    expect(len(logins) == 1, f"one record for {user} ({len(logins)})")
    value = page.wd.ok("reveal_sensitive_field", {"recordId": logins[0]["id"], "fieldKey": "password"})
    value = value if isinstance(value, str) else (value or {}).get("value")
    expect(value == flow.ROWS[0][3], f"the record holds the file's newer password ({value!r})")
    expect(logins[0]["fields"].get("url") == url, "the record keeps the login's address")


def run(page):
    vault_path = os.path.join(flow.HOME, "vaults", "e2e-import-conflict.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    flow.write_csv()
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    flow.add_existing_record(page)
    flow.preview(page)
    import_with_a_choice(page)
    newer_password_in_vault(page)


def main():
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = flow.OPEN_ANSWER
    base.run_in_window("import-conflict", Page, run)
    print("e2e import conflict: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
