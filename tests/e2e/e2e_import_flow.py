"""End-to-end test of the import after its preview and of the plaintext export, in the real window,
driven as a user does: create and unlock a vault, add one login by the editor, preview a small
Chrome CSV (the open panel answered by the test) that holds a login for the same site and user
with another password, run the dry run and see that row wait for a choice under the default skip,
see that it offers no merge (its password differs), pick a target category and keep both (each change discards the
dry-run answer), run the dry run again and import; see the result, its recovery point and the
records in the list. Two identical rows of the
file count once as imported and once as skipped. Then export every record to a plaintext CSV
(the save panel answered by the test, see QUILLMAR_TEST_SAVE_PANEL in the README) after typing
the master password again: the file is private (0600), and a second export to the same name is
refused with the file untouched. Screenshots of the dry run and the result go to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_import_flow.py <application> <output directory>
"""

import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, PASSWORD, Page, button, create_vault, open_section, open_settings, unlock)

HOME = os.environ["HOME"]
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
SAVE_ANSWER = os.path.join(HOME, "save-panel-answer")
CHROME_CSV = os.path.join(HOME, "Chrome Passwords.csv")
EXPORT_DIR = os.path.join(HOME, "exports")
EXPORT_CSV = os.path.join(EXPORT_DIR, "Quillmar-export.csv")

# The login already in the vault: same address and user as the file's first row, another password.
EXISTING = ("旧邮箱", "https://mail.example.com/login", "alice@example.com", "Old-Mail-Secret-e2e-0")
# Chrome's export: name, url, username, password, note. The last two rows are identical.
ROWS = [("Example Mail", "https://mail.example.com/login", "alice@example.com", "Mail-Secret-e2e-1", ""),
        ("Forum", "https://forum.example.org/", "bob@example.org", "Forum-Secret-e2e-2", "seen once"),
        ("Shop", "https://shop.example.net/", "carol@example.net", "Shop-Secret-e2e-3", ""),
        ("Shop", "https://shop.example.net/", "carol@example.net", "Shop-Secret-e2e-3", "")]

SECTION = "//div[@id='settings-import-export-body']"
PREVIEW = f"{SECTION}//*[@data-testid='import-preview']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
DRY_RUN = f"{PLAN}//button[@data-testid='import-dry-run']"
EXECUTE = f"{PLAN}//button[@data-testid='import-execute']"
DUPLICATE_ROW = f"{PLAN}//table[@data-testid='import-candidates']//tr[@data-import-index='0']"
DECISION = f"{DUPLICATE_ROW}//select[@data-testid='import-decision']"
READINESS = f"{PLAN}//*[@data-testid='import-readiness']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
TARGET_SELECT = f"{PLAN}//select[@data-testid='import-target-category_id']"
TARGET_CATEGORY = "其他"
EXPORT_FORM = f"{SECTION}//form[@data-testid='plaintext-export']"
EXPORT_RUN = f"{EXPORT_FORM}//button[@data-testid='export-run']"
EXPORT_CONFIRM = f"{EXPORT_FORM}//input[@data-testid='export-confirm']"
EXPORT_PASSWORD = f"{EXPORT_FORM}//input[@data-testid='export-password']"

READY = "试导入完成：数据检查通过，可以确认导入。"
NOT_READY = "仍有敏感字段冲突，请改为跳过、覆盖或保留两份后重新试导入。"
STALE = "导入设置已更改，请重新试导入。"
EXPORTED = f"已导出 4 条记录到 {EXPORT_CSV}。该文件包含明文敏感数据，请在使用后安全删除。"
TARGET_EXISTS = "目标文件已经存在。为防止误覆盖，请选择新的文件名。"
EXPORT_HEADER = ("formula_escape_version,title,url,username,password,notes,tags,category,template,project,"
                 "custom_fields_json")


def write_csv():
    with open(CHROME_CSV, "w", encoding="utf-8", newline="") as f:
        f.write("name,url,username,password,note\r\n")
        for row in ROWS:
            f.write(",".join(row) + "\r\n")


def answer(file, path):
    with open(file, "w", encoding="utf-8") as f:
        f.write(path + "\n")


def disabled(page, xpath):
    return page.js("return arguments[0].disabled", {ELEMENT_KEY: page.wait("a control", xpath)})


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


def tiles(page, where, prefix, names):
    return {name: page.text(f"{where}//*[@data-testid='{prefix}-{name}']//*[contains(@class,'tile-value')]")
            for name in names}


def add_existing_record(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    title, url, user, secret = EXISTING
    page.type("the title", "//*[@data-field-key='title']", title)
    page.type("the address", "//*[@data-field-key='url']", url)
    page.type("the user name", "//*[@data-field-key='username']", user)
    page.type("the password", "//*[@data-field-key='password']", secret)
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    page.wait("the record in the list", card(title))


def preview(page):
    open_settings(page)
    open_section(page, "import-export")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    answer(OPEN_ANSWER, CHROME_CSV)
    page.click("选择文件并预览", f"{SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", PREVIEW, 30)
    page.status("the preview status", "导入预览已生成：4 条记录，4 条可导入")
    expect(disabled(page, EXECUTE), "确认导入 waits for a dry run")


def dry_run(page, status, what):
    page.click(f"试导入 ({what})", DRY_RUN)
    page.status(f"the dry-run status ({what})", status)
    page.wait(f"the readiness line ({what})", f"{READINESS}[normalize-space(.)='{status}']")


def stale(page):
    return page.find(f"{READINESS}[normalize-space(.)='{STALE}']") is not None


def decide(page, action, label):
    # Taken once the row shows the action the page now holds for it.
    page.choose(f"{label} for the duplicate", DECISION, f"@value='{action}'",
                lambda: page.find(f"{DUPLICATE_ROW}[@data-status='{action}']") is not None)
    expect(stale(page), f"choosing {label} discards the dry-run answer")
    expect(disabled(page, EXECUTE), f"choosing {label} needs a new dry run before the import")


def plan_and_import(page):
    # The login with another password is not skipped by default: it waits for the user's choice.
    dry_run(page, NOT_READY, "the default skip")
    counts = tiles(page, PLAN, "import-plan",
                   ("create", "duplicate", "skip", "merge", "keep_both", "undecided", "invalid"))
    # The dry run is the import without the write: the repeated row is already a duplicate of
    # the record the row before it makes.
    expect(counts == {"create": "2", "duplicate": "2", "skip": "1", "merge": "0", "keep_both": "0",
                      "undecided": "1", "invalid": "0"},
           f"the dry run plans 2 新增, 2 重复: one skipped, one waiting for a choice ({counts})")
    match = page.text(f"{DUPLICATE_ROW}//*[@data-testid='import-match']")
    expect(match.startswith(f"匹配现有：{EXISTING[0]} · ") and
           (match.endswith("网址和用户名相同") or match.endswith("基础域名和用户名相同")),
           f"the first row matches the login in the vault by address and user name ({match!r})")
    expect(page.find(f"{DUPLICATE_ROW}//*[@data-testid='import-sensitive-conflict']") is None,
           "no conflict text while nothing merges")
    statuses = page.js("return [...document.querySelectorAll('[data-testid=import-candidates] tbody tr')]"
                       ".map(r => [r.dataset.importIndex, r.dataset.status])")
    expect(statuses == [["0", "undecided"], ["1", "create"], ["2", "create"], ["3", "skip"]],
           f"the repeated row is listed as a duplicate of the row before it, the others as 新增 ({statuses})")
    expect(disabled(page, EXECUTE), "the import waits for a choice for the login with another password")

    # A merge keeps the vault record's password: over another password it would be refused, so the
    # row does not offer it.
    offered = page.js("return [...document.querySelectorAll(arguments[0])].map(o => o.value)",
                      "[data-testid=import-candidates] tbody tr[data-import-index='0'] select option")
    expect("merge" not in offered and {"skip", "overwrite", "keep_both"} <= set(offered),
           f"the row with another password offers only what can succeed ({offered})")

    # Not the category the source would pick (网站 for these logins); a new target discards the answer too.
    page.choose(f"the target category {TARGET_CATEGORY}", TARGET_SELECT, f"normalize-space(.)='{TARGET_CATEGORY}'",
                lambda: stale(page))
    decide(page, "keep_both", "保留两份")
    dry_run(page, READY, "keep both")
    wait_for("the import button enabled", lambda: not disabled(page, EXECUTE), 10)
    page.resize(1200, 760)
    page.js("arguments[0].scrollIntoView({block: 'start'})", {ELEMENT_KEY: page.find(PLAN)})
    page.screenshot("ui-import-dry-run.png")

    page.click("确认导入", EXECUTE)
    page.wait("the import result", RESULT, 60)
    # Two identical rows: the second is skipped as a duplicate of the record the first one made.
    page.status("the import status", "导入完成：成功 3 条，跳过 1 条，无效 0 条")
    counts = tiles(page, RESULT, "import-result", ("success", "skipped", "invalid"))
    expect(counts == {"success": "3", "skipped": "1", "invalid": "0"},
           f"the result counts what was applied: 3 imported, 1 skipped ({counts})")
    page.wait("the recovery-point note", f"{RESULT}//*[.='已保留导入前加密恢复点。请安全删除原始明文导出文件。']")
    recovery = page.text(f"{RESULT}//*[@data-testid='import-recovery-point']")
    expect(os.path.isfile(recovery), f"the recovery point {recovery} exists")
    page.gone("the preview cleared after the import", PREVIEW)
    page.screenshot("ui-import-result.png")


def records_in_list(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    for title in (EXISTING[0], "Example Mail", "Forum", "Shop"):
        page.wait(f"{title} in the record list", card(title))
    expect(len(page.find_all(card("Shop"))) == 1, "the repeated row made one record")
    data = page.wd.ok("get_vault_data")
    titles = sorted(r["title"] for r in data["records"])
    expect(titles == sorted([EXISTING[0], "Example Mail", "Forum", "Shop"]), f"the vault holds four records ({titles})")
    target = next(c["id"] for c in data["categories"] if c["name"] == TARGET_CATEGORY)
    imported = [r for r in data["records"] if r["title"] != EXISTING[0]]
    expect(all(r["category_id"] == target for r in imported),
           f"the imported records went to the chosen category {TARGET_CATEGORY}")


def export(page):
    os.makedirs(EXPORT_DIR, mode=0o700, exist_ok=True)
    open_settings(page)
    open_section(page, "import-export")
    expect(disabled(page, EXPORT_RUN), "the export waits for the confirmation and the master password")
    page.click("the export confirmation", EXPORT_CONFIRM)
    page.fill("the master password again", EXPORT_PASSWORD, PASSWORD)
    wait_for("the export button enabled", lambda: not disabled(page, EXPORT_RUN), 10)
    answer(SAVE_ANSWER, EXPORT_CSV)
    page.click("导出明文 CSV", EXPORT_RUN)
    page.wait("the export's success text", f"{EXPORT_FORM}//*[@data-testid='export-done' and .='{EXPORTED}']", 60)
    with open(SAVE_ANSWER + ".request", encoding="utf-8") as f:
        request = f.read().splitlines()
    expect(request == ["导出明文 CSV", "Quillmar-export.csv", "CSV: csv"],
           f"the save panel proposed Quillmar-export.csv for CSV files ({request})")
    mode = stat.S_IMODE(os.stat(EXPORT_CSV).st_mode)
    expect(mode == 0o600, f"the plaintext file is private to its owner ({oct(mode)})")
    with open(EXPORT_CSV, "rb") as f:
        written = f.read()
    lines = written.split(b"\r\n")
    expect(lines[0].decode() == EXPORT_HEADER and len(lines) == 6 and lines[-1] == b"",
           f"the file holds the header and four records ({len(lines) - 2} lines after the header)")
    for _, _, _, secret, _ in ROWS:
        expect(secret.encode() in written, f"the exported file holds the password {secret}")
    expect(page.value(EXPORT_PASSWORD) == "" and
           not page.js("return arguments[0].checked", {ELEMENT_KEY: page.find(EXPORT_CONFIRM)}),
           "the master password and the confirmation are cleared after the export")

    page.click("the export confirmation again", EXPORT_CONFIRM)
    page.fill("the master password again", EXPORT_PASSWORD, PASSWORD)
    page.click("导出明文 CSV to the same name", EXPORT_RUN)
    page.wait("the existing-target refusal", f"{EXPORT_FORM}//*[@data-testid='export-error' and .='{TARGET_EXISTS}']", 60)
    with open(EXPORT_CSV, "rb") as f:
        expect(f.read() == written, "the existing file is untouched")
    expect(os.listdir(EXPORT_DIR) == ["Quillmar-export.csv"], f"no temporary file is left ({os.listdir(EXPORT_DIR)})")


def flow(page):
    vault_path = os.path.join(HOME, "vaults", "e2e-import-flow.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    write_csv()
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    add_existing_record(page)
    preview(page)
    plan_and_import(page)
    records_in_list(page)
    export(page)


def main():
    # The application inherits these through the driver; under automation a testing build answers
    # its open and save panels from those files.
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    os.environ["QUILLMAR_TEST_SAVE_PANEL"] = SAVE_ANSWER
    base.run_in_window("import-flow", Page, flow)
    print("e2e import flow: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
