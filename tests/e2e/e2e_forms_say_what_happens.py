"""End-to-end test, in the real window as a user works, that the record form and the import screens
say what happens:

- a new record moved to 其他 and back to 网站 without typing is a plain website record: its
  detail pane shows no group of other fields, no 是否敏感内容, and the record holds no internal
  label key;
- a Chrome CSV holding one vault login four times (three with other passwords, one unchanged) and
  the same user name at another site: the preview shows the user name readable in the mapping
  table as in the records beside it; the dry run counts three rows as 待选择 and one as 跳过, marks the later
  rows as repeats within the file, lists what 覆盖 replaces on a row waiting for a choice, shows
  no conflict text on a row that is simply added, and its candidate table is not cut by a box of
  its own; an import error shows beside the import and nowhere under the plaintext export.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_forms_say_what_happens.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
import e2e_import_flow as flow  # noqa: E402
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import FRAME, PASSWORD, Page, button, create_vault, open_section, open_settings, unlock  # noqa: E402
from e2e_ui_flow import DETAIL, SIDEBAR, status_shows  # noqa: E402

NEW_EDITOR = "//form[@aria-label='新增记录']"
CATEGORY = f"{NEW_EDITOR}//label[contains(.,'类目')]/select"
PASSED_TITLE = "E2E 路过其他的网站"
OTHER_SITE = ("Forum", "https://forum.example.org/", flow.EXISTING[2], "Forum-Secret-e2e-9", "")
ROWS = [("Example Mail", flow.EXISTING[1], flow.EXISTING[2], "Mail-Secret-e2e-1", ""),
        ("Example Mail", flow.EXISTING[1], flow.EXISTING[2], "Mail-Secret-e2e-2", ""),
        ("Example Mail", flow.EXISTING[1], flow.EXISTING[2], flow.EXISTING[3], ""),
        ("Example Mail", flow.EXISTING[1], flow.EXISTING[2], "Mail-Secret-e2e-3", ""),
        OTHER_SITE]
TABLE = f"{flow.PLAN}//table[@data-testid='import-candidates']"


def row(index):
    return f"{TABLE}//tr[@data-import-index='{index}']"


def template_passed_through(page):
    page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")
    page.click("the 网站 category", f"{SIDEBAR}//button[contains(normalize-space(.),'网站')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the new editor", f"{NEW_EDITOR}//*[@data-field-key='url']")
    page.choose("the category 其他", CATEGORY, "normalize-space(.)='其他'")
    page.wait("the note's content box", f"{NEW_EDITOR}//textarea[@data-field-key='content']")
    page.choose("the category 网站 again", CATEGORY, "normalize-space(.)='网站'")
    page.wait("the website fields", f"{NEW_EDITOR}//*[@data-field-key='url']")
    expect(page.find(f"{NEW_EDITOR}//p[contains(@class,'left-template')]") is None,
           "no field is said to leave the template: the user typed nothing")
    page.type("the title", f"{NEW_EDITOR}//*[@data-field-key='title']", PASSED_TITLE)
    page.click("the save button", f"{NEW_EDITOR}//button[@type='submit']")
    page.wait("the saved record", f"//h2[@id='detail-title' and normalize-space(.)='{PASSED_TITLE}']")
    page.wait("the saved status", status_shows("记录已加密保存"))
    detail = page.text(DETAIL)
    expect("其他字段" not in detail and "是否敏感内容" not in detail,
           f"the detail pane shows no field of the template passed through ({detail!r})")
    record = next(r for r in page.wd.ok("get_vault_data")["records"] if r["title"] == PASSED_TITLE)
    stored = page.wd.ok("get_record_for_edit", {"recordId": record["id"]})["fields"]
    expect("sensitive_content" not in stored and "import_field_labels" not in stored,
           f"the record holds only its website fields ({sorted(stored)})")


def write_csv():
    with open(flow.CHROME_CSV, "w", encoding="utf-8", newline="") as f:
        f.write("name,url,username,password,note\r\n")
        for r in ROWS:
            f.write(",".join(r) + "\r\n")


def preview_shows_user_names(page):
    open_settings(page)
    open_section(page, "import-export")
    page.click("the acknowledgement", f"{flow.SECTION}//input[@data-testid='import-acknowledge']")
    # A file that is not there: the error shows beside the import, not under the export.
    flow.answer(flow.OPEN_ANSWER, os.path.join(flow.HOME, "no such export.csv"))
    page.click("选择文件并预览", f"{flow.SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the error beside the import", f"{flow.SECTION}//*[@data-testid='import-error']", 30)
    expect(page.find(f"{flow.SECTION}//*[@data-testid='settings-error-import-export']") is None,
           "the error is not repeated below the plaintext export")

    flow.answer(flow.OPEN_ANSWER, flow.CHROME_CSV)
    page.click("选择文件并预览", f"{flow.SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", flow.PREVIEW, 30)
    shown = page.text(f"{flow.PREVIEW}//table[@data-testid='import-records']//tr[@data-valid='true']"
                      "//*[@data-testid='import-username']")
    sample = page.text(f"{flow.PREVIEW}//table[@data-testid='import-fields']"
                       "//tr[@data-source-field='username']//code")
    expect(sample == shown and "•" not in sample and sample != "",
           f"the user name is readable alike in the records and the mapping ({shown!r}, {sample!r})")


def dry_run_says_what_happens(page):
    flow.dry_run(page, flow.NOT_READY, "the default skip")
    counts = flow.tiles(page, flow.PLAN, "import-plan",
                        ("create", "duplicate", "skip", "keep_both", "undecided"))
    expect(counts == {"create": "0", "duplicate": "5", "skip": "1", "keep_both": "1", "undecided": "3"},
           f"three rows wait for a choice, one is skipped, the other site is kept ({counts})")
    statuses = page.js("return [...document.querySelectorAll('[data-testid=import-candidates] tbody tr')]"
                       ".map(r => r.dataset.status)")
    expect(statuses == ["undecided", "undecided", "skip", "undecided", "keep_both"],
           f"the rows' results match the counts ({statuses})")
    for index in (1, 2, 3):
        page.wait(f"row {index + 1} marked as a repeat within the file",
                  f"{row(index)}//*[@data-testid='import-in-file' and contains(.,'本文件第 1 条')]")
    expect(page.find(f"{row(0)}//*[@data-testid='import-in-file']") is None, "the first row repeats nothing")

    effects = page.text(f"{row(0)}//*[@data-testid='import-effects']")
    overwrite = next((line for line in effects.splitlines() if line.startswith("覆盖")), "")
    expect(all(part in overwrite for part in ("「旧邮箱」", "标题", "网址", "备注", "标签")),
           f"the waiting row says what 覆盖 replaces in the vault record ({effects!r})")
    expect("保留两份" in effects and "跳过" in effects, "and what the other choices do")
    expect(page.find(f"{TABLE}//*[contains(.,'存在敏感字段冲突')]") is None,
           "no conflict text where nothing merges (the other site is simply added)")

    box = page.js("""const t = document.querySelector('[data-testid=import-candidates]');
        const box = t.parentElement;
        return [getComputedStyle(box).maxHeight, box.scrollHeight - box.clientHeight];""")
    expect(box[0] == "none" and box[1] <= 1, f"the candidate table is not cut by a box of its own ({box})")
    page.screenshot("forms-say-what-happens-dry-run.png")

    # The login with another password cannot merge (the import would refuse it): not offered.
    offered = page.js("return [...document.querySelectorAll(arguments[0])].map(o => o.value)",
                      "[data-testid=import-candidates] tbody tr[data-import-index='0'] select option")
    expect("merge" not in offered and "overwrite" in offered and "keep_both" in offered,
           f"the row with another password offers only what can succeed ({offered})")
    expect(page.find(f"{row(4)}//*[@data-testid='import-sensitive-conflict']") is None,
           "still no conflict text on the row that is added")
    expect(page.find(f"{flow.SECTION}//*[@data-testid='settings-error-import-export']") is None,
           "no line of the section's under the plaintext export")


def run(page):
    vault_path = os.path.join(flow.HOME, "vaults", "e2e-forms-say.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    write_csv()
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    template_passed_through(page)
    flow.add_existing_record(page)
    preview_shows_user_names(page)
    dry_run_says_what_happens(page)
    wait_for("the page to settle", lambda: page.find(FRAME) is not None, 5)


def main():
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = flow.OPEN_ANSWER
    base.run_in_window("forms-say-what-happens", Page, run)
    print("e2e forms say what happens: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
