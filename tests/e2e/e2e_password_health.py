"""End-to-end test of the password-health centre in the real window, driven as a user does: create
and unlock a vault, add two website records that share one password, open 密码健康, which runs
the local scan, and see both records listed as 重复密码; a search key typed while a scan answers
narrows the list to one; ignore one, run the scan again and see it
set aside (gone from 待处理, marked in 全部, stored as a rule in the vault); open the other
finding's record, and its editor with the generator. A screenshot of the health centre goes to the
output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_password_health.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_ui_flow import SIDEBAR, Page as FlowPage, check_fits, save_website_login, status_shows  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
VAULT_NAME = "E2E 健康保险箱"
SHARED_PASSWORD = "Shared-Secret-e2e-91"
RECORDS = [("E2E 邮箱", "mail.example.com", "alice@example.com"),
           ("E2E 论坛", "forum.example.org", "bob@example.org")]

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
CENTRE = "//section[@data-testid='health-centre']"
ISSUES = "//section[@data-testid='health-issues']"
REUSED = f"{ISSUES}//li[@data-testid='health-issue' and @data-issue-type='reused_password']"

# Notes whether the status line showed the scan's busy label since it was installed, so a scan
# that ends between two polls is still seen.
WATCH_SCAN = """
    window.__e2eScanSeen = false;
    const bar = document.querySelector('.status-bar');
    const seen = () => {
      if ((bar.querySelector('.status-text').textContent || '').includes('正在本地分析')) window.__e2eScanSeen = true;
    };
    if (window.__e2eScanWatch) window.__e2eScanWatch.disconnect();
    window.__e2eScanWatch = new MutationObserver(seen);
    window.__e2eScanWatch.observe(bar, {subtree: true, childList: true, characterData: true});
    return true;"""

SCAN_DONE = """
    return window.__e2eScanSeen === true && !document.querySelector('.status-bar .busy-dot')
      && !document.querySelector('[data-testid=health-cancel]');"""


# Clicks the rerun button and lets the search box take a key in the same moment, holding the key's
# input event back until the scan's answer is drawn: the page reads the key only after that render.
KEY_WHILE_SCANNING = """
    const [rerun, box, text, done] = arguments;
    const find = (x) => document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
        .singleNodeValue;
    find(rerun).click();
    const input = find(box);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    const start = performance.now();
    const frame = () => {
        if (window.__e2eScanSeen === true && !document.querySelector('.status-bar .busy-dot')
            && !document.querySelector('[data-testid=health-cancel]')) {
            input.dispatchEvent(new Event('input', {bubbles: true}));
            done(true);
        } else if (performance.now() - start > 30000) done(false);
        else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);"""


class Page(FlowPage):
    """The flow test's page driver, whose clicks first bring the target into sight: the issue list
    sits below the centre's panels in the view's own scroll box."""

    def click(self, what, xpath):
        element = self.wait(what, xpath)
        self.wd.script("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT_KEY: element})
        self.wd.request("POST", self.wd.s(f"/element/{element}/click"), {})


def create_and_unlock(page, vault_path):
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']", 60)
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    page.type("the master password", "//input[@id='entry-password']", PASSWORD)
    page.type("the confirmation", "//input[@id='entry-confirm']", PASSWORD)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    page.type("the master password", "//input[@type='password']", PASSWORD, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", SIDEBAR, 60)



def scanned(page, start, what, done="本地离线检查已完成"):
    """Runs `start` (a click that starts a local scan) and waits until that scan has answered."""
    page.js(WATCH_SCAN)
    start()
    wait_for(f"{what}: the local scan to finish", lambda: page.js(SCAN_DONE), 60)
    page.wait(f"{what}: the status {done}", status_shows(done), 10)


def rerun(page, what):
    scanned(page, lambda: page.click("the rerun button", f"{CENTRE}//button[@data-testid='health-rerun']"), what)


def rows(page, xpath):
    return page.js("return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE,"
                   " null).snapshotLength", xpath)


def tile(page, tile_id):
    return page.text(f"{CENTRE}//button[@data-testid='health-tile-{tile_id}']//*[contains(@class,'tile-value')]")


def open_health(page):
    scanned(page, lambda: page.click("密码健康", f"{SIDEBAR}//button[contains(normalize-space(.),'密码健康')]"),
            "opening the centre")
    page.wait("the health centre", CENTRE)
    label = page.text(f"{CENTRE}//*[@data-testid='health-score-label']")
    expect(label in ("优秀", "良好", "需要改进", "高风险"), f"the scan gives a score label ({label!r})")


def reused_findings(page):
    page.wait("the reused-password findings", REUSED)
    wait_for("two reused-password findings", lambda: rows(page, REUSED) == 2, 10)
    labels = page.js("return [...document.querySelectorAll('[data-issue-type=reused_password] .issue-type')]"
                     ".map(e => e.textContent)")
    expect(labels == ["重复密码", "重复密码"], f"both findings are labelled 重复密码 ({labels})")
    listed = page.text(ISSUES)
    for title, _, user in RECORDS:
        expect(title in listed, f"the record {title} is listed")
        expect(user not in listed, f"the user name {user} is not shown in the clear")
    expect("a***m" in listed and "b***g" in listed, "user names are shown masked")
    expect(tile(page, "reused") == "2", f"the 重复密码 tile counts 2 ({tile(page, 'reused')})")


def search_while_scanning(page):
    """A key typed in the search box while a scan answers stays there and narrows the list."""
    search = f"{ISSUES}//input[@aria-label='搜索健康问题']"
    page.js(WATCH_SCAN)
    drawn = page.wd.request("POST", page.wd.s("/execute/async"), {
        "script": KEY_WHILE_SCANNING,
        "args": [f"{CENTRE}//button[@data-testid='health-rerun']", search, "邮箱"]}, timeout=60)
    expect(drawn is True, "the scan's answer was drawn while the key waited")
    kept = page.value(search)
    expect(kept == "邮箱", f"the box keeps the key typed while scanning ({kept!r})")
    wait_for("the list narrowed to the typed search", lambda: rows(page, REUSED) == 1, 10)
    expect("E2E 邮箱" in page.text(REUSED), "the finding left is the searched record's")
    page.erase("the search", search)
    wait_for("both findings listed again", lambda: rows(page, REUSED) == 2, 10)


def ignore_one(page):
    first = f"({REUSED})[1]"
    ignored_title = page.text(f"{first}//*[contains(@class,'issue-title')]")
    ignored_record = page.js("return document.evaluate(arguments[0], document, null, "
                             "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.dataset.recordId", first)
    scanned(page, lambda: page.click("忽略 on the first finding", f"{first}//button[normalize-space(.)='忽略']"),
            "ignoring", "已忽略该问题")
    rules = page.wd.ok("get_vault_data")["password_health"]["ignored_issues"]
    expect(len(rules) == 1 and rules[0]["record_id"] == ignored_record and rules[0]["field_key"] == "password"
           and rules[0]["issue_type"] == "reused_password" and rules[0]["ignored_until"] == "",
           f"the vault holds one open-ended rule for that finding ({rules})")

    rerun(page, "scanning again")
    wait_for("one reused-password finding still open", lambda: rows(page, REUSED) == 1, 10)
    expect(ignored_title not in page.text(REUSED), f"the ignored finding ({ignored_title}) left the open list")
    expect(tile(page, "reused") == "1", f"the 重复密码 tile counts 1 ({tile(page, 'reused')})")

    page.choose("the state filter's 全部", f"{ISSUES}//label[contains(.,'状态')]/select", "normalize-space(.)='全部'",
                lambda: rows(page, REUSED) == 2)
    ignored = f"{REUSED}[@data-ignored='true']"
    expect(rows(page, ignored) == 1 and ignored_title in page.text(ignored),
           "under 全部 the ignored finding is there, marked")
    page.wait("its 已忽略 mark", f"{ignored}//*[contains(@class,'ignored-badge') and normalize-space(.)='已忽略']")
    page.wait("its 恢复提醒 action", f"{ignored}//button[normalize-space(.)='恢复提醒']")
    page.resize(1200, 760)
    check_fits(page, "health centre at 1200x760")
    page.screenshot("ui-password-health.png")
    return ignored_title


def open_record(page, title):
    row = f"{REUSED}[@data-ignored='false']"
    page.click("查看记录", f"{row}//button[normalize-space(.)='查看记录']")
    page.wait("the record's detail", "//h2[@id='detail-title' and normalize-space(.)!='']")
    shown = page.text("//h2[@id='detail-title']")
    expect(shown != title and shown in [r[0] for r in RECORDS], f"查看记录 opens the finding's record ({shown})")


def replacement_password(page):
    scanned(page, lambda: page.click("密码健康", f"{SIDEBAR}//button[contains(normalize-space(.),'密码健康')]"),
            "opening the centre again")
    row = f"{REUSED}[@data-ignored='false']"
    title = page.text(f"{row}//*[contains(@class,'issue-title')]")
    page.click("生成替换密码", f"{row}//button[normalize-space(.)='生成替换密码']")
    page.wait("the record's editor", "//form[@aria-label='编辑记录']")
    page.wait("the generator over it", "//*[@role='dialog']//h2[normalize-space(.)='密码和口令生成器']")
    expect(page.value("//form[@aria-label='编辑记录']//*[@data-field-key='title']") == title,
           f"生成替换密码 opens the editor of the finding's record ({title}) with the generator")
    page.keys("\ue00c")
    page.gone("the generator closed by Esc", "//*[@role='dialog']")
    page.click("the editor's 取消", "(//form[@aria-label='编辑记录']//button[normalize-space(.)='取消'])[1]")
    page.gone("the untouched editor closed", "//form[@aria-label='编辑记录']")


def flow(page):
    vault_path = os.path.join(os.environ["HOME"], "e2e-health-vault.enc")
    create_and_unlock(page, vault_path)
    for title, url, user in RECORDS:
        save_website_login(page, title, url, user, SHARED_PASSWORD)
    open_health(page)
    reused_findings(page)
    search_while_scanning(page)
    ignored_title = ignore_one(page)
    open_record(page, ignored_title)
    replacement_password(page)


def main():
    base.run_in_window("password-health", Page, flow)
    print("e2e password health: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
