"""End-to-end test of the browser bridge with a real browser: Chromium starts the real host program,
which reaches the real application. The application is started through WebKitWebDriver as in the
other window tests: a vault is created and unlocked, a record is added for a loopback login page
and one for another site, and the test extension's id is registered in the settings' browser
section, which writes Chrome's native-messaging manifest into the test home. chromedriver then
starts Chromium headless with the test extension (bridge_extension/, whose fixed key gives it a
fixed id) and the test home's Chrome folder as its profile, so Chromium finds that manifest.

On the login page the extension asks for the page's matches and fills the form with the first one
(the risk of an http page on an address confirmed in the user's place); the test reads both
fields. Then a new login submitted on the page is proposed for saving, approved in the window's
capture dialog and confirmed to the extension, and the vault holds it; a password change for the
page's record is approved the same way; one naming the other site's record is refused at approval
and stays pending for the extension. A second new login whose dialog the user closes is confirmed
later from the settings' list of pending proposals, and the other site's update is refused there.

Run by run_e2e.sh like e2e_settings.py (whose page driver it reuses):
    e2e_browser_chromium.py <application> <output directory>
with QUILLMAR_E2E_CHROMEDRIVER (chromedriver) and QUILLMAR_E2E_CHROMIUM (the browser) in the
environment.
"""

import base64
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_settings import Page, create_vault, dialog_button, open_section, open_settings, unlock  # noqa: E402
from e2e_settings import PASSWORD  # noqa: E402
from e2e_ui_flow import SIDEBAR, save_website_login  # noqa: E402

CHROMEDRIVER = os.environ.get("QUILLMAR_E2E_CHROMEDRIVER", "chromedriver")
CHROMIUM = os.environ.get("QUILLMAR_E2E_CHROMIUM", "")
EXTENSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge_extension")
HOST_NAME = "com.quillmar.browser"

PAGE_TITLE = "E2E 回环登录页"
LOOPBACK = ("E2E 回环站点", "alice@loopback.test", "Loopback-Secret-e2e-17")
OTHER = ("E2E 别的网站", "https://other.example.com/login", "bob@other.test", "Other-Secret-e2e-23")
NEW_LOGIN = ("carol@loopback.test", "Carol-New-e2e-58")
LATER_LOGIN = ("dave@loopback.test", "Dave-Later-e2e-71")
CHANGED_PASSWORD = "Loopback-Changed-e2e-64"
STOLEN_PASSWORD = "Should-Not-Land-e2e-99"

CHROME_ID_INPUT = "//input[@data-testid='browser-chrome-id']"
REGISTER = "//button[@data-testid='browser-register']"
USERNAME_FIELD = "//input[@name='username']"
PASSWORD_FIELD = "//input[@name='password']"
APPROVE = dialog_button("确认保存")
PROPOSALS = "//div[@id='settings-browser-integration-body']//*[@data-testid='capture-proposals']"
ESCAPE = "\ue00c"


def extension_id():
    """The id Chromium gives an extension with this key: the SHA-256 of the DER public key, its
    first 32 hex digits mapped 0-f to a-p."""
    with open(os.path.join(EXTENSION, "manifest.json"), encoding="utf-8") as f:
        key = base64.b64decode(json.load(f)["key"])
    return "".join(chr(ord("a") + int(digit, 16)) for digit in hashlib.sha256(key).hexdigest()[:32])


def chrome_manifest():
    return os.path.join(os.environ["HOME"], ".config", "google-chrome", "NativeMessagingHosts", f"{HOST_NAME}.json")


LOGIN_PAGE = f"""<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>{PAGE_TITLE}</title></head>
<body>
  <form id="login" method="post" action="/login">
    <input name="username" autocomplete="username">
    <input name="password" type="password" autocomplete="current-password">
    <button type="submit">登录</button>
  </form>
</body></html>
""".encode()


class LoginSite(http.server.ThreadingHTTPServer):
    """A loopback site with one login form at /login."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), LoginHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def login_url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/login"


class LoginHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/login":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(LOGIN_PAGE)))
        self.end_headers()
        self.wfile.write(LOGIN_PAGE)

    def log_message(self, *args):
        pass


class ChromeDriver(base.WebDriver):
    """chromedriver over the same wire protocol; the session starts Chromium with the test
    extension and the test home's Chrome folder as its profile."""

    def start(self):
        args = ["--headless=new", f"--load-extension={EXTENSION}",
                f"--user-data-dir={os.path.dirname(os.path.dirname(chrome_manifest()))}",
                "--password-store=basic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-gpu"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        options = {"args": args}
        if CHROMIUM:
            options["binary"] = CHROMIUM
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": options}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]


class Browser:
    """Chromium on the login page, and the test extension's answers written into it."""

    def __init__(self, log):
        self.log = log
        self.driver = None
        self.wd = ChromeDriver()
        self.page = Page(self.wd)
        self.asked = 0

    def start(self, url):
        self.driver = base.start_driver("chromedriver", lambda port: subprocess.Popen(
            [CHROMEDRIVER, f"--port={port}"], stdout=self.log, stderr=subprocess.STDOUT), self.wd, self.log.name)
        self.wd.start()
        self.wd.request("POST", self.wd.s("/url"), {"url": url})
        wait_for("the test extension's content script", lambda: self.wd.script(
            "return document.documentElement.dataset.quillmarBridge === 'ready'"), 30)

    def answer(self, answer_id, seconds=40):
        """The extension's answer under `answer_id`, once it is written."""
        text = wait_for(f"the extension's answer {answer_id}", lambda: self.wd.script(
            "const e = document.querySelector(`pre[data-answer='${arguments[0]}']`); return e && e.textContent",
            answer_id), seconds)
        return json.loads(text)

    def ask(self, kind, payload=None):
        """Has the page ask the extension for one request of `kind`; gives the extension's answer."""
        self.asked += 1
        answer_id = f"ask-{self.asked}"
        self.wd.script("window.postMessage({quillmarBridge: {id: arguments[0], type: arguments[1],"
                       " payload: arguments[2]}}, '*')", answer_id, kind, payload or {})
        return self.answer(answer_id)

    def answers(self):
        try:
            return self.wd.script("return [...document.querySelectorAll('pre[data-answer]')]"
                                  ".map((e) => e.dataset.answer + ': ' + e.textContent).join('\\n')")
        except Failure as error:
            return f"(unreadable: {error})"

    def stop(self):
        """Ends the session (and with it Chromium and any host it runs), then chromedriver."""
        if self.wd.session:
            try:
                self.wd.request("DELETE", self.wd.s(""), timeout=20)
            except Failure:
                pass
            self.wd.session = None
        if self.driver is not None:
            base.end_process(self.driver)


def reply_of(answer, what):
    """The host's reply inside an answer of the extension; fails with the whole answer otherwise."""
    reply = answer.get("reply")
    if not isinstance(reply, dict):
        raise Failure(f"{what}: no reply from the native host ({answer!r})")
    return reply


def expect_status(answer, what, status):
    reply = reply_of(answer, what)
    expect(reply.get("status") == status, f"{what} answers {status!r} (got {reply!r})")
    return reply.get("payload") or {}


# ---------------------------------------------------------------------------
# The window.


def register(page, own_id):
    open_settings(page)
    open_section(page, "browser-integration")
    page.fill("the Chrome id", CHROME_ID_INPUT, own_id)
    page.click("the register button", REGISTER)
    page.status("the registered status", "浏览器集成已注册")
    manifest_path = chrome_manifest()
    expect(os.path.isfile(manifest_path), f"Chrome's manifest is written into the test home ({manifest_path})")
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    expect(manifest.get("name") == HOST_NAME and f"chrome-extension://{own_id}/" in manifest.get("allowed_origins", []),
           f"the manifest admits the test extension ({manifest!r})")
    page.click("the all-records view", f"{SIDEBAR}//button[contains(.,'全部记录')]")
    page.wait("the records view", "//*[contains(@class,'records-layout')]")


def records(page):
    return page.wd.ok("get_vault_data")["records"]


def record_with(page, **fields):
    for found in records(page):
        if all(found.get("fields", {}).get(key) == value for key, value in fields.items()):
            return found
    return None


def secret(page, record_id, key="password"):
    """A secret field's value, revealed as the detail view does (the vault's listing masks it)."""
    value = page.wd.ok("reveal_sensitive_field", {"recordId": record_id, "fieldKey": key})
    return value if isinstance(value, str) else (value or {}).get("value")


def shown_keys(record):
    """The record's field keys, without the listing's markers of masked secrets."""
    return sorted(key for key in record.get("fields", {}) if not key.startswith("__quillmar_secret_field_present__:"))


def approve_in_window(page, what, status):
    """Clicks 确认保存 in the window's capture dialog and waits for the status it leaves."""
    page.click(f"确认保存 for {what}", APPROVE)
    page.status(f"the status after approving {what}", status)


# ---------------------------------------------------------------------------
# The steps.

def fill(browser, site):
    answer = browser.ask("fill")
    payload = expect_status(answer["summaries"], "match_summaries", "matches_found")
    origin = site.login_url.rsplit("/", 1)[0]
    expect(payload.get("origin") == origin, f"the matches are for the page's origin ({payload.get('origin')})")
    found = payload.get("records") or []
    expect([r.get("title") for r in found] == [LOOPBACK[0]] and found[0].get("risk") == "high",
           f"only the loopback record matches, at risk high ({found!r})")
    filled = expect_status(answer.get("fill", {}), "request_fill", "fill_authorized")
    expect(filled.get("autoSubmit") is False, "the fill does not submit the form")
    values = (browser.page.value(USERNAME_FIELD), browser.page.value(PASSWORD_FIELD))
    expect(values == LOOPBACK[1:], f"the form holds the record's login (got {values[0]!r} and "
                                   f"{'the password' if values[1] == LOOPBACK[2] else repr(values[1])})")
    return found[0]["recordId"]


def save_new_login(page, browser, site):
    user, password = NEW_LOGIN
    browser.page.fill("the page's user name", USERNAME_FIELD, user)
    browser.page.fill("the page's password", PASSWORD_FIELD, password)
    browser.page.click("the page's login button", "//form[@id='login']//button[@type='submit']")
    proposal = expect_status(browser.answer("submit-1"), "the submitted login's propose_save",
                             "desktop_confirmation_required")
    capture_id = proposal.get("captureId", "")
    expect(len(capture_id) == 32 and proposal.get("saved") is False,
           f"the proposal waits for the window ({proposal!r})")
    expect(record_with(page, username=user) is None, "nothing is written before the user decides")

    page.wait("the capture dialog", APPROVE)
    dialog = page.text("//div[@role='dialog']")
    expect("保存新登录" in dialog and "127.0.0.1" in dialog and PAGE_TITLE in dialog and user not in dialog,
           f"the dialog shows a new login for the page, the user name masked ({dialog!r})")
    approve_in_window(page, "the new login", "网页登录资料已安全保存")
    expect_status(browser.ask("confirm_capture", {"captureId": capture_id}), "confirm_capture", "capture_saved")
    saved = wait_for("the new record in the vault", lambda: record_with(page, username=user), 10)
    fields = saved["fields"]
    expect(saved["title"] == PAGE_TITLE and fields.get("url") == site.login_url
           and shown_keys(saved) == ["browser_match_mode", "password", "url", "username"],
           f"the vault holds the new login for the page ({saved['title']!r}, {fields.get('url')!r},"
           f" keys {shown_keys(saved)})")
    expect(secret(page, saved["id"]) == password, "the new record holds the submitted password")


def update_password(page, browser, record_id):
    user = LOOPBACK[1]
    proposal = expect_status(browser.ask("propose_update", {
        "recordId": record_id, "username": user, "password": CHANGED_PASSWORD,
        "confirmPassword": CHANGED_PASSWORD, "title": PAGE_TITLE}),
        "propose_update for the page's record", "desktop_confirmation_required")
    capture_id = proposal.get("captureId", "")
    page.wait("the capture dialog", APPROVE)
    expect("更新已有登录" in page.text("//div[@role='dialog']"), "the dialog shows an update")
    approve_in_window(page, "the update", "网页登录资料已安全保存")
    expect_status(browser.ask("confirm_capture", {"captureId": capture_id}), "confirm_capture", "capture_saved")
    wait_for("the changed password", lambda: secret(page, record_id) == CHANGED_PASSWORD, 10)
    changed = next(r for r in records(page) if r["id"] == record_id)
    expect(changed["fields"].get("username") == user and changed["title"] == LOOPBACK[0]
           and "password_updated_at" in shown_keys(changed),
           "the update changes the page's record's password, stamps its change time, keeps its user name and title"
           f" ({changed['title']!r}, {changed['fields'].get('username')!r}, keys {shown_keys(changed)})")


def refuse_other_site(page, browser):
    other = record_with(page, username=OTHER[2])
    expect(other is not None, "the other site's record is in the vault")
    proposal = expect_status(browser.ask("propose_update", {
        "recordId": other["id"], "username": OTHER[2], "password": STOLEN_PASSWORD}),
        "propose_update naming the other site's record", "desktop_confirmation_required")
    capture_id = proposal.get("captureId", "")
    page.wait("the capture dialog", APPROVE)
    page.click("确认保存 for the other site's record", APPROVE)
    page.status("the refusal in the window's status", "domain_mismatch")
    expect(True, "approving an update of another site's record is refused with domain_mismatch")
    expect_status(browser.ask("confirm_capture", {"captureId": capture_id}),
                  "confirm_capture after the refusal", "desktop_confirmation_pending")
    expect(secret(page, other["id"]) == OTHER[3], "the other site's password is unchanged")
    return capture_id


def proposal_row(operation, title=None):
    row = f"{PROPOSALS}//tr[@data-testid='capture-proposal'][td[1][normalize-space(.)='{operation}']]"
    return row if title is None else f"{row}[td[3][normalize-space(.)='{title}']]"


def decide_from_settings(page, browser, other_capture_id):
    """A login submitted while the user closes the dialog is decided later from the settings list:
    确认 saves it; 拒绝 ends the other site's update still waiting there."""
    user, password = LATER_LOGIN
    browser.page.fill("the page's user name", USERNAME_FIELD, user)
    browser.page.fill("the page's password", PASSWORD_FIELD, password)
    browser.page.click("the page's login button", "//form[@id='login']//button[@type='submit']")
    proposal = expect_status(browser.answer("submit-2"), "the second submitted login's propose_save",
                             "desktop_confirmation_required")
    capture_id = proposal.get("captureId", "")
    page.wait("the capture dialog", APPROVE)
    page.keys(ESCAPE)
    page.gone("the capture dialog closed undecided", "//div[@role='dialog']")
    expect(record_with(page, username=user) is None, "closing the dialog decides nothing")

    open_settings(page)
    open_section(page, "browser-integration")
    page.wait("the list of pending proposals", f"{PROPOSALS}/h3[normalize-space(.)='网页保存与更新确认']")
    save_row = proposal_row("保存新登录", PAGE_TITLE)
    update_row = proposal_row("更新已有登录")
    page.wait("the closed login in the list", save_row)
    row_text = page.text(save_row)
    expect("127.0.0.1" in row_text and user not in row_text,
           f"the row names the page's site, the user name masked ({row_text!r})")
    page.wait("the other site's update still listed", update_row)
    rows = page.find_all(f"{PROPOSALS}//tr[@data-testid='capture-proposal']")
    expect(len(rows) == 2, f"the list holds the two undecided proposals ({len(rows)})")

    page.click("确认 for the closed login", f"{save_row}//button[normalize-space(.)='确认']")
    page.status("the status after 确认", "网页登录资料已安全保存")
    page.gone("the confirmed proposal leaves the list", save_row)
    expect_status(browser.ask("confirm_capture", {"captureId": capture_id}), "confirm_capture after 确认",
                  "capture_saved")
    saved = wait_for("the login confirmed in settings in the vault", lambda: record_with(page, username=user), 10)
    expect(saved["title"] == PAGE_TITLE and secret(page, saved["id"]) == password,
           "the vault holds the login confirmed from the list, with its password")

    page.click("拒绝 for the other site's update", f"{update_row}//button[normalize-space(.)='拒绝']")
    page.status("the status after 拒绝", "已拒绝本次网页登录建议")
    page.wait("the emptied list", f"{PROPOSALS}//p[normalize-space(.)='暂无等待确认的网页登录建议。']")
    answer = browser.ask("confirm_capture", {"captureId": other_capture_id})
    expect_status(answer, "confirm_capture after 拒绝", "user_rejected")
    expect(reply_of(answer, "confirm_capture after 拒绝").get("ok") is False, "the refused update is not saved")
    other = record_with(page, username=OTHER[2])
    expect(secret(page, other["id"]) == OTHER[3], "the other site's password is still unchanged")


def flow(page, log):
    own_id = extension_id()
    site = LoginSite()
    vault_path = os.path.join(os.environ["HOME"], "vaults", "e2e-chromium.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    browser = Browser(log)
    flow.browser = browser
    start = time.monotonic()

    def done(name):
        print(f"# {name} done at {time.monotonic() - start:.1f} s", flush=True)

    try:
        create_vault(page, vault_path)
        unlock(page, PASSWORD)
        save_website_login(page, LOOPBACK[0], site.login_url, *LOOPBACK[1:])
        save_website_login(page, *OTHER)
        done("create, unlock and two records")
        register(page, own_id)
        done("register")
        browser.start(site.login_url)
        done("Chromium start")
        record_id = fill(browser, site)
        done("fill")
        save_new_login(page, browser, site)
        done("save a new login")
        update_password(page, browser, record_id)
        done("update the page's record")
        other_capture_id = refuse_other_site(page, browser)
        done("refuse another site's record")
        decide_from_settings(page, browser, other_capture_id)
        done("decide from the settings list")
    finally:
        site.shutdown()


def report(page):
    browser = getattr(flow, "browser", None)
    if browser is not None and browser.wd.session:
        print("# extension answers:", browser.answers(), flush=True)
    path = chrome_manifest()
    try:
        with open(path, encoding="utf-8") as f:
            print(f"# {path}:", f.read(), flush=True)
    except OSError as error:
        print(f"# {path}: {error.strerror}", flush=True)


def main():
    log_path = os.path.join(base.OUT, "browser-chromium-driver.log")
    with open(log_path, "wb") as log:
        try:
            base.run_in_window("browser-chromium", Page, lambda page: flow(page, log), report)
        except Failure:
            log.flush()
            with open(log_path, "rb") as f:
                print("# chromedriver log:", f.read()[-3000:].decode(errors="replace"), flush=True)
            raise
        finally:
            if getattr(flow, "browser", None) is not None:
                flow.browser.stop()
    print("e2e browser with Chromium: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
