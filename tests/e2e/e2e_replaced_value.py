"""End-to-end test of a value replaced by a concurrent edit on another computer: two application
instances on one display, each with its own home directory, D-Bus session, Secret Service and
WebKitWebDriver, both pointed at one hosted sync stand-in program with automatic sync on.

A and B share a vault as in e2e_two_device_sync.py. While the service is unreachable A changes the
record's password and locks; B changes the same password a little later. When the service is back,
B's loop uploads its value; A unlocks, and A's loop merges: B's later value wins the field on both
computers, and A's window says that a value it had saved was replaced. The user opens the list,
which names the record and the field but never shows the secret, and clicks "取回": A's value
becomes a new edit that A's loop uploads and B's loop takes in. B is told nothing.

Then the other order: A's next change reaches the service first while B, locked, holds a later
change of the same password; B unlocks and its loop merges, B's value wins, and A, which takes
B's merge as a plain download, is told all the same; it dismisses the entry with "忽略".

Last, a removal: A changes the record's user name and locks while B, a little later and without
having seen that change, deletes the record into the bin. B's loop uploads; A unlocks and merges:
the record is in the bin on both computers, and A's window says that B moved the record A had
changed into the bin. "取回" restores it from the bin with A's user name, and B takes it in.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in QUILLMAR_E2E_TMP:
    e2e_replaced_value.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN, the build's default sync token in
QUILLMAR_E2E_SYNC_TOKEN.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402,F401  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_folder_sync import (  # noqa: E402
    DETAIL, FIRST_USER, PASSWORD_FROM_B, RECORD_TITLE, edit_record_field, record_fields,
    show_all_records, status_shows)
from e2e_settings import button, unlock  # noqa: E402
from e2e_two_device_sync import (  # noqa: E402
    in_step, run_with_service, share_vault, switch_off_and_on_b, sync_once)
from e2e_ui_flow import PASSWORD  # noqa: E402

PASSWORD_FROM_A = "changed-on-A-Secret-789"
SECOND_FROM_A = "second-on-A-Secret-321"
SECOND_FROM_B = "second-on-B-Secret-654"
USER_FROM_A = "alice-from-A"
NOTICE = "//div[contains(@class,'replaced-values-notice')]"
DIALOG = "//div[@role='dialog' and .//h2[normalize-space(.)='被其他电脑替换的值']]"


def flow(a, b, service):
    # 1. A creates the vault and its record, gets its tokens, binds and syncs automatically.
    vault_paths, record_id = share_vault(a, b, service)

    # 2. B gets A's file by copy and syncs automatically too.
    switch_off_and_on_b(b, service)
    for dev in (a, b):
        sync_once(dev)
    wait_for("both devices in step with the service", lambda: in_step((a, b), service, vault_paths), 90)

    # 3. Offline: A changes the password and locks; B changes it a little later.
    service.offline(True)
    edit_record_field(a, "password", PASSWORD_FROM_A)
    a.page.click("the lock button", button("锁定保险箱"))
    a.page.wait("A's unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    time.sleep(1.5)
    edit_record_field(b, "password", PASSWORD_FROM_B)

    # 4. Online: B's loop uploads its value before A is open again.
    before = service.current_hash()
    service.offline(False)
    wait_for("B's change on the service", lambda: service.current_hash() not in (None, before)
             and in_step((b,), service, vault_paths), 90)

    # 5. A unlocks; its loop merges, B's later value wins, and A is told.
    unlock(a.page, PASSWORD)
    a.page.wait("the notice of a replaced value", NOTICE, 90)
    expect("1 个值" in a.page.text(NOTICE), f"A: the notice counts one value ({a.page.text(NOTICE)!r})")
    got = record_fields(a, record_id)
    expect(got == (FIRST_USER, PASSWORD_FROM_B), f"A: the later change won the field ({got!r})")
    a.page.screenshot("e2e-replaced-value-notice.png")

    # 6. The list names the record, the field and the other computer, never the secret.
    a.page.click("the show button", f"{NOTICE}{button('查看')}")
    a.page.wait("the list of replaced values", DIALOG, 30)
    listed = a.page.text(DIALOG)
    expect(f"「{RECORD_TITLE}」的密码" in listed and "另一台电脑" in listed,
           f"A: the list names the record, the field and the other computer ({listed!r})")
    expect(PASSWORD_FROM_A not in listed, "A: the list never shows the replaced secret")
    a.page.screenshot("e2e-replaced-value-list.png")

    # 7. 取回: A's value is a new edit, which reaches B.
    a.page.click("the take-back button", f"{DIALOG}{button('取回')}")
    a.page.status("the taken-back status", "已取回")
    wait_for("the notice to go", lambda: a.page.find(NOTICE) is None, 30)
    got = record_fields(a, record_id)
    expect(got == (FIRST_USER, PASSWORD_FROM_A), f"A: the value is back ({got!r})")
    wait_for("B to hold A's value", lambda: record_fields(b, record_id) == (FIRST_USER, PASSWORD_FROM_A), 120)
    wait_for("both devices in step with the service again", lambda: in_step((a, b), service, vault_paths), 90)
    expect(b.page.find(NOTICE) is None, "B: its own value never lost to a concurrent edit: nothing told")
    expect(a.wd.ok("list_replaced_values") == [], "A: nothing left listed after taking it back")
    expect(b.wd.ok("list_replaced_values") == [], "B: nothing listed")

    # 8. The other order: A's change reaches the service first and B's later one is merged on B;
    #    A takes B's merge as a download and is told all the same. This time A dismisses it.
    service.offline(True)
    edit_record_field(a, "password", SECOND_FROM_A)
    time.sleep(1.5)
    edit_record_field(b, "password", SECOND_FROM_B)
    b.page.click("the lock button", button("锁定保险箱"))
    b.page.wait("B's unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    before = service.current_hash()
    service.offline(False)
    wait_for("A's change on the service", lambda: service.current_hash() not in (None, before)
             and in_step((a,), service, vault_paths), 90)
    unlock(b.page, PASSWORD)
    a.page.wait("the notice of a value B's merge replaced", NOTICE, 120)
    expect(record_fields(a, record_id) == (FIRST_USER, SECOND_FROM_B), "A: B's later change won the field")
    expect(b.page.find(NOTICE) is None, "B: its own value won: nothing told")
    a.page.click("the show button", f"{NOTICE}{button('查看')}")
    a.page.click("the dismiss button", f"{DIALOG}{button('忽略')}")
    wait_for("the notice to go after dismissing", lambda: a.page.find(NOTICE) is None, 30)
    expect(a.wd.ok("list_replaced_values") == [], "A: nothing listed after dismissing")
    wait_for("both devices in step with the service at last", lambda: in_step((a, b), service, vault_paths), 90)
    for dev in (a, b):
        got = record_fields(dev, record_id)
        expect(got == (FIRST_USER, SECOND_FROM_B), f"{dev.name}: dismissing keeps the later value ({got!r})")

    # 9. A removal: A changes the user name and locks; B, not having seen it, deletes the record.
    service.offline(True)
    edit_record_field(a, "username", USER_FROM_A)
    a.page.click("the lock button", button("锁定保险箱"))
    a.page.wait("A's unlock form after locking", "//h1[normalize-space(.)='解锁保险箱']")
    time.sleep(1.5)
    show_all_records(b.page)
    b.page.click("delete the record on B", f"{DETAIL}//button[normalize-space(.)='删除记录']")
    b.page.click("confirm the deletion", "//*[@role='dialog']//button[normalize-space(.)='删除']")
    b.page.wait("B's deletion status", status_shows("记录已删除"))
    before = service.current_hash()
    service.offline(False)
    wait_for("B's deletion on the service", lambda: service.current_hash() not in (None, before)
             and in_step((b,), service, vault_paths), 90)

    # 10. A unlocks and merges: the record went into the bin with A's change, and A is told so.
    unlock(a.page, PASSWORD)
    a.page.wait("the notice of a record moved into the bin", NOTICE, 90)
    a.page.click("the show button", f"{NOTICE}{button('查看')}")
    a.page.wait("the list of replaced values", DIALOG, 30)
    listed = a.page.text(DIALOG)
    expect(f"「{RECORD_TITLE}」" in listed and "移入回收站" in listed,
           f"A: the list says the record it changed went into the bin ({listed!r})")
    a.page.screenshot("e2e-replaced-value-bin.png")

    # 11. 取回 restores it from the bin with A's user name, and B takes it in.
    a.page.click("the take-back button", f"{DIALOG}{button('取回')}")
    a.page.status("the restored status", "已从回收站恢复")
    wait_for("the notice to go after restoring", lambda: a.page.find(NOTICE) is None, 30)
    got = record_fields(a, record_id)
    expect(got == (USER_FROM_A, SECOND_FROM_B), f"A: the record is back with A's change ({got!r})")
    wait_for("B to hold the restored record",
             lambda: record_fields(b, record_id) == (USER_FROM_A, SECOND_FROM_B), 120)
    expect(b.page.find(NOTICE) is None, "B: its deletion was undone by a later change: nothing told")
    expect(a.wd.ok("list_replaced_values") == [], "A: nothing left listed after restoring")


def main():
    run_with_service(flow)
    print("e2e replaced value: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
