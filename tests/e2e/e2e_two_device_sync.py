"""End-to-end test of automatic hosted sync between two devices: two application instances on one
display, each with its own home directory, D-Bus session, Secret Service and WebKitWebDriver, both
pointed at one hosted sync stand-in program and holding device tokens through the testing build's
device-sync file.

Device A creates a vault with a website record, binds hosted sync in the settings (which turns
automatic sync on; the first exchange uploads the vault). Device B gets A's vault file by copy, as
a user carries it, unlocks it, and switches automatic sync off and on again in its settings; both
run "手动立即同步" once. Then B switches automatic sync off for good: its on-change hosted backup
stays on, so only its 60-second backup retry talks to the service. A changes the record's user
name, which A's 15-second loop uploads. Then the stand-in refuses connections and B changes the
password, which B never had a look at A's change for. When the stand-in listens again, B's retry
must merge A's newer copy before uploading, and A's loop must take the merge: both windows and the
stand-in's current copy end with both changes; the current copy is finally unlocked on its own on
A.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_two_device_sync.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token
(which the stand-in must expect) in QUILLMAR_E2E_SYNC_TOKEN.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402,F401  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_folder_sync import (  # noqa: E402
    FIRST_PASSWORD, FIRST_USER, PASSWORD_FROM_B, RECORD_TITLE, SESSION, USER_FROM_A,
    edit_record_field, record_fields, report_devices, run_on_two_devices, shown_values)
from e2e_server_vault_list import StandIn  # noqa: E402
from e2e_settings import Page, button, create_vault, open_section, open_settings, unlock  # noqa: E402
from e2e_ui_flow import PASSWORD, STATUS, save_website_login  # noqa: E402

ACCOUNT = "two-device-e2e"  # the vault file's name, which the binding takes as the account

SECTION = "//div[@id='settings-cloud-sync-body']"
STATUS_PANEL = "//dl[@data-testid='cloud-sync-status']"
SWITCH = "//input[@data-testid='cloud-sync-automatic-switch']"
# The switch is greyed out while the page runs something (a sync it started, say): a user waits.
SWITCH_READY = "//input[@data-testid='cloud-sync-automatic-switch' and not(@disabled)]"


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Service:
    """The stand-in and what the tests ask of it."""

    def __init__(self):
        self.stand_in = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
        self.vault_id = ""

    def current(self):
        state = self.stand_in.control(f"/vault?account_id={ACCOUNT}&vault_id={self.vault_id}")
        return state["current"]

    def current_bytes(self):
        current = self.current()
        return None if current is None else base64.b64decode(current["ciphertext_base64"])

    def current_hash(self):
        current = self.current()
        return None if current is None else current["sha256_hash"].lower()

    def offline(self, offline):
        self.stand_in.control("/network", {"offline": offline})

    def journal(self):
        return [(r["method"], r["target"]) for r in self.stand_in.control("/journal")]


def show_entry(page, vault_path):
    """The entry list with the vault, put into the page's storage, and no lock on focus loss: the
    two windows take the focus from each other all the time."""
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    entry = {"path": vault_path, "name": "E2E 云端同步保险箱", "updated_at": "2026-12-17T00:00:00.000Z"}
    base.restart_page(page.wd, "localStorage.setItem('corvantel_vault_profiles', arguments[0]);"
                      "localStorage.setItem('quillmar_last_selected_vault_path', arguments[1]);"
                      "localStorage.setItem('quillmar_focus_lock_delay_seconds', '0');",
                      json.dumps([entry]), vault_path)


def enrol_device(dev, stand_in, account, vault_id, device_id):
    """The testing build's enrolment: this device's tokens for the vault, read at start, and a
    device key in its own home and keyring (the page's device listing needs one, or it ends the
    session as a revoked device's); answers the key's device id and public key."""
    tokens = stand_in.control("/device-tokens", {"account_id": account, "vault_id": vault_id,
                                                 "device_id": device_id})
    path = os.path.join(dev.home, "device-sync.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({"device_id": device_id, **tokens}, f)
    dev.env["QUILLMAR_TEST_DEVICE_SYNC_FILE"] = path
    seed = os.environ["QUILLMAR_E2E_REMOTE_VAULT_SEED"]
    seeded = subprocess.run(["dbus-run-session", "--", "sh", "-c", SESSION, "sh", seed, "--credential", vault_id],
                            env=dev.env, check=True, capture_output=True, timeout=60, text=True)
    key_device, public_key = seeded.stdout.split()[-2:]
    return key_device, public_key


def give_device_tokens(dev, service, device_id):
    enrol_device(dev, service.stand_in, ACCOUNT, service.vault_id, device_id)


def switch_checked(dev):
    page = dev.page
    return dev.wd.request("GET", dev.wd.s(f"/element/{page.wait('the automatic switch', SWITCH)}/selected"))


def switched_off(dev):
    """The switch shows off and the core holds it off. The page's message for it may already have
    given way to the next one (a run of the loop or the retry), so it is not waited for."""
    wait_for(f"{dev.name}'s switch to show off", lambda: switch_checked(dev) is False, 30)
    wait_for(f"{dev.name}: automatic sync off in the vault",
             lambda: not dev.wd.ok("get_vault_data")["server_sync"]["automatic"], 30)


def open_cloud_sync(dev):
    """The hosted-sync section, opened unless it is open already (its title toggles it)."""
    if dev.page.find(SECTION) is None:
        if dev.page.find("//*[contains(@class,'settings-view')]") is None:
            open_settings(dev.page)
        open_section(dev.page, "cloud-sync")
    dev.page.wait("the automatic switch", SWITCH)


def status_value(page, label):
    return page.text(f"{STATUS_PANEL}//div[dt[normalize-space(.)='{label}']]/dd")


def bind_on_a(a, service):
    """A binds the generated authenticator with its current code; the page then turns automatic sync
    on with the same code, and the first exchange uploads the vault."""
    page = a.page
    open_cloud_sync(a)
    expect(switch_checked(a) is False, "A: automatic sync starts off")
    page.click("the generate button", f"{SECTION}{button('生成云同步验证器')}")
    page.wait("the QR code", f"{SECTION}//img[@class='totp-qr']")
    key = page.text(f"{SECTION}//*[@data-testid='cloud-sync-totp-key']")
    secret = base64.b64encode(base64.b32decode(key + "=" * (-len(key) % 8))).decode()
    service.totp_secret = secret
    code = service.stand_in.control("/totp-code", {"totp_secret_base64": secret})["code"]
    page.fill("the code", f"{SECTION}//input[@data-cloud-totp-input]", code)
    page.click("the bind button", f"{SECTION}{button('绑定云同步')}")
    page.status("the bound status", "Google 验证器已绑定")
    wait_for("A's switch to show automatic sync on", lambda: switch_checked(a), 30)
    sync = a.wd.ok("get_vault_data")["server_sync"]
    expect(sync["automatic"] and sync["totp_bound"] and sync["account_id"] == ACCOUNT,
           f"A: bound and automatic after the binding ({sync['status']})")
    expect(wait_for("the first upload", service.current_bytes, 30) is not None,
           "A: the first exchange put the vault on the service")


def switch_off_and_on_b(b, service):
    """B's copy carries the binding and the switch; B turns automatic sync off and on again."""
    page = b.page
    open_cloud_sync(b)
    expect(status_value(page, "验证器") == "已绑定", "B: the copied vault carries the binding")
    expect(switch_checked(b) is True, "B: the copied vault arrives with automatic sync on")
    page.click("the automatic switch, ready", SWITCH_READY)
    switched_off(b)
    expect(b.wd.ok("get_vault_data")["server_sync"]["status"] == "disabled", "B: automatic sync is off")
    page.click("the automatic switch, ready", SWITCH_READY)
    wait_for("B's switch to show on", lambda: switch_checked(b), 60)
    # A copy that never exchanged with the service shares no recorded state with it: the first
    # exchange merges by the two sides' stamps, with nothing to ask.
    wait_for("B's first exchange", lambda: b.wd.ok("get_vault_data")["server_sync"]["status"] == "synced", 60)
    expect(page.find(f"{SECTION}//*[@data-testid='cloud-sync-conflict']") is None,
           "B: the first exchange asked nothing")
    expect(True, "B: switched on; the first exchange answered")


def switch_off_b(b):
    """B switches automatic sync off; its hosted backup on every change stays on."""
    page = b.page
    open_cloud_sync(b)
    page.click("the automatic switch, ready", SWITCH_READY)
    switched_off(b)
    remote = b.wd.ok("get_vault_data")["backup_settings"]["remote"]
    expect(remote["enabled"] and remote["automatic"] and remote["trigger"] == "on_change",
           "B: automatic sync off, the on-change hosted backup still on")


def sync_once(dev):
    page = dev.page
    open_cloud_sync(dev)
    page.click("the manual sync button", f"{SECTION}{button('手动立即同步')}")
    page.wait("the manual run's message",
              "//*[@role='status' and (contains(.,'Quillmar 云端') or contains(.,'同步'))]", 60)
    expect(True, f"{dev.name}: 手动立即同步 answers")


def manual_run_fails_offline(dev):
    """A manual run while offline shows the failure; a run of the loop at that moment makes the
    click answer "coalesced", so it is clicked again then."""
    page = dev.page
    open_cloud_sync(dev)
    failed = "//*[@role='status' and contains(.,'Quillmar 云端跨平台同步暂时不可用：')]"
    for _ in range(3):
        page.click("the manual sync button", f"{SECTION}{button('手动立即同步')}")
        try:
            page.wait("the offline failure", failed, 20)
            break
        except Failure:
            pass
    expect(page.find(failed) is not None, f"{dev.name}: a manual run offline fails")


def in_step(devices, service, vault_paths):
    """Every device's file is the service's current copy."""
    current = service.current_hash()
    return current is not None and all(sha256_file(vault_paths[dev.name]) == current for dev in devices)


def share_vault(a, b, service):
    """A creates the vault and its record, gets its tokens, binds and syncs automatically; B gets
    A's file by copy and unlocks it. Returns each device's vault file by name and the record's id."""
    a_vault = os.path.join(a.home, f"{ACCOUNT}.enc")
    b_vault = os.path.join(b.home, "carried", f"{ACCOUNT}.enc")

    # A creates the vault and its record; the device's tokens need the vault's id.
    a.start()
    create_vault(a.page, a_vault)
    unlock(a.page, PASSWORD)
    save_website_login(a.page, RECORD_TITLE, "sync.example.com", FIRST_USER, FIRST_PASSWORD)
    data = a.wd.ok("get_vault_data")
    service.vault_id = data["vault_id"]
    record_id = next(r["id"] for r in data["records"] if r["title"] == RECORD_TITLE)
    a.stop()
    give_device_tokens(a, service, "e2e-device-a")
    give_device_tokens(b, service, "e2e-device-b")

    # A starts again with its tokens, binds and syncs automatically.
    a.start()
    show_entry(a.page, a_vault)
    unlock(a.page, PASSWORD)
    bind_on_a(a, service)

    # B gets A's file by copy and unlocks it.
    os.makedirs(os.path.dirname(b_vault), mode=0o700)
    shutil.copyfile(a_vault, b_vault)
    b.start()
    show_entry(b.page, b_vault)
    unlock(b.page, PASSWORD)
    return {"A": a_vault, "B": b_vault}, record_id


def flow(a, b, service):
    # 1-2. A creates, binds and syncs the vault; B carries it.
    vault_paths, record_id = share_vault(a, b, service)

    # 3. B holds A's record and switches automatic sync off and on.
    expect(record_fields(b, record_id) == (FIRST_USER, FIRST_PASSWORD), "B: the copy holds A's record")
    switch_off_and_on_b(b, service)

    # Both sync once by hand, then wait until both files are the service's copy.
    for dev in (a, b):
        sync_once(dev)
    wait_for("both devices in step with the service", lambda: in_step((a, b), service, vault_paths), 90)
    expect(True, "both devices hold the service's current copy")

    # 4. B leaves only its backup retry; A changes the user name, which A's loop uploads.
    switch_off_b(b)
    before = service.current_hash()
    edit_record_field(a, "username", USER_FROM_A)
    wait_for("A's change on the service", lambda: service.current_hash() not in (None, before)
             and in_step((a,), service, vault_paths), 90)
    expect(True, "A: its loop uploaded the new user name")

    # 5. Offline: B changes the password on its copy, which lacks A's change.
    service.offline(True)
    edit_record_field(b, "password", PASSWORD_FROM_B)
    manual_run_fails_offline(a)
    wait_for("B's change to wait for a retry", lambda: b.wd.ok("get_vault_data")[
        "backup_settings"]["remote"]["pending"], 45)
    got = record_fields(b, record_id)
    expect(got == (FIRST_USER, PASSWORD_FROM_B), f"B: only its own change while offline ({got!r})")

    # 6. Online again: B's retry merges before it uploads, A's loop takes the merge.
    service.offline(False)
    back = time.monotonic()
    both = (USER_FROM_A, PASSWORD_FROM_B)
    for dev in (b, a):
        wait_for(f"{dev.name} to hold both changes", lambda dev=dev: record_fields(dev, record_id) == both, 180)
        expect(True, f"{dev.name}: both changes arrived {time.monotonic() - back:.0f} s after the network returned")
    wait_for("both devices in step with the service again", lambda: in_step((a, b), service, vault_paths), 90)
    for dev in (a, b):
        shown = wait_for(f"{dev.name}'s window to show both changes", lambda dev=dev: shown_values(dev) == both, 60)
        expect(shown, f"{dev.name}: the window shows A's user name and B's password")
        dev.page.screenshot(f"e2e-two-device-sync-{dev.name.lower()}.png")
    open_cloud_sync(b)
    expect(switch_checked(b) is False, "B: automatic sync stayed off; the retry did the work")

    # 7. The service's current copy on its own: written to a new file on A and unlocked there.
    for dev in (a, b):
        dev.page.click("the lock button", button("锁定保险箱"))
        dev.page.wait("the unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    copy = os.path.join(a.home, "service-copy.enc")
    with open(os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(service.current_bytes())
    a.wd.ok("unlock_vault", {"password": PASSWORD, "vaultPath": copy})
    expect(record_fields(a, record_id) == both, "the service's current copy decrypts to the record with both changes")
    a.wd.ok("lock_vault")


def hosted_sync_state(dev):
    resolved, data = dev.wd.invoke("get_vault_data")
    return data.get("server_sync") if resolved and isinstance(data, dict) else data


def report(devices, service):
    report_devices(devices, "two-device-sync",
                   (("page status", lambda d: d.page.text(STATUS)),
                    ("hosted sync", hosted_sync_state)))
    try:
        print(f"# journal: {service.journal()}", flush=True)
    except OSError as error:
        print(f"# journal: unavailable ({error})", flush=True)


def run_with_service(flow):
    """Runs `flow` on two devices against the sync stand-in, reported as this test reports."""
    service = Service()
    try:
        service.stand_in.control("/sync-token", {"sync_token": os.environ["QUILLMAR_E2E_SYNC_TOKEN"]})
        # The devices inherit these; testing builds read them.
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{service.stand_in.port}/api"
        # The devices' listings of trusted devices reach no service: nobody listens there.
        os.environ["QUILLMAR_REMOTE_UNLOCK_ENDPOINT"] = "http://127.0.0.1:9/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        run_on_two_devices(Page, flow, report, service)
    finally:
        service.stand_in.stop()


def main():
    run_with_service(flow)
    print("e2e two-device sync: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
