"""End-to-end test of a Bitwarden JSON import with a card, in the real window, driven as a user does.

Preview a small Bitwarden JSON export (the open panel answered by the test): a card in a folder
and a login with a hidden field. The mapping lists the fields the import will create, each with
where it goes ("自动导入为：卡号" …), the card number and the hidden value masked, and no single
"items" row. Dry run and import. The card lands in the bank-card template: its holder and expiry
shown, its number and code masked until revealed, its folder by name; the hidden value is masked
too, and neither the import's source id nor the file digest shows as a field. A screenshot of
the preview goes to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_import_bitwarden.py <application> <output directory>
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, PASSWORD, Page, create_vault, open_section, open_settings, unlock)

HOME = os.environ["HOME"]
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
EXPORT_JSON = os.path.join(HOME, "bitwarden_cards.json")

CARD = "Travel Card"
LOGIN = "Build Portal"
NUMBER = "4111222233334444"
CODE = "737"
HIDDEN = "Hidden-Value-e2e-9"
EXPORT = {
    "encrypted": False,
    "folders": [{"id": "f-travel", "name": "Travel"}],
    "items": [
        {"id": "c1a9e6d4-0000-4d0b-9f3e-2b7c1a9e6d40", "type": 3, "name": CARD, "folderId": "f-travel",
         "favorite": False, "notes": "",
         "card": {"cardholderName": "Jane Doe", "brand": "Visa", "number": NUMBER,
                  "expMonth": "7", "expYear": "2031", "code": CODE}},
        {"id": "c1a9e6d4-0001-4d0b-9f3e-2b7c1a9e6d40", "type": 1, "name": LOGIN, "favorite": False,
         "login": {"username": "ci@example.com", "password": "Portal-Secret-e2e-2",
                   "uris": [{"uri": "https://build.example.com"}]},
         "fields": [{"name": "Deploy token", "value": HIDDEN, "type": 1}]},
    ],
}

SECTION = "//div[@id='settings-import-export-body']"
PREVIEW = f"{SECTION}//*[@data-testid='import-preview']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
DETAIL = "//article[contains(@class,'detail') and .//h2[@id='detail-title']]"


def field_row(source_field):
    return f"{PREVIEW}//table[@data-testid='import-fields']//tr[@data-source-field='{source_field}']"


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


def detail_row(label):
    return f"{DETAIL}//div[contains(@class,'field-row')][dt[normalize-space(.)='{label}']]/dd"


def preview(page):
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
    page.wait("the preview", PREVIEW, 30)
    expect(page.find(field_row("items")) is None, "no single 'items' row stands for the whole file")
    for source_field, placed in (("card.number", "卡号"), ("card.code", "CVV"), ("card.cardholderName", "持卡人"),
                                 ("card.expiry", "有效期"), ("login.password", "密码")):
        page.wait(f"{source_field} placed as {placed}",
                  f"{field_row(source_field)}//*[@data-testid='import-placed' and .='自动导入为：{placed}']")
    for source_field in ("card.number", "Deploy token"):
        page.wait(f"{source_field} marked sensitive",
                  f"{field_row(source_field)}//*[contains(@class,'sensitive-badge')]")
    shown = page.text(PREVIEW)
    expect(NUMBER not in shown and HIDDEN not in shown and CODE not in shown.split(),
           "the preview shows the card number, its code and the hidden value only masked")
    page.js("arguments[0].scrollIntoView({block: 'start'})",
            {ELEMENT_KEY: page.find(f"{PREVIEW}//table[@data-testid='import-fields']")})
    page.screenshot("ui-import-bitwarden-preview.png")


def import_file(page):
    page.click("试导入", f"{PLAN}//button[@data-testid='import-dry-run']")
    page.status("the dry-run status", "试导入完成：数据检查通过，可以确认导入。")
    execute = f"{PLAN}//button[@data-testid='import-execute']"
    wait_for("the import button enabled", lambda: not page.js(
        "return arguments[0].disabled", {ELEMENT_KEY: page.find(execute)}), 10)
    page.click("确认导入", execute)
    page.wait("the import result", RESULT, 60)
    page.status("the import status", "导入完成：成功 2 条")


def card_in_detail(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the card", card(CARD))
    page.wait("the detail pane", f"{DETAIL}//h2[normalize-space(.)='{CARD}']")
    page.wait("the bank-card template", f"{DETAIL}//*[contains(@class,'record-meta') and contains(.,'银行卡')]")
    expect(page.text(detail_row("持卡人")).strip() == "Jane Doe", "the holder is shown")
    expect(page.text(detail_row("有效期")).strip() == "07/2031", "the expiry is shown")
    for label in ("卡号", "CVV"):
        page.wait(f"{label} masked with a reveal control", f"{DETAIL}//button[@aria-label='显示{label}']")
    text = page.text(DETAIL)
    expect(NUMBER not in text and CODE not in text.split(), "the card number and its code are masked")
    expect("Travel" in page.text(detail_row("文件夹")) and "f-travel" not in text, "the folder shows by its name")
    expect("来源编号" not in text and "导入文件摘要" not in text and EXPORT["items"][0]["id"] not in text,
           "the source id and the file digest are not shown as fields")
    data = page.wd.ok("get_vault_data")
    stored = next(r for r in data["records"] if r["title"] == CARD)
    full = page.wd.ok("get_record_for_edit", {"recordId": stored["id"]})["fields"]
    expect(full.get("card_number") == NUMBER and full.get("cvv") == CODE, "the number and the code are kept")

    page.click("the login", card(LOGIN))
    page.wait("the login's detail", f"{DETAIL}//h2[normalize-space(.)='{LOGIN}']")
    page.wait("the hidden field masked", f"{DETAIL}//button[@aria-label='显示Deploy token']")
    expect(HIDDEN not in page.text(DETAIL), "the hidden value is masked")
    found = page.wd.ok("search_records", {"keyword": HIDDEN})
    expect(found == [], f"a search does not find the hidden value ({len(found)} found)")


def flow(page):
    vault_path = os.path.join(HOME, "vaults", "e2e-import-bitwarden.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    create_vault(page, vault_path)
    unlock(page, PASSWORD)
    preview(page)
    import_file(page)
    card_in_detail(page)


def main():
    # Under automation a testing build answers its open panel from this file.
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    base.run_in_window("import-bitwarden", Page, flow)
    print("e2e import bitwarden: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
