"""End-to-end test of folder sync between two devices: two application instances on one display,
each with its own home directory, D-Bus session, Secret Service and WebKitWebDriver, both pointed
at the same sync folder (QUILLMAR_CLOUD_DRIVE_DIR).

Device A creates a vault, adds a website record and switches folder sync on; device B finds the
vault in its discovery list, opens it and unlocks it (the vault brings its switch along, so sync
is on there too) and syncs once from its settings. The test then takes the folder away (both
devices are offline), A changes the record's user name and B its password.
With the folder back, both devices' periodic passes must bring both changes to both windows and
to the folder's copy, which is finally read on its own: imported into a fresh file and unlocked.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in
QUILLMAR_E2E_TMP:
    e2e_folder_sync.py <application> <output directory>
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, WebDriver, expect, wait_for  # noqa: E402
from e2e_ui_flow import Page, button  # noqa: E402

PASSWORD = "Correct-Horse-e2e-42!"
VAULT_NAME = "E2E 同步保险箱"
RECORD_TITLE = "E2E 同步网站"
FIRST_USER = "first@example.com"
FIRST_PASSWORD = "first-Secret-123"
USER_FROM_A = "changed-on-a@example.com"
USER_AFTER_SET_ASIDE = "after-set-aside@example.com"
PASSWORD_FROM_B = "changed-on-B-Secret-456"

TMP = os.environ["QUILLMAR_E2E_TMP"]
DRIVE = os.path.join(TMP, "drive")
DRIVE_AWAY = os.path.join(TMP, "drive-away")
VAULT_FOLDER = os.path.join(DRIVE, "Documents", "Quillmar", "Vaults")

# Each device's bus gets a fresh, unlocked Secret Service before its driver starts; see
# tests/keyring/run_in_keyring_session.sh for why the bus name is awaited.
SESSION = """
printf quillmar-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
gdbus wait --session --timeout 10 org.freedesktop.secrets &&
exec "$@"
"""


def pids_with_home(home):
    """Processes started for one device: they all carry its HOME (the application, its web
    processes, the keyring daemon, which leaves its session's process group)."""
    mark = f"HOME={home}".encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Device:
    def __init__(self, name, port=None):
        self.name = name
        root = os.path.join(TMP, name)
        self.home = os.path.join(root, "home")
        run = os.path.join(root, "run")
        for d in (root, self.home, run):
            os.mkdir(d, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=run,
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                   QUILLMAR_CLOUD_DRIVE_DIR=DRIVE)
        self.env = env
        self.log_path = os.path.join(root, "session.log")
        self.proc = None
        self.wd = WebDriver(port)
        self.page = Page(self.wd)

    @property
    def port(self):
        return self.wd.port

    def start(self):
        """Starts the device's session with its driver (on a port of its own each time) and the
        application."""
        def launch(port):
            with open(self.log_path, "ab") as log:
                return subprocess.Popen(
                    ["dbus-run-session", "--", "sh", "-c", SESSION, "sh", base.DRIVER, f"--port={port}"],
                    env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    start_new_session=True)

        self.proc = base.start_driver(f"device {self.name}'s driver", launch, self.wd, self.log_path)
        self.wd.start()
        wait_for(f"device {self.name}'s page and its bridge", lambda: self.wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
        expect(True, f"device {self.name} runs the application in its own session")

    def app_running(self):
        app = os.path.realpath(base.APP)
        running = []
        for pid in pids_with_home(self.home):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == app:
                    running.append(pid)
            except OSError:
                pass
        return running

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        """Ends the session, the driver, the bus and the application, whatever state they are in."""
        if self.wd.session:
            try:
                self.wd.request("DELETE", self.wd.s(""), timeout=10)
            except (Failure, OSError):
                pass  # the window may refuse to close (close-to-tray), the driver may be gone
        if self.proc is not None:
            for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
                try:
                    os.killpg(self.proc.pid, sig)
                except OSError:
                    pass
                try:
                    self.proc.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = pids_with_home(self.home)
            for pid in left:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 5
            while left and time.monotonic() < deadline:
                time.sleep(0.1)
                left = pids_with_home(self.home)
            if not left:
                break


# ----- page steps -----------------------------------------------------------------------

def status_shows(text):
    return f"//*[@role='status' and contains(.,'{text}')]"


def find_all(page, xpath):
    found = page.wd.request("POST", page.wd.s("/elements"), {"using": "xpath", "value": xpath})
    return [next(iter(element.values())) for element in found]


def unlock(page):
    page.type("the master password", "//input[@type='password']", PASSWORD, clear=True)
    page.click("the unlock button", "//button[@type='submit' and normalize-space(.)='解锁']")
    page.wait("the main frame", "//nav[@aria-label='保险箱导航']", 60)


def record_card(title=RECORD_TITLE):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


DETAIL = "//article[@aria-labelledby='detail-title']"


def detail_row(label):
    return f"{DETAIL}//div[contains(@class,'field-row')][dt[normalize-space(.)='{label}']]/dd"


def create_vault_with_record(page, vault_path):
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", VAULT_NAME)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    # The master password, and its confirmation where the form asks for one.
    fields = find_all(page, "//form//input[@type='password']")
    expect(fields, "A: the create form asks for the master password")
    for element in fields:
        page.wd.request("POST", page.wd.s(f"/element/{element}/value"), {"text": PASSWORD})
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.wait("the creation status", status_shows("保险箱已创建"))
    page.wait("the unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    expect(os.path.exists(vault_path), "A: the vault file exists where the user typed it")
    unlock(page)
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", "//form[@aria-label='新增记录']")
    page.type("the title", "//*[@data-field-key='title']", RECORD_TITLE)
    page.type("the address", "//*[@data-field-key='url']", "sync.example.com")
    page.type("the user name", "//*[@data-field-key='username']", FIRST_USER)
    page.type("the password", "//*[@data-field-key='password']", FIRST_PASSWORD)
    page.click("the save button", "//form[@aria-label='新增记录']//button[@type='submit']")
    page.wait("the record in the list", record_card())
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")
    expect(True, "A: the website record is saved and listed")


LAST_STATUS = "(//*[@role='status'])[last()]"
SWITCH = "//input[@data-testid='apple-sync-switch']"


def open_sync_settings(page):
    page.click("the settings button", "//nav[@aria-label='保险箱导航']//button[@aria-label='设置']")
    page.click("the folder-sync section", "//button[@data-testid='settings-section-apple-sync']")
    return page.wait("the folder-sync switch", SWITCH)


def switch_sync_on(dev):
    page = dev.page
    switch = open_sync_settings(page)
    expect(dev.wd.request("GET", dev.wd.s(f"/element/{switch}/selected")) is False,
           f"{dev.name}: folder sync starts switched off")
    # The section's line names the folder this computer uses, not the variable that sets it.
    desc = "//p[@id='settings-apple-sync-desc']"
    page.wait("the folder in the section's line", f"{desc}[contains(., {json.dumps(DRIVE)})]", 10)
    line = page.text(desc)
    expect(DRIVE in line and "QUILLMAR_CLOUD_DRIVE_DIR" not in line,
           f"{dev.name}: the folder-sync line names the folder in use ({line!r})")
    dev.wd.request("POST", dev.wd.s(f"/element/{switch}/click"), {})
    page.wait("the switch's outcome", status_shows("同步文件夹设备同步已开启"), 60)
    wait_for("the switch to show on", lambda: dev.wd.request(
        "GET", dev.wd.s(f"/element/{page.find(SWITCH)}/selected")), 10)
    expect(True, f"{dev.name}: folder sync is switched on in the settings")


def sync_already_on(dev):
    """A vault found in the folder carries its switch: it arrives with folder sync on. The
    settings show it, and "立即同步" runs a pass."""
    page = dev.page
    switch = open_sync_settings(page)
    expect(dev.wd.request("GET", dev.wd.s(f"/element/{switch}/selected")) is True,
           f"{dev.name}: the settings show folder sync on for the vault found in the folder")
    state = page.text("//*[@data-testid='apple-sync-state']")
    last = page.text("//*[@data-testid='apple-sync-last']")
    expect(not (state == "已同步" and last == "暂无"),
           f"{dev.name}: the state never says synced beside a sync that has not happened ({state!r}, {last!r})")
    page.click("the sync-now button", "//button[@data-testid='apple-sync-now']")
    done = page.wait("the sync-now outcome",
                     "//*[@role='status' and (contains(.,'同步文件夹设备同步完成，第')"
                     " or contains(.,'已合并跨设备修改并同步，第'))]", 60)
    expect(done, f"{dev.name}: 立即同步 answers ({page.text(LAST_STATUS)})")


def show_all_records(page):
    page.click("all records", "//nav[@aria-label='保险箱导航']//button[contains(normalize-space(.),'全部记录')]")
    page.click("the record card", record_card())
    page.wait("the record detail", f"//h2[@id='detail-title' and normalize-space(.)='{RECORD_TITLE}']")


def edit_record_field(dev, key, value):
    page = dev.page
    show_all_records(page)
    page.click("the edit button", f"{DETAIL}//button[normalize-space(.)='编辑']")
    form = "//form[@aria-label='编辑记录']"
    field = f"{form}//*[@data-field-key='{key}']"
    # Emptied and typed as a user does, and checked before saving: under load a cleared
    # field can come back with the old text in front of the new.
    page.erase(f"the field {key}", field)
    page.type(f"the field {key}", field, value)
    wait_for(f"the field {key} to hold the new text", lambda: page.value(field) == value, 10)
    page.click("the save button", f"{form}//button[@type='submit']")
    wait_for("the editor to close after saving", lambda: page.find(form) is None, 30)
    page.wait("the saved status", status_shows("记录已加密保存"))


def shown_values(dev):
    """The user name as the detail pane shows it, and the password after "显示" and its
    confirmation, as the window shows them."""
    page = dev.page
    show_all_records(page)
    user = page.text(detail_row("用户名"))
    shown = f"{detail_row('密码')}//*[contains(@class,'secret-value') and contains(@class,'shown')]"
    if page.find(shown) is None:
        page.click("the reveal button", f"{DETAIL}//button[@aria-label='显示密码']")
        page.click("the reveal confirmation", "//*[@role='dialog']//button[normalize-space(.)='显示']")
        page.wait("the revealed password", shown, 10)
    return user, page.text(shown)


# ----- core readings -----------------------------------------------------------------------

def record_fields(dev, record_id):
    fields = dev.wd.ok("get_record_for_edit", {"recordId": record_id})["fields"]
    return fields.get("username"), fields.get("password")


def bridge_call(dev, name, args):
    """Like WebDriver.invoke, with a rejection that is not a text (a TypeError of the bridge) as
    its text, so a failure says what the page got."""
    source = """
        const [name, args, done] = arguments;
        window.quillmar.invoke(name, args).then(
            (value) => done({resolved: true, value}),
            (error) => done({resolved: false, value: typeof error === 'string' ? error : String(error)}));"""
    answer = dev.wd.request("POST", dev.wd.s("/execute/async"), {"script": source, "args": [name, args]})
    return answer["resolved"], answer["value"]


def offline_error(dev):
    resolved, error = dev.wd.invoke("apple_sync_now", {"displayName": VAULT_NAME})
    return None if resolved else str(error)


def file_header(path):
    with open(path, "rb") as f:
        data = f.read()
    header = json.loads(data)
    return data, header


def describe_folder():
    """The sync folder's vault files and their generations, for a failure report."""
    found = []
    for root in (DRIVE, DRIVE_AWAY):
        folder = os.path.join(root, os.path.relpath(VAULT_FOLDER, DRIVE))
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            try:
                generation = file_header(os.path.join(folder, name))[1].get("generation")
            except (OSError, ValueError):
                generation = "?"
            found.append(f"{os.path.basename(root)}/{name} (generation {generation})")
    return ", ".join(found) or "no vault file"


# ----- the flow ------------------------------------------------------------------------------

def share_vault(a, b):
    """A creates a vault with a website record and switches folder sync on; B finds it in its
    discovery list, opens, unlocks and syncs it once. Answers A's vault path, the vault id, the
    record id and the folder's file."""
    # Phase 1: both devices up; A has a vault with a record, B sees only its entry screen.
    a_vault = os.path.join(a.home, "e2e-sync-vault.enc")
    create_vault_with_record(a.page, a_vault)
    b.page.wait("B's entry panel", "//*[contains(@class,'entry-panel')]", 60)
    expect(b.page.find("//*[contains(@class,'entry-card')]") is None, "B: the entry screen lists no vault")
    # Both discovery loops have run against the missing folder by now.
    expect(not os.path.exists(DRIVE), "no device created the missing sync folder")
    os.mkdir(DRIVE, 0o700)

    # 1. A switches folder sync on: the folder gets <vault id>.enc.
    data = a.wd.ok("get_vault_data")
    vault_id = data["vault_id"]
    record_id = next(r["id"] for r in data["records"] if r["title"] == RECORD_TITLE)
    switch_sync_on(a)
    folder_file = os.path.join(VAULT_FOLDER, f"{vault_id}.enc")
    expect(os.path.isfile(folder_file), f"the folder holds {vault_id}.enc")
    _, header = file_header(folder_file)
    expect(header.get("vault_id") == vault_id and header.get("display_name") == VAULT_NAME,
           f"the folder copy names the vault ({header.get('display_name')!r}, generation {header.get('generation')})")

    # The loops and "立即同步" ask for passes with apple_sync_now, a command the core answers
    # from a worker thread: its answer must reach the page.
    resolved, status = bridge_call(a, "apple_sync_now", {"displayName": VAULT_NAME})
    expect(resolved and isinstance(status, dict) and status.get("vault_id") == vault_id
           and status.get("available") is True,
           f"A: a pass asked through the bridge answers the folder's state ({status!r})")

    # 2. B finds the vault in its discovery list, opens it, unlocks it and switches sync on.
    open_button = (f"//*[@data-testid='icloud-vault-list']//button[@data-testid='icloud-vault-open'"
                   f" and @data-vault-id='{vault_id}']")
    b.page.wait("the vault in B's discovery list", open_button, 35)
    item = b.page.text(f"//*[@data-testid='icloud-vault-list']/li[.//button[@data-vault-id='{vault_id}']]")
    expect(VAULT_NAME in item, f"B: the discovery list shows the vault by name ({item!r})")
    b.page.click("the open button", open_button)
    b.page.wait("the import status", status_shows("首次发现，已创建本地保险箱入口"), 30)
    b.page.wait("B's unlock form", "//h1[normalize-space(.)='解锁保险箱']")
    unlock(b.page)
    b.page.wait("the record on B", record_card())
    expect(record_fields(b, record_id) == (FIRST_USER, FIRST_PASSWORD), "B: the imported vault holds A's record")
    sync_already_on(b)
    return a_vault, vault_id, record_id, folder_file


def flow(a, b):
    a_vault, vault_id, record_id, folder_file = share_vault(a, b)

    # 3. The folder goes away: both devices are offline and edit the same record.
    os.rename(DRIVE, DRIVE_AWAY)
    for dev in (a, b):
        state = dev.wd.ok("apple_sync_status")
        expect(state["available"] is False and state["enabled"] is True,
               f"{dev.name}: sync is on and the folder reported unavailable")
        # Retried: a pass of the page's own loop running at that moment answers for both.
        error = wait_for(f"{dev.name}'s pass to fail offline", lambda dev=dev: offline_error(dev), 10)
        expect(error.startswith("同步文件夹不可用"), f"{dev.name}: a pass while the folder is gone fails ({error!r})")
    edit_record_field(a, "username", USER_FROM_A)
    edit_record_field(b, "password", PASSWORD_FROM_B)
    expect(not os.path.exists(DRIVE), "no device re-created the folder while it was away")
    for dev in (a, b):
        state = dev.wd.ok("apple_sync_status")
        expect(state["status"] == "pending", f"{dev.name}: the offline edit waits to be published ({state['status']})")
    for dev, want in ((a, (USER_FROM_A, FIRST_PASSWORD)), (b, (FIRST_USER, PASSWORD_FROM_B))):
        got = record_fields(dev, record_id)
        expect(got == want, f"{dev.name}: only its own change before the folder returns ({got!r} != {want!r})")

    # 4. The folder comes back; the devices' own 10-second loops must carry both changes over.
    os.rename(DRIVE_AWAY, DRIVE)
    back = time.monotonic()
    both = (USER_FROM_A, PASSWORD_FROM_B)
    for dev in (a, b):
        wait_for(f"{dev.name} to hold both changes", lambda dev=dev: record_fields(dev, record_id) == both, 90)
        expect(True, f"{dev.name}: both changes arrived {time.monotonic() - back:.0f} s after the folder returned")
    for dev in (a, b):
        # A pass may reload the page between the steps; the reading is taken again then.
        shown = wait_for(f"{dev.name}'s window to show both changes",
                         lambda dev=dev: shown_values(dev) == both, 60)
        expect(shown, f"{dev.name}: the window shows A's user name and B's password")
        dev.page.screenshot(f"e2e-folder-sync-{dev.name.lower()}.png")

    # 4b. A version the folder's sync client left beside the vault that no pass can read (here 1 KB
    # of garbage): it is set aside with a message a window shows, and the passes go on publishing.
    versions = os.path.join(DRIVE, ".quillmar-versions", os.path.basename(folder_file))
    os.makedirs(versions, mode=0o700, exist_ok=True)
    with open(os.path.join(versions, "garbage-1.enc"), "wb") as out:
        out.write(os.urandom(1024))
    notice = "冲突版本无法合并"
    # Whichever device's pass comes first takes it; that device's window says so.
    told = wait_for("a window to say the conflict version was set aside",
                    lambda: next((dev for dev in (a, b) if find_all(dev.page, status_shows(notice))), None), 60)
    expect(told is not None, "a window says the unreadable conflict version was kept aside")
    kept = os.path.join(DRIVE, ".quillmar-set-aside", os.path.basename(folder_file))
    expect(os.path.isdir(kept) and os.listdir(kept), f"the version is kept in {kept}")
    edit_record_field(a, "username", USER_AFTER_SET_ASIDE)
    wait_for("B to receive A's edit after the version was set aside",
             lambda: record_fields(b, record_id)[0] == USER_AFTER_SET_ASIDE, 90)
    both = (USER_AFTER_SET_ASIDE, PASSWORD_FROM_B)

    # 5. The folder's copy on its own: with both devices locked no pass runs; the copy must hold
    # the newest generation and decrypt, with the master password, to a document with both
    # changes. It is imported on A into a fresh file (a plain byte copy) and unlocked there.
    for dev in (a, b):
        dev.page.click("the lock button", button("锁定保险箱"))
        dev.page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    # A pass that was already running finishes its write, and each locked page's 10-second
    # discovery loop runs at least once.
    time.sleep(12)
    for dev in (a, b):
        expect(dev.page.find(f"//*[@data-testid='icloud-vault-open' and @data-vault-id='{vault_id}']") is None
               and dev.page.find(
            f"//*[@data-testid='icloud-vault-delete' and @data-vault-id='{vault_id}']") is None,
               f"{dev.name}: the vault it opens from its own entry is not offered again with 打开 and 删除")
    folder_bytes, folder_header = file_header(folder_file)
    # B took the vault from the folder into a file named after the vault: found by its id.
    b_vault = next(os.path.join(d, f) for d, _, fs in os.walk(b.home) for f in fs
                   if d.endswith(os.path.join("Quillmar", "vaults")) and f.endswith(".enc")
                   and file_header(os.path.join(d, f))[1].get("vault_id") == vault_id)
    expect(not os.path.basename(b_vault).startswith("icloud-"),
           f"B: the vault taken from the folder is named after the vault ({os.path.basename(b_vault)})")
    generations = {name: file_header(path)[1]["generation"] for name, path in (("A", a_vault), ("B", b_vault))}
    expect(folder_header["generation"] >= max(generations.values()),
           f"the folder copy is the newest (generation {folder_header['generation']}, local {generations})")
    copy = os.path.join(a.home, "folder-copy.enc")
    answer = a.wd.ok("apple_sync_import_vault", {"vaultId": vault_id, "vaultPath": copy, "knownVaultPaths": []})
    expect(answer["action"] == "created" and answer["path"] == copy,
           f"A: the folder copy imported into a new file ({answer['action']})")
    with open(copy, "rb") as f:
        expect(f.read() == folder_bytes, "the imported file is the folder's bytes")
    a.wd.ok("unlock_vault", {"password": PASSWORD, "vaultPath": copy})
    expect(record_fields(a, record_id) == both, "the folder copy decrypts to the record with both changes")
    a.wd.ok("lock_vault")


def two_devices():
    """Devices A and B, not started yet."""
    return [Device("A"), Device("B")]


def report_devices(devices, test_name, reads):
    """What each window showed when a step failed: each (label, read(dev)) of `reads`, a
    screenshot "e2e-<test_name>-<device>-failure.png" and the session log."""
    for dev in devices:
        print(f"# {dev.name}: application running: {dev.app_running()}", flush=True)
        shot = f"e2e-{test_name}-{dev.name.lower()}-failure.png"
        for what, read in (*reads, ("screenshot", lambda d: d.page.screenshot(shot))):
            try:
                print(f"# {dev.name} {what}: {read(dev)}", flush=True)
            except (Failure, OSError) as error:
                print(f"# {dev.name} {what}: unavailable ({error})", flush=True)
        print(f"# {dev.name} session log:\n{dev.log_tail()}", flush=True)


def run_on_two_devices(page_type, flow, report, *extra):
    """Runs `flow(a, b, *extra)` on fresh devices whose pages are `page_type`; a failed check is
    reported with `report(devices, *extra)` first; both devices stop whatever happens."""
    devices = two_devices()
    for dev in devices:
        dev.page = page_type(dev.wd)
    try:
        flow(*devices, *extra)
    except Failure:
        report(devices, *extra)
        raise
    finally:
        for dev in devices:
            dev.stop()


def main():
    devices = two_devices()
    try:
        for dev in devices:
            dev.start()
        try:
            flow(*devices)
        except Failure:
            report_devices(devices, "folder-sync",
                           (("page status", lambda d: d.page.text(LAST_STATUS)),
                            ("sync state", lambda d: d.wd.invoke("apple_sync_status"))))
            print(f"# folder: {describe_folder()}", flush=True)
            raise
    finally:
        for dev in devices:
            dev.stop()
    print("e2e folder sync: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        sys.exit(1)
