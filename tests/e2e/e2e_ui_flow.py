"""End-to-end test of the page in the real window, as a new user meets it: by typing and clicking
the user creates a vault (the master password asked twice), unlocks it, adds a website record and
a server record with a pasted SSH private key, searches, filters, reveals and copies, deletes and
restores, adds a category and a project, uses the keyboard for the editor and the dialogs, locks
and unlocks. At 920 x 640 (the window's minimum) and 1200 x 760 (its default) it checks that
nothing is cut off or overlaps and takes screenshots of the main frame, the editor and the
template editor; they go to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_ui_flow.py <application> <output directory>
"""

import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402

# How WebDriver names an element passed to a script.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
PASSWORD = "Correct-Horse-e2e-42!"
VAULT_NAME = "E2E 保险箱"
RECORD_TITLE = "E2E 网站登录"
SERVER_TITLE = "E2E 香港服务器"
SERVER_HOST = "10.20.30.40"
CATEGORY_NAME = "测试类目"
PROJECT_NAME = "E2E 项目"
SIZES = [(920, 640), (1200, 760)]
ESCAPE = "\ue00c"
CONTROL = "\ue009"


class Page:
    def __init__(self, wd):
        self.wd = wd

    def settled(self, read):
        """Runs a read of the DOM again when React replaced a node while WebDriver was looking at it."""
        for _ in range(20):
            try:
                return read()
            except Failure as error:
                if "stale element" not in str(error):
                    raise
                time.sleep(0.05)
        return read()

    def find(self, xpath):
        found = self.settled(lambda: self.wd.request("POST", self.wd.s("/elements"), {"using": "xpath", "value": xpath}))
        return next(iter(found[0].values())) if found else None

    def wait(self, what, xpath, seconds=30):
        return wait_for(what, lambda: self.find(xpath), seconds)

    def gone(self, what, xpath, seconds=30):
        wait_for(what, lambda: self.find(xpath) is None, seconds)

    def click(self, what, xpath):
        element = self.wait(what, xpath)
        self.wd.request("POST", self.wd.s(f"/element/{element}/click"), {})

    def choose(self, what, select, option, until=None):
        """Picks an option of a select by clicking it, as a user does, and clicks again when the page
        has not taken the choice (a click that lands while React redraws the list is lost)."""
        option_xpath = f"{select}/option[{option}]"

        def taken():
            if until is not None:
                return until()
            element = self.find(option_xpath)
            return element is not None and self.wd.request("GET", self.wd.s(f"/element/{element}/selected"))

        for _ in range(3):
            self.click(what, option_xpath)
            try:
                wait_for(f"{what} to be taken", taken, 5)
                return
            except Failure:
                pass
        raise Failure(f"the page did not take the choice {what}")

    def type(self, what, xpath, text, clear=False):
        # The page may draw the field anew between finding and typing (a list refreshed beside it):
        # then it is found again.
        for attempt in range(3):
            element = self.wait(what, xpath)
            try:
                if clear:
                    self.wd.request("POST", self.wd.s(f"/element/{element}/clear"), {})
                if text:
                    self.wd.request("POST", self.wd.s(f"/element/{element}/value"), {"text": text})
                return
            except Failure as error:
                if "stale element reference" not in str(error) or attempt == 2:
                    raise

    def value(self, xpath):
        element = self.wait("a field", xpath)
        return self.wd.request("GET", self.wd.s(f"/element/{element}/property/value"))

    def erase(self, what, xpath):
        """Empties a field the way a user does (select all, delete), so the page sees the input."""
        def empty():
            if self.value(xpath) == "":
                return True
            self.click(what, xpath)
            self.keys(CONTROL, "a")
            self.keys("\ue003")
            return False
        wait_for(f"{what} to be empty", empty, 10)

    def retype(self, what, xpath, text):
        """Replaces a field's text as a user does and waits until the page holds all of it."""
        self.erase(what, xpath)
        self.type(what, xpath, text)
        wait_for(f"{what} to hold the text", lambda: self.value(xpath) == text, 10)

    def enter(self, what, xpath, text):
        """Types into a field, waits until the page holds all of it, then presses Enter."""
        self.type(what, xpath, text)
        wait_for(f"{what} to hold the text", lambda: self.value(xpath) == text, 10)
        self.keys("\ue007")

    def text(self, xpath):
        def read():
            element = self.find(xpath)
            return self.wd.request("GET", self.wd.s(f"/element/{element}/text")) if element else ""

        return self.settled(read)

    def keys(self, *keys):
        """Presses keys in order and releases them in reverse, like a user holding a chord."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.wd.request("POST", self.wd.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.wd.request("DELETE", self.wd.s("/actions"))

    def js(self, source, *args):
        return self.wd.script(source, *args)

    def focused(self):
        """A short description of the focused element."""
        return self.js("""
            const e = document.activeElement;
            if (!e || e === document.body) return 'body';
            return [e.tagName.toLowerCase(), e.getAttribute('aria-label') || '', e.getAttribute('data-field-key') || '',
                    e.id || '', (e.textContent || '').trim().slice(0, 20)].join('|');""")

    def settle(self):
        self.wd.request("POST", self.wd.s("/execute/async"), {"script": (
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))"),
            "args": []})

    def screenshot(self, name):
        # Two frames, so the capture shows what the last input changed.
        self.settle()
        png = base64.b64decode(self.wd.request("GET", self.wd.s("/screenshot")))
        path = os.path.join(base.OUT, name)
        with open(path, "wb") as f:
            f.write(png)
        expect(png[:8] == b"\x89PNG\r\n\x1a\n", f"screenshot saved to {path}")

    def resize(self, width, height):
        self.wd.request("POST", self.wd.s("/window/rect"), {"width": width, "height": height})
        wait_for(f"a {width} x {height} viewport",
                 lambda: self.js("return [innerWidth, innerHeight]") == [width, height], 10)
        self.settle()


def button(label):
    return f"//button[normalize-space(.)='{label}']"


STATUS = "//*[contains(@class,'status-text')]"
DETAIL = "//article[@aria-labelledby='detail-title']"
SIDEBAR = "//nav[@aria-label='保险箱导航']"


def status_shows(fragment):
    return f"//*[@role='status' and contains(.,'{fragment}')]"


def save_website_login(page, title, url, user, password):
    """Adds a website login with the editor as a user does and waits until it is saved."""
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    for what, key, text in (("the title", "title", title), ("the address", "url", url),
                            ("the user name", "username", user), ("the password", "password", password)):
        xpath = f"//*[@data-field-key='{key}']"
        page.type(what, xpath, text)
        wait_for(f"{what} to hold the text", lambda: page.value(xpath) == text, 10)
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{title}']")
    page.wait("the saved status", status_shows("记录已加密保存"))


def private_key():
    """A real OpenSSH private key, made fresh for the run."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", path], check=True)
        with open(path, encoding="ascii") as f:
            return f.read()


# ---- what must hold on screen at every size ----

FITS = """
    const doc = document.documentElement;
    const problems = [];
    if (doc.scrollHeight > innerHeight + 1) problems.push(`page height ${doc.scrollHeight} > ${innerHeight}`);
    if (doc.scrollWidth > innerWidth + 1) problems.push(`page width ${doc.scrollWidth} > ${innerWidth}`);
    for (const sel of ['.status-bar', '.sidebar-foot', '.frame-header']) {
      const e = document.querySelector(sel);
      if (!e) continue;
      const r = e.getBoundingClientRect();
      if (r.bottom > innerHeight + 1 || r.right > innerWidth + 1 || r.top < -1) problems.push(`${sel} cut off: ${JSON.stringify(r)}`);
    }
    // Each sidebar header, scrolled into view, is what the user sees there: the footer covers nothing.
    const scrolled = [...document.querySelectorAll('nav *')].filter((e) => e.scrollHeight > e.clientHeight).map((e) => [e, e.scrollTop]);
    for (const h of document.querySelectorAll('nav .section-head')) {
      h.scrollIntoView({block: 'nearest'});
      const r = h.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 20, r.top + r.height / 2);
      if (!h.contains(hit)) problems.push(`sidebar header '${h.textContent.trim()}' covered by ${hit && hit.className}`);
    }
    for (const [e, top] of scrolled) e.scrollTop = top;
    return problems;"""

EDITOR_INPUTS = """
    const small = [];
    for (const e of document.querySelectorAll(arguments[0])) {
      const w = e.getBoundingClientRect().width;
      if (w < arguments[1]) small.push(`${e.getAttribute('aria-label') || e.getAttribute('data-field-key')}: ${Math.round(w)}px`);
    }
    return small;"""


def check_fits(page, where):
    problems = page.js(FITS)
    expect(problems == [], f"{where}: nothing cut off or covered ({problems})")


# ---- the steps ----

def first_start(page):
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.wait("the create form without choosing its tab", "//h1[normalize-space(.)='创建本地保险箱']")
    expect(True, "with no vault the window opens on the create tab")
    expect(page.js("return document.documentElement.lang") == "zh-CN", "the page declares its language as zh-CN")
    # The suggestion arrives with a core call after the form is drawn.
    suggested = wait_for("the suggested vault file",
                         lambda: page.js("return document.querySelector('#entry-path').value"), 30)
    expect(suggested.endswith(".enc") and page.wd.ok("vault_exists", {"vaultPath": suggested}) is False,
           f"the create tab suggests a file where no vault is yet ({suggested})")


def create_vault(page, vault_path):
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    page.type("the master password", "//input[@id='entry-password']", PASSWORD)
    page.type("a mistyped confirmation", "//input[@id='entry-confirm']", PASSWORD + "x")
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the mismatch next to the confirmation", "//*[@id='entry-confirm-error' and normalize-space(.)='两次输入的主密码不一致']")
    page.resize(920, 640)
    check_fits(page, "create form at 920x640")
    page.screenshot("ui-create-920x640.png")
    page.resize(1200, 760)
    colour = page.js("return getComputedStyle(document.getElementById('entry-confirm-error')).color")
    expect(colour == "rgb(200, 54, 74)", f"the mismatch is drawn in the error colour ({colour})")
    expect(not os.path.exists(vault_path), "a mismatch is refused before anything is written")
    page.click("show the password", "//button[@aria-label='显示主密码']")
    shown = page.js("const e = document.getElementById('entry-password'); return [e.type, e.value]")
    expect(shown == ["text", PASSWORD], "the user can see what was typed")
    page.click("hide the password", "//button[@aria-label='隐藏主密码']")
    page.type("the confirmation", "//input[@id='entry-confirm']", PASSWORD, clear=True)
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the creation status", status_shows("保险箱已创建"))
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    expect(os.path.exists(vault_path), "the vault file exists where the user typed it")


def entry_screen(page, vault_path):
    card = f"//li[contains(@class,'entry-card') and .//*[contains(.,'{VAULT_NAME}')]]"
    page.wait("the new vault in the entry list", card)
    expect(page.find("//section[contains(@class,'vault-list')]//*[contains(@class,'pager')]") is None,
           "a list of one entry shows no pager")
    inside = page.js("""
        const card = document.querySelector('.entry-card');
        const remove = card.querySelector(':scope > .link-button');
        const c = card.getBoundingClientRect(), r = remove.getBoundingClientRect();
        return r.top - c.top >= 4 && c.right - r.right >= 4;""")
    expect(inside, "the entry card's 移除 sits inside the card, off its border")
    page.screenshot("ui-entry-screen.png")

    # An empty password is refused in the page, next to the field.
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the empty-password message", "//*[@id='entry-password-error' and normalize-space(.)='请输入主密码']")
    expect("密码错误" not in page.text("//*[contains(@class,'entry-status')]"), "no unlock was tried with an empty password")
    # An error of one tab does not follow the user to another.
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    # The field's message goes with the render after the tab's first one: waited for, as a user
    # glancing at the form would, but not for long.
    expect(wait_for("the unlock tab's messages to stay behind",
                    lambda: page.find("//*[contains(@class,'field-error')]") is None
                    and page.text("//*[contains(@class,'entry-status')]") == "", 5),
           "the unlock tab's message stays behind")
    suggested = page.js("return document.querySelector('#entry-path').value")
    expect(suggested != vault_path and page.wd.ok("vault_exists", {"vaultPath": suggested}) is False,
           f"the create tab suggests a new file, not the existing vault ({suggested})")
    page.click("the unlock tab", "//button[@role='tab' and normalize-space(.)='打开本地保险箱']")
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")


def unlock(page):
    page.type("the master password", "//input[@type='password']", PASSWORD, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", SIDEBAR, 60)
    wait_for("focus in the search box", lambda: page.focused().startswith("input|搜索记录"), 5)
    expect(True, "after unlocking, focus is in the search box")


def editor_keyboard(page):
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    wait_for("focus in the first field", lambda: "|title|" in page.focused(), 5)
    expect(True, "the editor opens with focus in its first field")
    page.keys(ESCAPE)
    page.gone("the editor closed by Esc", "//form[@aria-label='新增记录']")
    wait_for("focus back on the new-record button", lambda: "新增记录" in page.focused(), 5)
    expect(True, "Esc closes an untouched editor and focus returns to the new-record button")

    page.click("the new-record button", button("新增记录"))
    page.type("the title", "//*[@data-field-key='title']", "半途")
    page.keys(ESCAPE)
    page.wait("the unsaved-edits question", "//*[@role='dialog']//h2[normalize-space(.)='内容尚未保存']")
    page.keys(ESCAPE)
    page.gone("the question closed by Esc", "//*[@role='dialog']")
    expect(page.find("//form[@aria-label='新增记录']") is not None, "Esc on the question keeps the editor and its text")
    wait_for("focus back in the title", lambda: "|title|" in page.focused(), 5)
    page.erase("the title", "//*[@data-field-key='title']")


def add_website_record(page):
    page.type("the title", "//*[@data-field-key='title']", RECORD_TITLE)
    page.type("the address", "//*[@data-field-key='url']", "example.com")
    page.type("the user name", "//*[@data-field-key='username']", "e2e@example.com")
    page.type("the password", "//*[@data-field-key='password']", "e2e-Secret-123")
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    card = f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{RECORD_TITLE}')]"
    page.wait("the record in the list", card)
    page.wait("the saved status", status_shows("记录已加密保存"))
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")


def add_server_record(page, key):
    page.click("the 服务器 category", f"{SIDEBAR}//button[contains(normalize-space(.),'服务器')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the server editor", "//form[@aria-label='新增记录']//*[@data-field-key='ssh_private_key']")
    box = "//textarea[@data-field-key='ssh_private_key']"
    expect(page.find(box) is not None and "masked" in page.js(
        "return document.querySelector('[data-field-key=ssh_private_key]').className"),
        "the hidden SSH key field is a masked multi-line box")
    page.type("the server name", "//*[@data-field-key='title']", SERVER_TITLE)
    page.type("the host", "//*[@data-field-key='host']", SERVER_HOST)
    page.type("the user", "//*[@data-field-key='username']", "root")
    page.type("the server password", "//*[@data-field-key='password']", "srv-Secret-456")
    # The key is pasted, as a user does.
    page.js("return window.quillmar.clipboard.writeText(arguments[0])", key)
    page.click("the key box", box)
    page.keys(CONTROL, "v")
    typed = page.js("return document.querySelector('[data-field-key=ssh_private_key]').value")
    expect(typed == key, f"the pasted key keeps every line in the box ({typed.count(chr(10))} of {key.count(chr(10))} line breaks)")
    return box


def save_and_reveal_key(page, key):
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    page.wait("the server detail", f"//h2[@id='detail-title' and normalize-space(.)='{SERVER_TITLE}']")
    meta = page.text(f"{DETAIL}//*[contains(@class,'record-meta')]")
    expect("服务器 · 服务器" not in meta, f"the server record's subtitle names 服务器 once ({meta!r})")
    page.click("reveal the key", f"{DETAIL}//button[@aria-label='显示SSH 私钥']")
    page.click("the reveal confirmation", "//*[@role='dialog']//button[normalize-space(.)='显示']")
    page.wait("the revealed key", f"{DETAIL}//*[contains(@class,'secret-value') and contains(@class,'shown')]")
    shown = page.js("return document.querySelector('.secret-value.shown').textContent")
    expect(shown == key, "the revealed key equals the pasted one byte for byte")
    page.screenshot("ui-revealed-key.png")
    record_id = next(r["id"] for r in page.wd.ok("get_vault_data")["records"] if r["title"] == SERVER_TITLE)
    stored = page.wd.ok("reveal_sensitive_field", {"recordId": record_id, "fieldKey": "ssh_private_key"})
    expect(stored == key, "the core stored the key byte for byte, BEGIN and END lines apart")
    page.click("hide the key", f"{DETAIL}//button[@aria-label='隐藏SSH 私钥']")


def search_and_filter(page):
    page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")
    page.click("the website record", f"//ul[contains(@class,'record-cards')]//button[.//*[contains(.,'{RECORD_TITLE}')]]")
    page.wait("the website detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")
    page.type("a search for the server's address", "//input[@aria-label='搜索记录']", "10.20.30")
    page.wait("only the server in the list", f"//ul[contains(@class,'record-cards')]//*[contains(.,'{SERVER_TITLE}')]")
    page.gone("the website record's detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")
    expect(True, "a search clears a detail the list no longer shows")
    page.retype("a search for Chinese text", "//input[@aria-label='搜索记录']", "香港")
    page.wait("the server found by Chinese text", f"//ul[contains(@class,'record-cards')]//*[contains(.,'{SERVER_TITLE}')]")
    page.retype("a search without a match", "//input[@aria-label='搜索记录']", "无此记录")
    page.wait("the no-match text", "//*[contains(@class,'empty-list')]/strong[normalize-space(.)='没有匹配的记录']")
    expect("当前类目还没有记录" not in page.text("//*[contains(@class,'empty-list')]"), "a search without a match says so")
    page.erase("the search", "//input[@aria-label='搜索记录']")

    page.click("the filter button", button("高级筛选"))
    page.choose("the filter's 服务器 category", "//form[@aria-label='高级筛选']//label[contains(.,'类目')]/select",
                "normalize-space(.)='服务器'")
    page.choose("the filter's custom range", "//form[@aria-label='高级筛选']//label[contains(.,'时间范围')]/select",
                "normalize-space(.)='自定义'", lambda: page.find("//form[@aria-label='高级筛选']//label[contains(.,'开始日期')]"))
    # Empty date fields draw no date (WebKitGTK draws an empty native one as today's, in grey).
    for label in ("开始日期", "结束日期"):
        box = page.wait(f"the {label} field", f"//form[@aria-label='高级筛选']//label[contains(.,'{label}')]//input[@type='text']")
        shown = page.js("return [arguments[0].value, arguments[0].placeholder]", {ELEMENT_KEY: box})
        expect(shown == ["", "年-月-日"], f"the filter's empty {label} field is empty ({shown})")
    page.screenshot("ui-filter-dates.png")
    page.choose("the filter's whole range", "//form[@aria-label='高级筛选']//label[contains(.,'时间范围')]/select",
                "normalize-space(.)='全部时间'")
    page.click("apply", "//form[@aria-label='高级筛选']//button[normalize-space(.)='应用']")
    page.wait("the active filter line", "//*[contains(@class,'filter-active') and contains(.,'已筛选：类目 服务器')]")
    expect(page.find(f"//ul[contains(@class,'record-cards')]//*[contains(.,'{RECORD_TITLE}')]") is None,
           "an active filter is named plainly and narrows the list")
    page.click("clear the filter", button("清除筛选"))
    page.gone("the active filter line", "//*[contains(@class,'filter-active')]")
    page.wait("the website record again", f"//ul[contains(@class,'record-cards')]//*[contains(.,'{RECORD_TITLE}')]")


def copy_while_other_messages(page):
    page.click("the server record", f"//ul[contains(@class,'record-cards')]//button[.//*[contains(.,'{SERVER_TITLE}')]]")
    page.click("copy the server password", f"{DETAIL}//button[@aria-label='复制密码']")
    countdown = "//*[contains(@class,'clipboard-countdown') and contains(.,'后清空剪贴板')]"
    page.wait("the copy countdown", countdown)
    page.click("the website record", f"//ul[contains(@class,'record-cards')]//button[.//*[contains(.,'{RECORD_TITLE}')]]")
    page.click("delete the website record", f"{DETAIL}//button[normalize-space(.)='删除记录']")
    page.wait("the confirmation naming the record", f"//*[@role='dialog' and contains(.,'{RECORD_TITLE}')]")
    page.click("confirm the deletion", "//*[@role='dialog']//button[normalize-space(.)='删除']")
    page.wait("the deletion status", f"{STATUS}[contains(.,'记录已删除')]")
    expect(page.find(countdown) is not None, "the deletion status and the copy countdown show side by side")
    page.click("the recycle bin", button("回收站 1"))
    page.wait("the recycle bin's dates", "//*[contains(@class,'record-meta') and contains(.,'删除于')]")
    page.click("restore the record", button("恢复记录"))
    page.wait("the restore status", f"{STATUS}[contains(.,'记录已恢复')]")
    expect(page.find(countdown) is not None, "the restore status and the copy countdown show side by side")
    page.wait("the restored record", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")


def categories_and_projects(page):
    add = f"{SIDEBAR}//button[@aria-label='新增类目']"
    page.click("the new-category button", add)
    page.wait("the category dialog", "//*[@role='dialog']//h2[normalize-space(.)='新增类目']")
    name = "//*[@role='dialog']//label[contains(.,'类目名称')]/input"
    page.click("the category name", name)
    page.keys("\ue007")
    page.wait("the empty-name message", "//*[@role='dialog']//*[contains(@class,'field-error') and normalize-space(.)='请输入类目名称']")
    page.enter("the category name", name, CATEGORY_NAME)
    page.gone("the category dialog", "//*[@role='dialog']")
    page.wait("the new category", f"{SIDEBAR}//button[contains(normalize-space(.),'{CATEGORY_NAME}')]")
    wait_for("focus back on the new-category button", lambda: page.focused().startswith("button|新增类目"), 5)
    expect(True, "Enter saves the category dialog and focus returns to its button")
    icon = next(c["icon"] for c in page.wd.ok("get_vault_data")["categories"] if c["name"] == CATEGORY_NAME)
    expect(icon != "globe", f"a new category does not get the globe of 网站 ({icon})")

    project_add = f"{SIDEBAR}//button[@aria-label='新增项目']"
    page.click("the new-project button", project_add)
    page.wait("the project dialog", "//*[@role='dialog']//h2[normalize-space(.)='新增项目']")
    page.keys(ESCAPE)
    page.gone("the project dialog closed by Esc", "//*[@role='dialog']")
    wait_for("focus back on the new-project button", lambda: page.focused().startswith("button|新增项目"), 5)
    expect(True, "Esc closes a dialog and focus returns where it was")
    page.click("the new-project button", project_add)
    page.enter("the project name", "//*[@role='dialog']//label[contains(.,'项目名称')]/input", PROJECT_NAME)
    page.gone("the project dialog", "//*[@role='dialog']")
    page.wait("the new project", f"{SIDEBAR}//button[contains(normalize-space(.),'{PROJECT_NAME}')]")

    page.click("the generator", f"{SIDEBAR}//button[@aria-label='打开密码和口令生成器']")
    labelled = page.js("""
        const d = document.querySelector('[role=dialog]');
        const id = d.getAttribute('aria-labelledby');
        const named = document.querySelector('#' + id);
        return named ? named.textContent : null;""")
    expect(labelled == "密码和口令生成器", f"the generator dialog's aria-labelledby names its title ({labelled!r})")
    page.wait("a value of the default settings as the dialog opens",
              "//*[@role='dialog']//code[@aria-label='生成结果' and string-length(.) = 24]")
    # The custom symbols: their text labelled 自定义符号 on one line with the switch that uses them.
    tops = page.js("""
        const box = document.querySelector('[role=dialog] .generator-custom');
        const [check, text] = box.querySelectorAll('input');
        return [text.closest('label').firstChild.textContent.trim(),
                Math.abs(check.getBoundingClientRect().bottom - text.getBoundingClientRect().bottom) < 12];""")
    expect(tops == ["自定义符号", True], f"自定义符号 names the symbols' text, in line with its switch ({tops})")
    page.keys(ESCAPE)
    page.gone("the generator closed by Esc", "//*[@role='dialog']")
    wait_for("focus back on the generator button", lambda: "打开密码和口令生成器" in page.focused(), 5)


def layouts(page):
    for width, height in SIZES:
        size = f"{width}x{height}"
        page.resize(width, height)
        page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")
        page.click("the server record", f"//ul[contains(@class,'record-cards')]//button[.//*[contains(.,'{SERVER_TITLE}')]]")
        page.wait("the server detail", f"//h2[@id='detail-title' and normalize-space(.)='{SERVER_TITLE}']")
        check_fits(page, f"main frame at {size}")
        page.screenshot(f"ui-main-{size}.png")

        page.click("edit the server record", f"{DETAIL}//button[normalize-space(.)='编辑']")
        form = "//form[@aria-label='编辑记录']"
        page.wait("the editor", form)
        check_fits(page, f"editor at {size}")
        small = page.js(EDITOR_INPUTS, ".editor-fields input:not([type=checkbox]):not([aria-hidden=true]), .editor-fields textarea, .editor-fields select, .editor-grid select", 160)
        expect(small == [], f"editor at {size}: every input is wide enough to use ({small})")
        page.screenshot(f"ui-editor-{size}.png")
        page.keys(ESCAPE)
        page.gone("the editor closed by Esc", form)
        wait_for("focus back on the edit button", lambda: page.focused().startswith("button||||编辑"), 5)

        page.click("the templates view", f"{SIDEBAR}//button[contains(normalize-space(.),'模板管理')]")
        page.click("the server template", "//section[@aria-label='模板列表']//button[.//*[contains(@class,'record-title') and starts-with(normalize-space(.),'服务器')]]")
        page.wait("the template editor", "//section[@aria-label='模板编辑']//h2[normalize-space(.)='服务器']")
        check_fits(page, f"template editor at {size}")
        head = page.js("const h = document.querySelector('[aria-label=模板编辑] h2'); "
                       "return h.getBoundingClientRect().height / parseFloat(getComputedStyle(h).lineHeight)")
        expect(head < 1.5, f"template editor at {size}: the title stands on one line ({head:.1f} lines)")
        narrow = page.js(EDITOR_INPUTS, "[aria-label=模板编辑] select, [aria-label=模板编辑] input:not([type=checkbox]):not([type=color])", 100)
        expect(narrow == [], f"template editor at {size}: the 类型 selects and inputs show their text ({narrow})")
        metas = page.js("return [...document.querySelectorAll('[aria-label=模板列表] .record-meta')].map(e => e.textContent)")
        keys = [m for m in metas if any(k in m for k in ("website", "server", "database", "custom"))]
        expect(keys == [] and any(m.endswith("· 服务器") for m in metas),
               f"template types show by their Chinese names ({metas[:3]})")
        page.screenshot(f"ui-templates-{size}.png")
    page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")


def delete_used_template(page):
    """Deleting a template a record uses fails: the confirmation stays open and says why, whole."""
    page.click("the templates view", f"{SIDEBAR}//button[contains(normalize-space(.),'模板管理')]")
    page.click("the server template", "//section[@aria-label='模板列表']//button[.//*[contains(@class,'record-title') and starts-with(normalize-space(.),'服务器')]]")
    page.click("delete the template", button("删除模板"))
    dialog = "//*[@role='dialog' and .//h2[normalize-space(.)='删除模板']]"
    page.click("confirm the deletion", f"{dialog}{button('删除')}")
    page.wait("the error inside the dialog",
              f"{dialog}//*[@role='alert' and normalize-space(.)='模板删除失败，可能已有记录使用']", 10)
    expect(True, "the failed deletion shows its error inside the confirmation, which stays open")
    page.screenshot("ui-template-delete-failed.png")
    page.click("cancel", f"{dialog}{button('取消')}")
    page.gone("the confirmation closed", dialog)
    page.wait("the template still listed", "//section[@aria-label='模板列表']//button[.//*[contains(@class,'record-title') and starts-with(normalize-space(.),'服务器')]]")
    page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")


def lock_and_unlock(page):
    page.click("the lock button", button("锁定保险箱"))
    page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    expect(page.find(SIDEBAR) is None, "locking leaves the main frame")
    unlock(page)
    page.wait("the record after unlocking",
              f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{RECORD_TITLE}')]")
    expect(True, "the record is there after lock and unlock")


def wait_counts_down(page):
    page.click("the lock button", button("锁定保险箱"))
    page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    submit = "//button[@type='submit']"
    for attempt in range(5):
        page.type("a wrong password", "//input[@type='password']", f"wrong-{attempt}", clear=True)
        page.click("the unlock button", f"{submit}[normalize-space(.)='解锁']")
        page.wait("the refusal", "//*[contains(@class,'entry-status') and contains(.,'密码错误或保险箱损坏')]")
    page.wait("the wait on the button", f"{submit}[starts-with(normalize-space(.),'等待')]")

    def both():
        label = page.text(submit)
        status = page.text("//*[contains(@class,'entry-status')]")
        return "".join(c for c in label if c.isdigit()), "".join(c for c in status if c.isdigit())

    first = both()
    time.sleep(2.2)
    second = both()
    expect(first[0] == first[1] and second[0] == second[1] and int(second[0]) < int(first[0]),
           f"the wait message counts down with the button ({first} then {second})")


def flow(page):
    vault_path = os.path.join(os.environ["HOME"], "e2e-ui-vault.enc")
    key = private_key()
    first_start(page)
    create_vault(page, vault_path)
    entry_screen(page, vault_path)
    unlock(page)
    editor_keyboard(page)
    add_website_record(page)
    page.screenshot("ui-main-frame.png")
    add_server_record(page, key)
    save_and_reveal_key(page, key)
    search_and_filter(page)
    copy_while_other_messages(page)
    categories_and_projects(page)
    layouts(page)
    delete_used_template(page)
    lock_and_unlock(page)
    wait_counts_down(page)


def main():
    def heading(page):
        print("# page heading:", page.text("(//h1)[1]"), "| instances:", base.running_instances(), flush=True)

    base.run_in_window("ui-flow", Page, flow, heading)
    print("e2e ui flow: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
