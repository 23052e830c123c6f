"""End-to-end test of a record's fields beyond its template and of an editor save against the
record as it is now, in the real window, driven as a user does.

Import a small Bitwarden JSON export (the open panel answered by the test): one login with a TOTP
secret, a folder, a custom field and two custom fields named in Chinese, 工号 and 部门. The
detail pane shows every one of them under its source name, the TOTP secret masked until revealed;
an edit of the notes keeps them all, and a key typed in the notes while the edit's draft is being
saved stays there and is saved.
Then the record changes in the core while its editor is open (a command called through the
automation, as a sync pass would change it): the save keeps that change beside the user's own,
and where both changed the same field the page asks first and keeps the user's value when told
so; a change arriving while the question waits brings the question back, saying why. A screenshot of the detail pane goes to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_record_fields.py <application> <output directory>
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, PASSWORD, Page, create_vault, dialog_button, open_section, open_settings, unlock)

HOME = os.environ["HOME"]
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
EXPORT_JSON = os.path.join(HOME, "bitwarden_export.json")

TITLE = "Staff Portal"
TOTP = "JBSWY3DPEHPK3PXP"
EXPORT = {
    "encrypted": False,
    "folders": [{"id": "f-work", "name": "Work"}],
    "items": [{
        "id": "b7c1a9e6-0000-4d0b-9f3e-2b7c1a9e6d40",
        "type": 1,
        "name": TITLE,
        "folderId": "f-work",
        "favorite": False,
        "notes": "",
        "login": {"username": "alice@example.com", "password": "Staff-Secret-e2e-1", "totp": TOTP,
                  "uris": [{"uri": "https://staff.example.com/login"}]},
        "fields": [{"name": "Desk phone", "value": "+86 10 5555 0100", "type": 0},
                   {"name": "工号", "value": "A10086", "type": 0},
                   {"name": "部门", "value": "研发部", "type": 0}],
    }],
}
# Field key, the label the detail pane shows it under, and its value.
EXTRA = [("totp", "TOTP 密钥", TOTP),
         ("import_folder", "文件夹", "Work"),
         ("import_desk_phone", "Desk phone", "+86 10 5555 0100"),
         ("import_工号", "工号", "A10086"),
         ("import_部门", "部门", "研发部")]

SECTION = "//div[@id='settings-import-export-body']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
DETAIL = "//article[contains(@class,'detail') and .//h2[@id='detail-title']]"
EXTRA_GROUP = f"{DETAIL}//section[contains(@class,'extra-fields')]"
EDITOR = "//form[@aria-label='编辑记录']"
CONFLICT = "//div[@role='dialog' and .//h2[normalize-space(.)='记录已被同步修改']]"


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


def detail_value(label):
    return f"{EXTRA_GROUP}//div[contains(@class,'field-row')][dt[normalize-space(.)='{label}']]/dd"


def shown_value(page, label):
    """The value a row of the group shows; a masked one is revealed first."""
    reveal = f"{EXTRA_GROUP}//button[@aria-label='显示{label}']"
    if page.find(reveal) is not None:
        page.click(f"显示{label}", reveal)
        page.click("the reveal confirmation", "//*[@role='dialog']//button[normalize-space(.)='显示']")
        page.wait(f"{label} revealed", f"{detail_value(label)}//*[contains(@class,'secret-value') and "
                                       "contains(@class,'shown')]")
    return page.js("const v = arguments[0].querySelector('.secret-value, .plain-value, a, pre');"
                   "return (v || arguments[0]).textContent",
                   {ELEMENT_KEY: page.wait(f"the row {label}", detail_value(label))})


def import_export(page):
    with open(EXPORT_JSON, "w", encoding="utf-8") as f:
        json.dump(EXPORT, f, ensure_ascii=False)
    with open(OPEN_ANSWER, "w", encoding="utf-8") as f:
        f.write(EXPORT_JSON + "\n")
    open_settings(page)
    open_section(page, "import-export")
    page.choose("the source Bitwarden JSON", f"{SECTION}//select[@data-testid='import-source']",
                "@value='bitwarden_json'")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    page.click("选择文件并预览", f"{SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", f"{SECTION}//*[@data-testid='import-preview']", 30)
    page.click("试导入", f"{PLAN}//button[@data-testid='import-dry-run']")
    page.status("the dry-run status", "试导入完成：数据检查通过，可以确认导入。")
    execute = f"{PLAN}//button[@data-testid='import-execute']"
    wait_for("the import button enabled", lambda: not page.js(
        "return arguments[0].disabled", {ELEMENT_KEY: page.find(execute)}), 10)
    page.click("确认导入", execute)
    page.wait("the import result", RESULT, 60)
    page.status("the import status", "导入完成：成功 1 条")


def stored(page):
    """The imported record as the vault holds it, secrets included."""
    data = page.wd.ok("get_vault_data")
    records = [r for r in data["records"] if r["title"] == TITLE]
    expect(len(records) == 1, f"the vault holds the imported record once ({len(records)})")
    return page.wd.ok("get_record_for_edit", {"recordId": records[0]["id"]})


def fill_in_editor(page, what, key, text):
    """Types into an editor field, brought into sight first (the editor scrolls)."""
    xpath = f"{EDITOR}//*[@data-field-key='{key}']"
    page.js("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT_KEY: page.wait(what, xpath)})
    page.fill(what, xpath, text)


def change_in_core(page, record_id, **fields):
    """Changes the stored record as a sync pass would while the editor is open."""
    record = page.wd.ok("get_record_for_edit", {"recordId": record_id})
    record["fields"].update(fields)
    page.wd.ok("update_record", {"record": record})


def expect_every_extra_field(page, what):
    fields = stored(page)["fields"]
    for key, _, value in EXTRA:
        expect(fields.get(key) == value, f"{what}: the record still holds {key} = {value!r} ({fields.get(key)!r})")


def detail_shows_every_field(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the imported record", card(TITLE))
    page.wait("the detail pane", f"{DETAIL}//h2[normalize-space(.)='{TITLE}']")
    page.wait("the group of fields beyond the template", f"{EXTRA_GROUP}//h3[normalize-space(.)='其他字段']")
    expect(page.find(f"{EXTRA_GROUP}//button[@aria-label='显示TOTP 密钥']") is not None and
           TOTP not in page.text(EXTRA_GROUP), "the TOTP secret is masked until revealed")
    for _, label, value in EXTRA:
        shown = shown_value(page, label)
        expect(shown == value, f"the detail pane shows {label} = {value!r} ({shown!r})")
    # Both Chinese names kept their own key: neither value overwrote the other.
    fields = stored(page)["fields"]
    expect(fields.get("import_工号") == "A10086" and fields.get("import_部门") == "研发部",
           "工号 and 部门 are two fields of the record")
    page.screenshot("ui-record-extra-fields.png")


# Lets the notes take one more key and holds its input event back until the draft autosave's
# answer is drawn: the page reads the key only after that render.
KEY_WHILE_DRAFT_SAVES = """
    const [box, drafted, text, done] = arguments;
    const find = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
        .singleNodeValue;
    if (find(drafted)) return done('the draft was saved before the key');
    const input = find(box);
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set.call(input, text);
    const start = performance.now();
    const frame = () => {
        if (find(drafted)) {
            input.dispatchEvent(new Event('input', {bubbles: true}));
            done(true);
        } else if (performance.now() - start > 20000) done('no draft saved');
        else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);"""


def edit_notes(page):
    page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
    page.wait("the editor", EDITOR)
    page.wait("the editor's group of fields beyond the template",
              f"{EDITOR}//fieldset[contains(@class,'extra-fields')]//label[normalize-space(.)='工号']")
    fill_in_editor(page, "the notes", "notes", "第一次编辑")
    # A key typed while the draft of the edit is being saved stays in the box and is saved.
    notes = f"{EDITOR}//*[@data-field-key='notes']"
    drawn = page.wd.request("POST", page.wd.s("/execute/async"), {
        "script": KEY_WHILE_DRAFT_SAVES,
        "args": [notes, "//*[@role='status' and contains(.,'未完成内容已加密保存')]", "第一次编辑。"]}, timeout=60)
    expect(drawn is True, f"the draft's answer was drawn while the key waited ({drawn!r})")
    kept = page.value(notes)
    expect(kept == "第一次编辑。", f"the notes keep the key typed while the draft saved ({kept!r})")
    page.click("保存", f"{EDITOR}//button[@type='submit']")
    page.status("the save status", "记录已加密保存")
    page.gone("the editor closed", EDITOR)
    expect(stored(page)["fields"].get("notes") == "第一次编辑。", "the notes were saved")
    expect_every_extra_field(page, "after editing the notes")
    for _, label, value in EXTRA:
        expect(shown_value(page, label) == value, f"the detail pane still shows {label}")


def save_across_a_change(page):
    record_id = stored(page)["id"]
    # The user edits the notes while the user name changes underneath: both stay.
    page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
    page.wait("the editor", EDITOR)
    fill_in_editor(page, "the notes", "notes", "第二次编辑")
    change_in_core(page, record_id, username="synced@example.com")
    page.click("保存", f"{EDITOR}//button[@type='submit']")
    page.status("the save status", "记录已加密保存")
    page.gone("the editor closed", EDITOR)
    fields = stored(page)["fields"]
    expect(fields.get("username") == "synced@example.com",
           f"the user name changed meanwhile was not written back with its old value ({fields.get('username')!r})")
    expect(fields.get("notes") == "第二次编辑", f"the user's notes were saved ({fields.get('notes')!r})")
    expect_every_extra_field(page, "after a save across a change")

    # Both change the user name: the page asks, and keeps the user's value when told so.
    page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
    page.wait("the editor", EDITOR)
    fill_in_editor(page, "the user name", "username", "mine@example.com")
    change_in_core(page, record_id, username="other@example.com")
    page.click("保存", f"{EDITOR}//button[@type='submit']")
    page.wait("the question about the field both changed", f"{CONFLICT}//li[normalize-space(.)='用户名']")
    expect(stored(page)["fields"].get("username") == "other@example.com", "nothing is saved before the answer")
    # A sync changes it again while the question waits: the answer's save is refused, merged again,
    # and the question comes back saying why.
    change_in_core(page, record_id, username="again@example.com")
    page.click("保留我的修改", dialog_button("保留我的修改"))
    page.wait("the question again, saying why",
              f"{CONFLICT}//p[contains(.,'你选择之后、保存之前，另一台设备又同步修改了这条记录')]")
    expect(page.find(f"{CONFLICT}//li[normalize-space(.)='用户名']") is not None,
           "the second question names the user name again")
    expect(stored(page)["fields"].get("username") == "again@example.com", "the refused save wrote nothing")
    page.click("保留我的修改", dialog_button("保留我的修改"))
    page.status("the save status", "记录已加密保存")
    page.gone("the editor closed", EDITOR)
    fields = stored(page)["fields"]
    expect(fields.get("username") == "mine@example.com", f"the user's value was kept ({fields.get('username')!r})")
    expect(fields.get("notes") == "第二次编辑", "the notes are untouched")


def flow(page):
    vault_path = os.path.join(HOME, "vaults", "e2e-record-fields.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    import_export(page)
    detail_shows_every_field(page)
    edit_notes(page)
    save_across_a_change(page)


def main():
    # The application inherits this through the driver; under automation a testing build answers
    # its open panel from that file.
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    base.run_in_window("record-fields", Page, flow)
    print("e2e record fields: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
