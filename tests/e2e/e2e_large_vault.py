"""End-to-end test of a vault of a few thousand records in the real window, driven as a user does:
the records come in through the import section (a Chrome CSV), then one is edited and saved, the
list is searched and a record deleted; a key typed in the search box right after clicking save stays
there and filters the list. After each change the page takes the core's patch, not the
whole vault again (a spy on the bridge sees each get_vault_changes answer), and the list it then
shows (its header and the cards of the search) is the one the same page shows after a whole
reload, which a lock and unlock give it.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_large_vault.py <application> <output directory>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, PASSWORD, Page, button, create_vault, dialog_button, open_section, open_settings,
    unlock)
from e2e_ui_flow import CONTROL  # noqa: E402

HOME = os.environ["HOME"]
ROWS = 3000
CSV = os.path.join(HOME, "Large Chrome Passwords.csv")
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
SECTION = "//div[@id='settings-import-export-body']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
SEARCH = "//input[@aria-label='搜索记录']"
HEADER = "//*[contains(@class,'list-header')]"
DETAIL = "//article[contains(@class,'detail') and .//h2[@id='detail-title']]"
EDITOR = "//form[@aria-label='编辑记录']"
EDITED = "Site 0042 edited"

# Records every get_vault_changes answer: whether it was the whole view and how many records it held.
# Records every get_vault_changes answer as the bridge parses it (the shell's object is frozen):
# whether it was the whole view and how many records it held.
SPY = """
    if (!window.__changes) {
        window.__changes = [];
        const parse = JSON.parse;
        JSON.parse = function (text, reviver) {
            const value = parse(text, reviver);
            if (value && typeof value === 'object' && 'removed_record_ids' in value && 'full' in value)
                window.__changes.push({full: value.full, records: value.records.length});
            return value;
        };
    }
    window.__changes.length = 0;
    return true;"""


def write_csv():
    with open(CSV, "w", encoding="utf-8", newline="") as f:
        f.write("name,url,username,password,note\r\n")
        for i in range(ROWS):
            f.write(f"Site {i:04d},https://site{i:04d}.example/login,user{i:04d},Pw-{i:04d}-secret,note {i % 7}\r\n")


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


def import_rows(page):
    with open(OPEN_ANSWER, "w", encoding="utf-8") as f:
        f.write(CSV + "\n")
    open_settings(page)
    open_section(page, "import-export")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    page.click("选择文件并预览", f"{SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", f"{SECTION}//*[@data-testid='import-preview']", 60)
    page.click("试导入", f"{PLAN}//button[@data-testid='import-dry-run']")
    page.status("the dry-run status", "试导入完成", 120)
    execute = f"{PLAN}//button[@data-testid='import-execute']"
    wait_for("the import button enabled", lambda: not page.js(
        "return arguments[0].disabled", {ELEMENT_KEY: page.wait("the import button", execute)}), 10)
    page.click("确认导入", execute)
    page.wait("the import result", RESULT, 180)
    page.status("the import status", f"导入完成：成功 {ROWS} 条", 60)


def shown_list(page):
    """The list header and the titles of the cards on its page."""
    return page.text(HEADER), page.js(
        "return [...document.querySelectorAll('ul.record-cards .record-title')].map(e => e.textContent.trim())")


def search(page, text, titles_hold=None):
    if text:
        page.fill("the search box", SEARCH, text)
    else:
        # As the user empties it: the keys reach the page's own handler, a driver's clear may not.
        page.click("the search box", SEARCH)
        page.keys(CONTROL, "a")
        page.keys("\ue003")  # Backspace
        wait_for("the search box emptied", lambda: page.value(SEARCH) == "", 10)
    # The list follows once typing rests: wait until it shows what the search keeps and stays so.
    time.sleep(0.3)
    if titles_hold is not None:
        wait_for(f"the list for {text!r}", lambda: all(
            titles_hold.lower() in title.lower() for title in shown_list(page)[1]), 20)
    last = None
    for _ in range(50):
        now = shown_list(page)
        if now == last:
            return
        last = now
        time.sleep(0.2)
    raise base.Failure(f"the list for {text!r} does not settle")


def patches_only(page, what):
    changes = page.js("return window.__changes")
    expect(len(changes) > 0 and all(c["full"] is False for c in changes) and all(c["records"] <= 1 for c in changes),
           f"{what}: the page took the core's patch, not the whole vault ({changes})")
    page.js(SPY)


def all_records(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.wait("the list", HEADER)


def edit_and_save(page, title="Site 0042", edited=EDITED):
    all_records(page)
    search(page, title, title)
    page.click("the record", card(title))
    page.click("编辑", f"{DETAIL}//button[normalize-space(.)='编辑']")
    page.wait("the editor", EDITOR)
    page.fill("the title", f"{EDITOR}//*[@data-field-key='title']", edited)
    page.click("the save button", f"{EDITOR}//button[@type='submit']")
    page.status("the save status", "记录已加密保存")
    page.wait("the edited title in the list", card(edited))
    patches_only(page, "the save")


def delete_one(page):
    search(page, "Site 0007", "Site 0007")
    page.click("the record", card("Site 0007"))
    page.click("删除记录", f"{DETAIL}//button[normalize-space(.)='删除记录']")
    page.click("删除", dialog_button("删除"))
    page.status("the delete status", "记录已删除")
    page.gone("the deleted card", card("Site 0007"))
    patches_only(page, "the delete")


# Clicks save, lets the search box take a key at once and holds the key's input event back until
# the save's answer is drawn: the page reads the key only after that render.
KEY_WHILE_SAVING = """
    const [save, box, drawn, text, done] = arguments;
    const find = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
        .singleNodeValue;
    find(save).click();
    const input = find(box);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    const start = performance.now();
    const frame = () => {
        if (find(drawn)) {
            input.dispatchEvent(new Event('input', {bubbles: true}));
            done(true);
        } else if (performance.now() - start > 20000) done(false);
        else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);"""


def key_while_saving(page):
    """A search key typed right after clicking save stays in the box and filters the list."""
    all_records(page)
    search(page, "Site 0050", "Site 0050")
    page.click("the record", card("Site 0050"))
    page.click("编辑", f"{DETAIL}//button[normalize-space(.)='编辑']")
    page.wait("the editor", EDITOR)
    page.fill("the title", f"{EDITOR}//*[@data-field-key='title']", "Site 0050 saved")
    drawn = page.wd.request("POST", page.wd.s("/execute/async"), {
        "script": KEY_WHILE_SAVING,
        "args": [f"{EDITOR}//button[@type='submit']", SEARCH, card("Site 0050 saved"), "site 0060"]}, timeout=60)
    expect(drawn is True, "the save's answer was drawn while the key waited")
    page.status("the save status", "记录已加密保存")
    search_box = page.value(SEARCH)
    expect(search_box == "site 0060", f"the box keeps the key typed while saving ({search_box!r})")
    wait_for("the list of the typed search", lambda: page.text(HEADER).startswith("1 条记录")
             and shown_list(page)[1] == ["Site 0060"], 20)


def lists_after_patches_and_reload(page):
    """The same searches before and after a whole reload show the same lists."""
    searches = ["site 00", "edited", "user0100", "note 3", ""]
    before = []
    for text in searches:
        search(page, text)
        before.append(shown_list(page))
    count = len(page.wd.ok("get_vault_data")["records"])
    expect(count == ROWS - 1, f"the core holds the imported records less the deleted one ({count})")
    expect(before[-1][0].startswith(f"{ROWS - 1} 条记录"), f"the list counts them too ({before[-1][0]})")
    page.click("the lock button", f"{FRAME}//button[normalize-space(.)='锁定保险箱']")
    unlock(page, PASSWORD)
    all_records(page)
    for text, was in zip(searches, before):
        search(page, text)
        now = shown_list(page)
        expect(now == was, f"the list for {text!r} after the patches is the one a whole reload shows ({now} / {was})")


def flow(page):
    write_csv()
    vault_path = os.path.join(HOME, "vaults", "e2e-large.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    import_rows(page)
    page.js(SPY)
    edit_and_save(page)
    delete_one(page)
    key_while_saving(page)
    lists_after_patches_and_reload(page)
    # The unlock's answer is the page's whole view: the first save after it is a patch too.
    page.js(SPY)
    edit_and_save(page, "Site 0043", "Site 0043 after unlock")
    page.screenshot("ui-large-vault.png")


def main():
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    base.run_in_window("large-vault", Page, flow)
    print("e2e large vault: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
