"""End-to-end test of a vault two computers share through the sync folder, as a user meets it:
two application instances on one display, each with its own home, D-Bus session and Secret
Service.

1. A creates a vault with a website record and switches folder sync on; B finds the vault in its
   discovery list, opens and unlocks it. Without a click, B's folder-sync panel agrees with its
   switch: on, "已同步", with the time of its first pass.
2. A opens "Quillmar 云端跨平台同步": before anything is started, the automatic-sync switch and the
   binding both say that folder sync excludes hosted sync.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_hosted_sync_folder.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, expect, wait_for  # noqa: E402
from e2e_device_authorization import prepare_page  # noqa: E402
from e2e_folder_sync import (  # noqa: E402
    LAST_STATUS, SWITCH, create_vault_with_record, open_sync_settings, record_card, report_devices,
    run_on_two_devices, switch_sync_on, unlock)
from e2e_settings import Page, open_section, open_settings  # noqa: E402

FOLDER_ON = "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步"


def selected(dev, xpath):
    return dev.wd.request("GET", dev.wd.s(f"/element/{dev.page.find(xpath)}/selected"))


def share(a, b):
    """A's vault reaches B through the folder; B's panel agrees with its switch by itself."""
    a_vault = os.path.join(a.home, "bound-vault.enc")
    create_vault_with_record(a.page, a_vault)
    os.makedirs(os.path.join(os.environ["QUILLMAR_E2E_TMP"], "drive"), 0o700, exist_ok=True)
    vault_id = a.wd.ok("get_vault_data")["vault_id"]
    switch_sync_on(a)
    open_button = (f"//*[@data-testid='icloud-vault-list']//button[@data-testid='icloud-vault-open'"
                   f" and @data-vault-id='{vault_id}']")
    b.page.wait("the vault in B's discovery list", open_button, 40)
    b.page.click("the open button", open_button)
    b.page.wait("B's unlock form", "//h1[normalize-space(.)='解锁保险箱']", 30)
    unlock(b.page)
    b.page.wait("the record on B", record_card())

    open_sync_settings(b.page)
    expect(selected(b, SWITCH) is True, "B: the vault found in the folder arrives with folder sync on")

    def agrees():
        state = b.page.text("//*[@data-testid='apple-sync-state']")
        last = b.page.text("//*[@data-testid='apple-sync-last']")
        return state == "已同步" and last != "暂无"

    try:
        wait_for("B's folder-sync state to show its first pass", agrees, 30)
    except Failure as failure:
        state = b.page.text("//*[@data-testid='apple-sync-state']")
        core = b.wd.invoke("get_vault_data")
        held = core[1].get("apple_sync") if core[0] and isinstance(core[1], dict) else core
        raise Failure(f"B: switch on but the state reads {state!r} with no sync, nothing clicked"
                      f" (the core holds {held!r})") from failure
    expect(True, "B: switch and state agree after opening the vault found in the folder")
    return vault_id


def exclusion_said(a):
    open_settings(a.page)
    open_section(a.page, "cloud-sync")
    for what, testid in (("the binding", "cloud-sync-excludes-folder"),
                         ("the automatic-sync switch", "cloud-sync-automatic-excluded")):
        hint = a.page.text(f"//*[@data-testid='{testid}']")
        expect(hint.replace(" ", "") == FOLDER_ON.replace(" ", ""),
               f"A: before anything starts, {what} says folder sync excludes it ({hint!r})")


def flow(a, b):
    for dev in (a, b):
        dev.start()
        prepare_page(dev.page)
    share(a, b)
    exclusion_said(a)
    a.page.screenshot("e2e-hosted-sync-folder-a.png")
    b.page.screenshot("e2e-hosted-sync-folder-b.png")


def report(devices):
    report_devices(devices, "hosted-sync-folder", (("page status", lambda d: d.page.text(LAST_STATUS)),))


def main():
    os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
    run_on_two_devices(Page, flow, report)
    print("e2e folder-shared vault and hosted sync: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
