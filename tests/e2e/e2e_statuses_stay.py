"""End-to-end test, in the real window as a user works, that statuses stay while they are needed
and say only what is true, and that a few forms do what they show:

1. A vault is locked with 锁定保险箱: the lock's status is still there after the line's 5 s.
2. A wrong master password on one vault, then another vault picked: the first vault's refusal is
   gone from the entry panel.
3. In the generator, the 随机口令 tab shows a passphrase at once, without 生成.
4. A server record with the expiry date "2025-02-30" is refused on save with "请按 年-月-日 填写一个
   有效日期", and the editor still holds everything typed.
5. A tag typed on a record is listed in the sidebar; picking it lists that record.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_statuses_stay.py <application> <output directory>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_export_round_trip import create_vault  # noqa: E402
from e2e_settings import FRAME, PASSWORD, Page, button  # noqa: E402

HOME = os.environ["HOME"]
FIRST = ("E2E 状态一", os.path.join(HOME, "vaults", "statuses-one.enc"))
SECOND = ("E2E 状态二", os.path.join(HOME, "vaults", "statuses-two.enc"))
UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"
ENTRY_STATUS = "//p[contains(@class,'entry-status')]"
PASSWORD_FIELD = "//input[@id='entry-password']"
UNLOCK_BUTTON = "//button[@type='submit' and normalize-space(.)='解锁']"
NEW_RECORD = "//form[@aria-label='新增记录']"
DIALOG = "//div[@role='dialog']"


def entry_card(name):
    return f"//li[contains(@class,'entry-card')]//button[contains(@class,'entry-main') and contains(.,'{name}')]"


def lock(page):
    page.click("the lock button", f"{FRAME}{button('锁定保险箱')}")
    page.wait("the unlock form", UNLOCK_FORM, 30)


def pick(page, name):
    page.click(f"the entry of {name}", entry_card(name))
    page.wait(f"{name} selected", f"{entry_card(name)}[@aria-pressed='true']")
    page.wait("the unlock form", UNLOCK_FORM)


def lock_reason_stays(page):
    lock(page)
    page.wait("the lock's status", f"{ENTRY_STATUS}[contains(.,'已锁定')]", 5)
    time.sleep(6.5)
    expect("已锁定" in page.text(ENTRY_STATUS),
           f"the lock's status is still there after 6.5 s ({page.text(ENTRY_STATUS)!r})")


def refusal_stays_with_its_vault(page):
    pick(page, FIRST[0])
    page.fill("the master password", PASSWORD_FIELD, "not-the-password-123")
    page.click("the unlock button", UNLOCK_BUTTON)
    page.wait("the refusal", f"{ENTRY_STATUS}[contains(.,'密码错误或保险箱损坏')]", 30)
    pick(page, SECOND[0])
    shown = page.text(ENTRY_STATUS)
    expect("密码错误" not in shown, f"the other vault does not show the first one's refusal ({shown!r})")
    # The wait after a wrong password holds for every vault.
    page.wait("the wait over", UNLOCK_BUTTON, 60)
    page.fill("the master password", PASSWORD_FIELD, PASSWORD)
    page.click("the unlock button", UNLOCK_BUTTON)
    page.wait("the main frame", FRAME, 60)


def passphrase_at_once(page):
    page.click("the generator", f"{FRAME}//button[@aria-label='打开密码和口令生成器']")
    page.wait("the generator's first value", f"{DIALOG}//code[@aria-label='生成结果']")
    password = page.text(f"{DIALOG}//code[@aria-label='生成结果']")
    page.click("the passphrase tab", f"{DIALOG}//button[@role='tab' and normalize-space(.)='随机口令']")
    wait_for("a passphrase without 生成", lambda: (lambda v: v not in ("", password) and v.count("-") >= 4)(
        page.js("return document.querySelector(\"[role=dialog] code[aria-label='生成结果']\")?.textContent ?? ''")),
        10)
    expect(True, "the passphrase tab shows a passphrase at once")
    page.click("close", f"{DIALOG}{button('关闭')}")
    page.gone("the generator", DIALOG)


def invalid_date_refused(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", NEW_RECORD)
    page.choose("the category 服务器", f"{NEW_RECORD}//label[contains(.,'类目')]/select", "normalize-space(.)='服务器'")
    page.type("the title", f"{NEW_RECORD}//*[@data-field-key='title']", "E2E 日期")
    page.type("the host", f"{NEW_RECORD}//*[@data-field-key='host']", "10.1.2.3")
    page.type("the tags", f"{NEW_RECORD}//label[contains(.,'标签')]//input", "机房甲")
    page.type("the expiry date", f"{NEW_RECORD}//*[@data-field-key='expire_at']", "2025-02-30")
    page.click("保存", f"{NEW_RECORD}//button[@type='submit']")
    page.status("the refusal", "请按 年-月-日 填写一个有效日期", 10)
    value = lambda key: page.js(  # noqa: E731
        f"return document.querySelector(\"form[aria-label='新增记录'] [data-field-key='{key}']\").value")
    expect(value("expire_at") == "2025-02-30" and value("title") == "E2E 日期" and value("host") == "10.1.2.3",
           "the editor keeps everything typed")
    expect(not any(r["title"] == "E2E 日期" for r in page.wd.ok("get_vault_data")["records"]),
           "nothing was saved")
    page.retype("the expiry date", f"{NEW_RECORD}//*[@data-field-key='expire_at']", "2025-02-28")
    page.click("保存", f"{NEW_RECORD}//button[@type='submit']")
    page.status("the save status", "记录已加密保存")


def tag_filters(page):
    tag = f"{FRAME}//ul[@data-testid='tag-list']//button[contains(.,'机房甲')]"
    page.click("the tag in the sidebar", tag)
    page.wait("the tag's title", "//h1[normalize-space(.)='标签：机房甲']")
    cards = page.js("return [...document.querySelectorAll('ul.record-cards > li')].map(e => e.textContent)")
    expect(len(cards) == 1 and "E2E 日期" in cards[0], f"the tag lists exactly its record ({cards})")


def run(page):
    os.makedirs(os.path.dirname(FIRST[1]), mode=0o700, exist_ok=True)
    create_vault(page, *FIRST)
    lock_reason_stays(page)
    create_vault(page, *SECOND)
    lock(page)
    refusal_stays_with_its_vault(page)
    passphrase_at_once(page)
    invalid_date_refused(page)
    tag_filters(page)
    page.screenshot("ui-statuses-stay.png")


def main():
    base.run_in_window("statuses-stay", Page, run)
    print("e2e statuses stay: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
