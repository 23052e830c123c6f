"""End-to-end test, on two computers kept in step through the sync folder, of a draft resumed after
the other computer changed its record: device B edits the record's password and leaves the editor
(the edit stays as a draft); device A changes the user name and its pass carries the change to B.
B resumes the draft: the editor shows A's user name (the field B never touched) with B's password,
says so in the status, and saves both without a conflict question.

Run by run_e2e_two_devices.sh like e2e_folder_sync.py, whose devices and steps it reuses:
    e2e_draft_resume.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_folder_sync import (  # noqa: E402
    DETAIL, LAST_STATUS, PASSWORD_FROM_B, USER_FROM_A, edit_record_field, record_fields,
    report_devices, run_on_two_devices, share_vault, show_all_records, status_shows)
from e2e_ui_flow import Page  # noqa: E402

EDITOR = "//form[@aria-label='编辑记录']"
CONFLICT = "//div[@role='dialog' and .//h2[normalize-space(.)='记录已被同步修改']]"


def field(key):
    return f"{EDITOR}//*[@data-field-key='{key}']"


def leave_a_draft(b):
    page = b.page
    show_all_records(page)
    page.click("the edit button", f"{DETAIL}//button[normalize-space(.)='编辑']")
    page.erase("the password", field("password"))
    page.type("the password", field("password"), PASSWORD_FROM_B)
    wait_for("the password to hold the new text", lambda: page.value(field("password")) == PASSWORD_FROM_B, 10)
    page.wait("the draft saved", status_shows("未完成内容已加密保存"), 30)
    page.click("取消", f"{EDITOR}//button[normalize-space(.)='取消']")
    leave = "//*[@role='dialog']//button[normalize-space(.)='继续']"
    wait_for("the editor to close or ask first", lambda: page.find(leave) is not None or page.find(EDITOR) is None, 10)
    if page.find(leave) is not None:
        page.click("继续", leave)
    page.gone("the editor closed", EDITOR)
    expect(len(b.wd.ok("get_vault_data")["drafts"]) == 1, "B: the edit stays as a draft")


def resume_the_draft(b, record_id):
    page = b.page
    page.click("the drafts view", "//button[contains(normalize-space(.),'未完成记录') and .//*[contains(@class,'count')]]")
    page.click("继续编辑", "//section[@aria-label='未完成记录']//button[normalize-space(.)='继续编辑']")
    page.wait("the resumed editor", field("username"))
    shown = (page.value(field("username")), page.value(field("password")))
    expect(shown == (USER_FROM_A, PASSWORD_FROM_B),
           f"B: the resumed editor shows A's user name and B's own password ({shown!r})")
    page.wait("the status naming the refreshed field", status_shows("你未改动的「用户名」已换成另一台设备同步后的内容"), 10)
    expect(True, "B: the status says which untouched field took the other computer's value")
    page.screenshot("e2e-draft-resume-b.png")
    page.click("the save button", f"{EDITOR}//button[@type='submit']")
    page.wait("the saved status", status_shows("记录已加密保存"), 30)
    expect(page.find(CONFLICT) is None, "B: the save asks nothing")
    got = record_fields(b, record_id)
    expect(got == (USER_FROM_A, PASSWORD_FROM_B), f"B: the record holds both changes ({got!r})")


def flow(a, b):
    for dev in (a, b):
        dev.start()
    _, _, record_id, _ = share_vault(a, b)
    leave_a_draft(b)
    edit_record_field(a, "username", USER_FROM_A)
    wait_for("B's pass to bring A's user name", lambda: record_fields(b, record_id)[0] == USER_FROM_A, 90)
    expect(True, "B: A's change arrived through the folder")
    resume_the_draft(b, record_id)


def report(devices):
    report_devices(devices, "draft-resume", (("page status", lambda d: d.page.text(LAST_STATUS)),))


def main():
    run_on_two_devices(Page, flow, report)
    print("e2e draft resume: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
