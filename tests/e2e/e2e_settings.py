"""End-to-end test of the settings view in the real window, driven as a user does: change the
master password, lock and unlock with the new one; switch the app lock on, lock the interface and
open it with the app-lock password; make a versioned backup, add a record, restore the backup
and unlock again without that record; see and clear the login history; set up Telegram alerts
and see the test message arrive at a loopback stand-in of the Bot API; check for updates against a
loopback stand-in of the version endpoint. One application start.
Screenshots of the settings view with sections open go to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_settings.py <application> <output directory>
"""

import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_ui_flow import Page as FlowPage  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
NEW_PASSWORD = "Violet-Lantern-e2e-77?"
APP_LOCK_PASSWORD = "app-lock-e2e-31"
VAULT_NAME = "E2E 设置保险箱"
RECORD_TITLE = "E2E 备份后新增"
BOT_TOKEN = "123456789:AAH-e2e_Token"
CHAT_ID = "4242"
SAMPLE = "Quillmar 提醒：服务器 AWS Tokyo 将于 2026-08-01 到期，请检查续费。"
SECTION_TITLES = ["登录历史与设备", "本地安全", "浏览器集成", "界面显示", "高级解锁保护", "修改主密码",
                  "导入、导出与迁移", "同步文件夹设备同步", "本地安全备份", "Quillmar 云端跨平台同步",
                  "Telegram 提醒"]

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
FRAME = "//nav[@aria-label='保险箱导航']"
UNLOCK_FORM = "//h1[normalize-space(.)='解锁保险箱']"


class BotApi(http.server.ThreadingHTTPServer):
    """Stands in for the Telegram Bot API: records each request and answers ok."""

    daemon_threads = True

    def __init__(self):
        self.received = []
        super().__init__(("127.0.0.1", 0), BotApiHandler)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class BotApiHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.received.append((self.path, body))
        answer = b'{"ok":true,"result":{"message_id":1}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


VERSION_RECORD = {
    "app": "quillmar", "platform": "linux", "latest_version": "0.1.89", "min_supported_version": "0.1.0",
    "download_url": "https://127.0.0.1:8443/download/Quillmar.dmg", "sha256": "a" * 64,
    "release_notes_url": "https://127.0.0.1:8443/notes", "force_update": False, "message": "",
}


class VersionApi(http.server.ThreadingHTTPServer):
    """Stands in for the version endpoint: records each request and answers the current release."""

    daemon_threads = True

    def __init__(self):
        self.received = []
        # The status answered next; anything but 200 comes without a record.
        self.status = 200
        self.record = VERSION_RECORD
        super().__init__(("127.0.0.1", 0), VersionApiHandler)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.server_address[1]}/api/version"


class VersionApiHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.received.append((self.path, self.headers.get("accept")))
        answer = json.dumps(self.server.record).encode() if self.server.status == 200 else b""
        self.send_response(self.server.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class Page(FlowPage):
    """The flow test's page driver, with the settings view's needs: clicks that first scroll the
    target into sight, fields that must end up holding exactly the typed text, and the
    status line."""

    def __init__(self, wd):
        super().__init__(wd)
        self.last_error = ""

    def texts(self, xpath):
        """The texts of every element the path finds, read again when React drew one anew meanwhile."""
        return self.settled(lambda: [self.wd.request("GET", self.wd.s(f"/element/{e}/text")).strip()
                                     for e in self.find_all(xpath)])

    def find_all(self, xpath):
        try:
            return [next(iter(e.values())) for e in
                    self.wd.request("POST", self.wd.s("/elements"), {"using": "xpath", "value": xpath})]
        except Failure as failure:
            self.last_error = str(failure)
            raise

    def find(self, xpath):
        found = self.find_all(xpath)
        return found[0] if found else None

    def click(self, what, xpath):
        element = self.wait(what, xpath)
        # Sections further down sit in the view's own scroll box: bring the target into sight.
        self.wd.script("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT_KEY: element})
        self.wd.request("POST", self.wd.s(f"/element/{element}/click"), {})

    def fill(self, what, xpath, text):
        """Replaces a field's text and waits until the page holds exactly that."""
        element = self.wait(what, xpath)
        value = lambda: self.wd.script("return arguments[0].value", {ELEMENT_KEY: element})  # noqa: E731
        for _ in range(3):
            self.wd.request("POST", self.wd.s(f"/element/{element}/clear"), {})
            self.wd.request("POST", self.wd.s(f"/element/{element}/value"), {"text": text})
            try:
                wait_for(f"{what} to hold the typed text", lambda: value() == text, 3)
                return
            except Failure:
                pass
        raise Failure(f"{what} does not take the typed text")

    def status(self, what, fragment, seconds=60):
        self.wait(what, f"//*[@role='status' and contains(.,'{fragment}')]", seconds)


def button(label):
    return f"//button[normalize-space(.)='{label}']"


def dialog_button(label):
    return f"//div[@role='dialog']//button[normalize-space(.)='{label}']"


def section_toggle(section_id):
    return f"//button[@data-testid='settings-section-{section_id}']"


def open_settings(page):
    page.click("the settings button", f"{FRAME}//button[@aria-label='设置']")
    page.wait("the settings view", "//*[contains(@class,'settings-view')]")


def open_section(page, section_id):
    page.click(f"the {section_id} section", section_toggle(section_id))
    page.wait(f"the {section_id} section open", f"//div[@id='settings-{section_id}-body']")


def unlock(page, password):
    page.wait("the unlock form", UNLOCK_FORM, 60)
    page.type("the master password", "//input[@type='password']", password, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", FRAME, 60)


def create_vault(page, vault_path):
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    # The master password, and its confirmation where the form asks for one.
    for element in page.find_all("//input[@type='password']"):
        page.wd.request("POST", page.wd.s(f"/element/{element}/value"), {"text": PASSWORD})
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.status("the creation status", "保险箱已创建")


def settings_frame(page):
    open_settings(page)
    titles = page.texts("//button[starts-with(@data-testid,'settings-section-')]")
    expect(titles == SECTION_TITLES, "the settings view lists its eleven sections in order")
    expect(page.find("//*[@data-testid='settings-update']") is not None, "the software-update panel leads the view")
    expect(page.find("//div[contains(@class,'settings-body')]") is None, "no section is open when the view opens")
    open_section(page, "remote-unlock")
    expect("未启用" in page.text("//div[@id='settings-remote-unlock-body']"),
           "a plain vault shows remote-assisted protection off")
    open_section(page, "local-security")
    expect(page.find("//div[@id='settings-remote-unlock-body']") is None,
           "opening a section closes the other one")
    page.click("the open section's title", section_toggle("local-security"))
    wait_for("the section to close", lambda: page.find("//div[contains(@class,'settings-body')]") is None)
    expect(True, "clicking an open section's title closes it")

    # A hosted-sync action asking for the code: settings opens at the cloud-sync section.
    page.click("the all-records view", f"{FRAME}//button[contains(.,'全部记录')]")
    page.wait("the records view", "//*[contains(@class,'records-layout')]")
    page.wd.script("window.dispatchEvent(new CustomEvent('quillmar:focus-cloud-totp',"
                   " {detail: {status: '请输入 Google Authenticator 当前 6 位验证码'}}))")
    page.wait("the cloud-sync section opened by the event",
              f"{section_toggle('cloud-sync')}[@aria-expanded='true']")
    page.status("the event's status", "请输入 Google Authenticator")
    expect(True, "the code request switches to settings and opens the cloud-sync section")


def change_master_password(page):
    open_section(page, "master-password")
    page.fill("the current password", "//input[@data-testid='master-current']", PASSWORD)
    page.fill("the new password", "//input[@data-testid='master-new']", NEW_PASSWORD)
    page.fill("the confirmation", "//input[@data-testid='master-confirm']", NEW_PASSWORD + "x")
    page.click("the change button", "//form[@aria-label='修改主密码']//button[@type='submit']")
    page.status("the mismatch refusal", "两次输入的新主密码不一致")
    page.fill("the confirmation", "//input[@data-testid='master-confirm']", NEW_PASSWORD)
    page.click("the change button", "//form[@aria-label='修改主密码']//button[@type='submit']")
    page.status("the change status", "主密码已修改，当前保险箱已用新主密码重新加密")
    expect(True, "the master password is changed from the settings view")
    page.click("the lock button", button("锁定保险箱"))
    unlock(page, NEW_PASSWORD)
    expect(True, "the vault unlocks with the new master password")


def _quietly(step):
    """The step's answer, or False when it timed out (to be tried again)."""
    try:
        return step()
    except Failure:
        return False


def app_lock(page):
    open_settings(page)
    open_section(page, "local-security")
    expect(page.text("//*[@data-testid='app-lock-state']") == "未启用（默认）", "the app lock starts off")
    expect(page.text("//*[@data-testid='app-lock-rule']").startswith("6 至 64 位"),
           "the password rule stands beside the field before anything is typed")
    page.fill("the current password", "//input[@data-testid='app-lock-current']", NEW_PASSWORD)
    page.fill("a short app-lock password", "//input[@data-testid='app-lock-new']", "abc")
    page.click("the enable button", button("启用应用锁"))
    page.wait("the length rule's refusal in the form",
              "//*[@data-testid='app-lock-error' and normalize-space(.)='应用锁密码需要 6 至 64 位']")
    page.fill("the app-lock password", "//input[@data-testid='app-lock-new']", NEW_PASSWORD)
    page.fill("the confirmation", "//input[@data-testid='app-lock-confirm']", NEW_PASSWORD)
    page.click("the enable button", button("启用应用锁"))
    page.status("the refusal of the master password", "应用锁密码不能与主密码相同")
    page.wait("the refusal in the form",
              "//*[@data-testid='app-lock-error' and normalize-space(.)='应用锁密码不能与主密码相同']")
    page.fill("the app-lock password", "//input[@data-testid='app-lock-new']", APP_LOCK_PASSWORD)
    page.fill("the confirmation", "//input[@data-testid='app-lock-confirm']", APP_LOCK_PASSWORD)
    page.click("the enable button", button("启用应用锁"))
    page.status("the app-lock status", "应用锁已启用")
    page.wait("the app lock shown on", "//*[@data-testid='app-lock-state' and normalize-space(.)='已启用']")
    expect(True, "the app lock is switched on from the settings view")
    page.screenshot("settings-local-security.png")

    page.click("the lock button", button("锁定保险箱"))
    page.wait("the app-lock screen", "//h1[normalize-space(.)='应用已锁定']", 30)
    # A mistyped app-lock password first, for the login history to show a failure.
    page.type("a wrong app-lock password", "//input[@type='password']", "wrong-app-lock-1")
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.status("the refusal", "应用锁密码错误")

    def app_lock_opened():
        # A refusal may ask for a short wait before the next try.
        page.type("the app-lock password", "//input[@type='password']", APP_LOCK_PASSWORD, clear=True)
        page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
        return wait_for("the main frame after the app lock", lambda: page.find(FRAME), 5)

    wait_for("the app lock to open with its password", lambda: _quietly(app_lock_opened), 60)
    expect(True, "the app-lock password opens the locked interface")


def backup_and_restore(page, vault_path):
    open_settings(page)
    open_section(page, "local-backup")
    page.wait("the empty version list", "//*[@data-testid='backup-empty']")
    page.click("the versioned-backup button", "//button[@data-testid='backup-create']")
    page.status("the backup status", "已创建加密版本备份")
    page.wait("the version in the list", "//table[@data-testid='backup-versions']//tbody/tr")
    expect(len(page.find_all("//table[@data-testid='backup-versions']//tbody/tr")) == 1, "one version is listed")
    folder = os.path.join(os.path.dirname(vault_path), "vault-backups")
    expect(os.path.isdir(folder) and len(os.listdir(folder)) == 1, "the backup sits in vault-backups beside the vault")
    page.screenshot("settings-local-backup.png")

    page.click("the all-records view", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    page.type("the title", "//*[@data-field-key='title']", RECORD_TITLE)
    page.type("the address", "//*[@data-field-key='url']", "example.org")
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    card = f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{RECORD_TITLE}')]"
    page.wait("the new record in the list", card)

    open_settings(page)
    open_section(page, "local-backup")
    page.click("the restore button of the version", "//table[@data-testid='backup-versions']//button[normalize-space(.)='恢复备份版本']")
    page.wait("the restore confirmation", "//div[@role='dialog']//h2[normalize-space(.)='恢复备份']")
    page.click("the confirm button", dialog_button("恢复并锁定"))
    page.wait("the unlock screen after the restore", UNLOCK_FORM, 60)
    expect(page.find(FRAME) is None, "the restore ends the session")
    # The lock renews the page: the status is read from the page as it stands after that.
    status = page.wait("the restore's status on the unlock screen",
                       "//*[@role='status' and contains(.,'已恢复备份') and contains(.,'请重新解锁')]", 30)
    expect(status, "the unlock screen says the restored file must be unlocked again")
    page.screenshot("settings-restored-unlock.png")
    unlock(page, NEW_PASSWORD)
    page.wait("the record list", "//*[contains(@class,'list-header')]")
    time.sleep(0.5)
    expect(page.find(card) is None, "the record added after the backup is gone after the restore")


def login_history(page):
    open_settings(page)
    open_section(page, "login-history")
    rows = page.find_all("//table[@data-testid='login-history']//tbody/tr")
    expect(len(rows) >= 3, f"the login history lists the unlocks ({len(rows)} entries)")
    # How each attempt was made and why one failed, in words: no mode or failure codes.
    table = page.text("//table[@data-testid='login-history']")
    raw = [word for word in ("master", "app_lock", "invalid_", "secondary") if word in table]
    expect(not raw, f"the login history shows no raw code ({raw}: {table!r})")
    for words in ("主密码", "应用锁密码", "失败（应用锁密码错误）"):
        expect(words in table, f"the login history says {words!r}")
    page.click("the clear button", "//div[@id='settings-login-history-body']" + button("清空登录历史"))
    page.click("the confirm button", dialog_button("清空"))
    page.status("the cleared status", "登录历史已清空")
    page.wait("the empty history", "//div[@id='settings-login-history-body']//p[normalize-space(.)='暂无登录历史。']")
    expect(True, "the login history is cleared from the settings view")


def telegram(page, bot_api):
    open_section(page, "telegram")
    form = "//form[@aria-label='Telegram 提醒']"
    switches = page.find_all(f"{form}//input[@type='checkbox']")
    expect(len(switches) == 1, "the Telegram form has the alert switch and no safe-mode switch")
    expect("始终开启" in page.text("//*[@data-testid='telegram-safe-mode']"), "safe mode shows as always on")
    page.click("the test button", button("测试安全消息"))
    page.status("the missing-fields refusal", "请先填写 Telegram Bot Token 和 Chat ID")
    expect(not bot_api.received, "nothing is sent without token and chat id")
    page.click("the alert switch", "//input[@data-testid='telegram-enabled']")
    page.fill("the bot token", "//input[@data-testid='telegram-token']", BOT_TOKEN)
    page.fill("the chat id", "//input[@data-testid='telegram-chat']", CHAT_ID)
    page.screenshot("settings-telegram.png")
    page.click("the test button", button("测试安全消息"))
    page.wait("the offer to save", "//div[@role='dialog']//h2[normalize-space(.)='Telegram 测试成功']", 30)
    expect(len(bot_api.received) == 1, "one request reached the Bot API stand-in")
    path, body = bot_api.received[0]
    message = json.loads(body)
    expect(path == f"/bot{BOT_TOKEN}/sendMessage", f"the test message went to sendMessage of the bot ({path})")
    expect(message.get("chat_id") == CHAT_ID and message.get("text") == SAMPLE,
           "the stand-in received the safe sample text for the chat")
    page.click("the save button of the offer", dialog_button("保存设置"))
    page.status("the saved status", "Telegram 设置已加密保存")
    stored = page.wd.ok("get_vault_data")["notification_settings"]
    expect(stored.get("telegram_enabled") is True and stored.get("telegram_chat_id") == CHAT_ID
           and stored.get("telegram_message_safe_mode") is True,
           "the alerts are stored switched on, with safe mode on")


def software_update(page, version_api):
    open_settings(page)
    page.wait("the running version in the update panel",
              "//*[@data-testid='settings-update-version' and normalize-space(.)='当前版本 0.1.89']")
    page.click("the update button", "//*[@data-testid='settings-update']" + button("检查更新"))
    page.status("the up-to-date status", "当前已是最新版本：0.1.89")
    expect(version_api.received == [("/api/version?platform=linux", "application/json")],
           f"one version request for the Linux build reached the stand-in ({version_api.received})")
    # A refusing server is named as such beside the button, not as a lost connection.
    version_api.status = 503
    page.click("the update button again", "//*[@data-testid='settings-update']" + button("检查更新"))
    page.wait("the refusal beside the button",
              "//*[@data-testid='settings-update-result' and contains(., '暂时不可用（状态码 503）')]")
    version_api.status = 200
    # A newer release whose minimum the running version is below: what the service says is shown.
    version_api.record = dict(VERSION_RECORD, latest_version="0.2.0", min_supported_version="0.1.95",
                              message="修复同步问题，请尽快更新")
    page.click("the update button for a newer release", "//*[@data-testid='settings-update']" + button("检查更新"))
    page.wait("the newer release beside the button",
              "//*[@data-testid='settings-update-result' and contains(., '发现新版本 0.2.0')]")
    page.wait("the version below the minimum flagged",
              "//*[@data-testid='settings-update-unsupported' and .='当前版本 0.1.89 低于最低支持版本 0.1.95，请尽快更新。']")
    page.wait("the service's message", "//*[@data-testid='settings-update-message' and .='修复同步问题，请尽快更新']")
    page.wait("the release notes offered", "//*[@data-testid='settings-update']" + button("查看更新说明"))
    version_api.record = VERSION_RECORD


def flow(page, bot_api, version_api):
    vault_path = os.path.join(os.environ["HOME"], "vaults", "e2e-settings.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    start = time.monotonic()
    steps = [
        ("create and unlock", lambda: (create_vault(page, vault_path), unlock(page, PASSWORD))),
        ("settings frame", lambda: settings_frame(page)),
        ("master password", lambda: change_master_password(page)),
        ("app lock", lambda: app_lock(page)),
        ("backup and restore", lambda: backup_and_restore(page, vault_path)),
        ("login history", lambda: login_history(page)),
        ("telegram", lambda: telegram(page, bot_api)),
        ("software update", lambda: software_update(page, version_api)),
    ]
    for name, step in steps:
        step()
        print(f"# {name} done at {time.monotonic() - start:.1f} s", flush=True)


def main():
    bot_api = BotApi()
    threading.Thread(target=bot_api.serve_forever, daemon=True).start()
    version_api = VersionApi()
    threading.Thread(target=version_api.serve_forever, daemon=True).start()
    # The application inherits these through the driver; testing builds read the Bot API base
    # and the version endpoints.
    os.environ["QUILLMAR_TELEGRAM_API_BASE_URL"] = bot_api.base_url
    os.environ["QUILLMAR_VERSION_ENDPOINT_PRIMARY"] = version_api.endpoint
    os.environ["QUILLMAR_VERSION_ENDPOINT_SECONDARY"] = ""
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    try:
        base.run_in_window("settings", Page, lambda page: flow(page, bot_api, version_api))
    finally:
        bot_api.shutdown()
        version_api.shutdown()
    print("e2e settings: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
