"""End-to-end test of the import preview in the real window, driven as a user does: create and
unlock a vault, open 导入、导出与迁移 in the settings, tick the plaintext acknowledgement, choose a
small Chrome CSV from the home directory in the open panel (answered by the test, see
QUILLMAR_TEST_OPEN_PANEL in the README) and see its preview: the counts, the record samples with
readable user names (no secrets), the missing-title problem by its line and the field mapping, with no password
shown. An empty file then shows its refusal at the preview step, the preview is cleared, and
nothing of the file reached the vault. A screenshot of the preview goes to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_import.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import ELEMENT_KEY, Page, create_vault, open_section, open_settings, unlock  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
HOME = os.environ["HOME"]
ANSWER_FILE = os.path.join(HOME, "open-panel-answer")
CHROME_CSV = os.path.join(HOME, "Chrome Passwords.csv")
EMPTY_CSV = os.path.join(HOME, "empty.csv")
# Chrome's export: name, url, username, password, note. A row without a name takes its address as
# the title; the third row has neither, nor a user name, so it has no title and cannot be imported.
ROWS = [("Example Mail", "https://mail.example.com/login", "alice@example.com", "Mail-Secret-e2e-1", ""),
        ("", "https://forum.example.org:8443/", "bob@example.org", "Forum-Secret-e2e-2", "seen once"),
        ("", "", "", "Orphan-Secret-e2e-4", "no name at all"),
        ("Shop", "https://shop.example.net/", "carol.smith@example.net", "Shop-Secret-e2e-3", "")]
# User names are no secrets: shown as they are, so the rows can be told apart.
USER_NAMES = [row[2] for row in ROWS]

SECTION = "//div[@id='settings-import-export-body']"
PREVIEW = f"{SECTION}//*[@data-testid='import-preview']"
CHOOSE = f"{SECTION}//button[@data-testid='import-choose-file']"


def write_files():
    with open(CHROME_CSV, "w", encoding="utf-8", newline="") as f:
        f.write("name,url,username,password,note\r\n")
        for row in ROWS:
            f.write(",".join(row) + "\r\n")
    open(EMPTY_CSV, "wb").close()


def answer_panel(path):
    with open(ANSWER_FILE, "w", encoding="utf-8") as f:
        f.write(path + "\n")


def count(page, name):
    return page.text(f"{PREVIEW}//*[@data-testid='import-count-{name}']//*[contains(@class,'tile-value')]")


def preview_file(page):
    open_settings(page)
    open_section(page, "import-export")
    page.wait("the plaintext notice", f"{SECTION}//*[@data-testid='import-notice' and .='导出文件通常包含明文密码']")
    expect(page.js("return arguments[0].disabled", {ELEMENT_KEY: page.wait("the file button", CHOOSE)}),
           "no file can be chosen before the acknowledgement is ticked")
    expect(page.value(f"{SECTION}//select[@data-testid='import-source']") == "chrome_csv",
           "the source starts at Chrome CSV")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    wait_for("the file button enabled", lambda: not page.js(
        "return arguments[0].disabled", {ELEMENT_KEY: page.find(CHOOSE)}), 10)

    answer_panel(CHROME_CSV)
    page.click("选择文件并预览", CHOOSE)
    page.wait("the preview", PREVIEW, 30)
    with open(ANSWER_FILE + ".request", encoding="utf-8") as f:
        request = f.read().splitlines()
    expect(request == ["选择导入文件", "Chrome CSV: csv"],
           f"the open panel was asked for Chrome CSV files ({request})")
    page.status("the preview status", "导入预览已生成：4 条记录，3 条可导入")

    # "note" fills the notes: every column of the file is recognised.
    counts = {name: count(page, name) for name in ("original", "importable", "invalid", "unknown")}
    expect(counts == {"original": "4", "importable": "3", "invalid": "1", "unknown": "0"},
           f"the counts read 4 原始记录, 3 可导入, 1 无效, 0 未识别字段 ({counts})")
    expect(page.text(f"{PREVIEW}//*[@data-testid='import-encoding']") == "UTF-8", "the encoding is UTF-8")
    size = os.path.getsize(CHROME_CSV)
    expect(size < 1024 and page.text(f"{PREVIEW}//*[@data-testid='import-file-size']") == f"{size} B",
           f"the file size reads {size} B")

    records = f"{PREVIEW}//table[@data-testid='import-records']"
    shown = page.js("return [...document.querySelectorAll('[data-testid=import-username]')].map(e => e.textContent)")
    expect(shown == USER_NAMES, f"the samples show the user names as they are ({shown})")
    table = page.text(records)
    for secret in (row[3] for row in ROWS):
        expect(secret not in table, f"the password {secret} is not in the samples")
    expect("https://forum.example.org:8443/" in table, "a record without a name is titled by its address")
    invalid = page.text(f"{records}//tr[@data-valid='false']")
    expect("（缺少标题）" in invalid and "无效" in invalid,
           f"the record without any title is shown as （缺少标题） and marked 无效 ({invalid!r})")
    expect(len(page.find_all(f"{records}//tr[@data-valid='false']")) == 1, "only that record is invalid")
    page.wait("the missing-title problem by its line",
              f"{PREVIEW}//li[@data-code='missing_title' and .='第 3 行：记录缺少标题']")

    fields = page.js("return [...document.querySelectorAll('[data-testid=import-fields] tbody tr')]"
                     ".map(r => [r.dataset.sourceField, r.querySelector('select').value])")
    expect(fields == [["name", "title"], ["url", "url"], ["username", "username"], ["password", "password"],
                      ["note", "notes"]], f"each field starts at its suggested target ({fields})")
    note = page.text(f"{PREVIEW}//tr[@data-source-field='note']//code")
    expect(note == "seen once", f"the note column shows the first note of the file ({note!r})")
    targets = page.js("return [...document.querySelectorAll('[data-testid=import-target-template]')]"
                      ".map(e => e.textContent)")
    expect(targets == ["网站登录"] * 4, f"each row names the vault's template it lands in ({targets})")
    whole = page.text("//body")
    for _, _, _, secret, _ in ROWS:
        expect(secret not in whole, f"the password {secret} is nowhere on the page")
    page.resize(1200, 760)
    page.js("arguments[0].scrollIntoView({block: 'start'})", {ELEMENT_KEY: page.find(PREVIEW)})
    page.screenshot("ui-import-preview.png")


def refused_and_cleared(page):
    answer_panel(EMPTY_CSV)
    page.click("选择文件并预览 again", CHOOSE)
    page.wait("the refusal at the preview step",
              f"{SECTION}//*[@data-testid='import-error' and .='文件为空，无法导入。']")
    # A failed preview ends the previous file's: its preview is gone, not left live under the error.
    page.gone("the earlier preview gone after the refusal", PREVIEW)
    data = page.wd.ok("get_vault_data")
    expect(data["records"] == [], f"the preview wrote nothing to the vault ({len(data['records'])} records)")


def flow(page):
    vault_path = os.path.join(HOME, "vaults", "e2e-import.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    write_files()
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    preview_file(page)
    refused_and_cleared(page)


def main():
    # The application inherits this through the driver; under automation a testing build answers
    # its open panel from that file.
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = ANSWER_FILE
    base.run_in_window("import", Page, flow)
    print("e2e import: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
