"""End-to-end test, in the real window as a user works, of what a record keeps when its category or
template changes, of a note marked sensitive, and of the template editor:

- a server record moved to the category 公司资料 (whose default template is 自定义模板) and back
  moves and nothing else: it keeps its template, the 连接服务器 action, its fields in their order,
  no empty field comes back on the next edit and no internal key reaches the record;
- a server record with a password and a pasted SSH private key switched to 自定义模板 (which lacks
  both): before the save the editor names the fields the new template lacks, both stay masked;
  after the save the record still holds both values, masked in the detail pane and in what the
  page is given, revealable;
- a free-text note (是否敏感内容 on by default) shows its content masked and a search for it finds
  nothing, in the page and in the core;
- the template editor: a refusal shows beside its control; 工号, 部门, 座位号 added, 工号 removed and
  安全问题答案 added give four different keys; Ctrl+S saves; 复制为自定义模板 takes a field added
  but not yet saved into the copy.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_record_template_change.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_password_health import ELEMENT_KEY, Page, create_and_unlock  # noqa: E402
from e2e_ui_flow import (  # noqa: E402
    CONTROL, DETAIL, SERVER_TITLE, SIDEBAR, add_server_record, button, private_key, status_shows)

MARKER = "__quillmar_secret_field_present__:"
SERVER_PASSWORD = "srv-Secret-456"
EDITOR = "//form[@aria-label='编辑记录']"
NEW_EDITOR = "//form[@aria-label='新增记录']"
EXTRA_GROUP = f"{DETAIL}//section[contains(@class,'extra-fields')]"
NOTE_TITLE = "E2E 门禁备忘"
NOTE_TEXT = "vault door code 4729-e2e"
TEMPLATES = "//section[@aria-label='模板编辑']"


def record_named(page, title):
    return next(r for r in page.wd.ok("get_vault_data")["records"] if r["title"] == title)


def server_moves_to_company(page, key):
    add_server_record(page, key)
    page.click("the save button", f"{NEW_EDITOR}//button[@type='submit']")
    page.wait("the server detail", f"//h2[@id='detail-title' and normalize-space(.)='{SERVER_TITLE}']")
    page.wait("the saved status", status_shows("记录已加密保存"))

    page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
    page.wait("the editor", EDITOR)
    page.choose("the template 自定义模板", f"{EDITOR}//label[contains(.,'模板')]/select",
                "normalize-space(.)='自定义模板'")
    notice = "//p[contains(@class,'left-template')]"
    page.wait("the notice of fields the new template lacks", notice)
    said = page.text(notice)
    expect("「密码」" in said and "「SSH 私钥」" in said and "「IP / 域名」" in said,
           f"before the save the editor names the fields the new template lacks ({said!r})")
    kinds = page.js("""
        const f = (k) => document.querySelector(`form[aria-label='编辑记录'] [data-field-key='${k}']`);
        return [f('password').type, f('ssh_private_key').className, f('host').type];""")
    expect(kinds == ["password", "masked", "text"],
           f"in the editor both secrets stay masked beyond the template ({kinds})")
    page.screenshot("record-template-change-notice.png")
    page.click("the save button", f"{EDITOR}//button[@type='submit']")
    page.wait("the saved status", status_shows("记录已加密保存"))
    page.gone("the editor closed", EDITOR)

    record = record_named(page, SERVER_TITLE)
    stored = page.wd.ok("get_record_for_edit", {"recordId": record["id"]})["fields"]
    expect(stored.get("password") == SERVER_PASSWORD and stored.get("ssh_private_key") == key
           and stored.get("host"), "the saved record still holds the password, the key and the host")
    shown = record["fields"]
    expect(shown.get("password") == "" and shown.get(MARKER + "password") == "1"
           and shown.get("ssh_private_key") == "" and shown.get(MARKER + "ssh_private_key") == "1",
           "the page is given both secrets masked")
    page.wait("the group of fields beyond the template", f"{EXTRA_GROUP}//h3[normalize-space(.)='其他字段']")
    for label in ("密码", "SSH 私钥"):
        expect(page.find(f"{EXTRA_GROUP}//button[@aria-label='显示{label}']") is not None,
               f"the detail pane shows {label} masked with a reveal button")
    text = page.text(DETAIL)
    expect(SERVER_PASSWORD not in text and "PRIVATE KEY" not in text, "no secret is in clear in the detail pane")
    page.click("reveal the key", f"{EXTRA_GROUP}//button[@aria-label='显示SSH 私钥']")
    page.click("the reveal confirmation", "//*[@role='dialog']//button[normalize-space(.)='显示']")
    page.wait("the revealed key", f"{EXTRA_GROUP}//*[contains(@class,'secret-value') and contains(@class,'shown')]")
    revealed = page.js("return document.querySelector('.extra-fields .secret-value.shown').textContent")
    expect(revealed == key, "the key is revealed byte for byte")
    page.screenshot("record-template-change-detail.png")


MOVED_TITLE = "E2E 迁移类目服务器"
CATEGORY_SELECT = f"{EDITOR}//label[contains(.,'类目')]/select"


def editor_keys(page, form):
    return page.js(f"""return [...document.querySelectorAll("form[aria-label='{form}'] .editor-fields [data-field-key]")]
        .map((e) => e.dataset.fieldKey);""")


def empty_date_field_is_empty(page):
    """An empty date field draws nothing (WebKitGTK draws an empty native date input as today's
    date in grey); a date typed from the keyboard is kept as the core reads it."""
    box = f"{NEW_EDITOR}//input[@data-field-key='expire_at']"
    page.js("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT_KEY: page.wait("the date field", box)})
    drawn = page.js("""const e = document.querySelector("form[aria-label='新增记录'] input[data-field-key='expire_at']");
        const shown = [...e.closest('.date-input').querySelectorAll('input')]
            .filter((i) => getComputedStyle(i).opacity !== '0' && i.offsetWidth > 0);
        const picker = e.closest('.date-input').querySelector("input[type='date']");
        return [e.type, e.value, e.placeholder, shown.map((i) => i.type), typeof picker.showPicker];""")
    expect(drawn == ["text", "", "年-月-日", ["text"], "function"],
           f"the empty date field is an empty text box, no drawn date input beside it ({drawn})")
    expect(page.find(f"{NEW_EDITOR}//button[@aria-label='选择到期时间']") is not None,
           "the date field has its calendar button, whose picker this WebKit opens (showPicker)")
    page.screenshot("record-empty-date-field.png")
    page.type("the expiry date", box, "2026/3/4")
    page.click("the notes", f"{NEW_EDITOR}//*[@data-field-key='notes']")
    wait_for("the typed date in the form's shape",
             lambda: page.js("return arguments[0].value", {ELEMENT_KEY: page.find(box)}) == "2026-03-04", 10)
    expect(True, "a date typed as 2026/3/4 becomes 2026-03-04 when the field is left")


def category_change_moves_only(page):
    page.click("the 服务器 category", f"{SIDEBAR}//button[contains(normalize-space(.),'服务器')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the server editor", f"{NEW_EDITOR}//*[@data-field-key='host']")
    page.type("the server name", f"{NEW_EDITOR}//*[@data-field-key='title']", MOVED_TITLE)
    page.type("the host", f"{NEW_EDITOR}//*[@data-field-key='host']", "10.9.8.7")
    page.type("the user", f"{NEW_EDITOR}//*[@data-field-key='username']", "deploy")
    page.type("the password", f"{NEW_EDITOR}//*[@data-field-key='password']", "mv-Secret-789")
    empty_date_field_is_empty(page)
    page.click("the save button", f"{NEW_EDITOR}//button[@type='submit']")
    page.wait("the moved server's detail", f"//h2[@id='detail-title' and normalize-space(.)='{MOVED_TITLE}']")
    page.wait("the saved status", status_shows("记录已加密保存"))
    vault = page.wd.ok("get_vault_data")
    server = next(t for t in vault["templates"] if t["type"] == "server" and t["is_system"])
    order = [f["key"] for f in sorted(server["fields"], key=lambda f: f["sort_order"])]
    start = record_named(page, MOVED_TITLE)
    stored_before = page.wd.ok("get_record_for_edit", {"recordId": start["id"]})["fields"]

    for name in ("公司资料", "服务器"):
        page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
        page.wait("the editor", EDITOR)
        expect(editor_keys(page, "编辑记录") == order,
               f"before moving to {name} the editor shows the server fields in their order")
        page.choose(f"the category {name}", CATEGORY_SELECT, f"normalize-space(.)='{name}'")
        template_shown = page.js("""return [...document.querySelectorAll("form[aria-label='编辑记录'] .editor-grid label")]
            .find((l) => l.textContent.trim().startsWith('模板')).querySelector('select').value;""")
        expect(template_shown == server["id"], f"moving to {name} keeps the server template in the editor")
        expect(page.find("//p[contains(@class,'left-template')]") is None,
               "no field is said to leave the template")
        expect(editor_keys(page, "编辑记录") == order, "the fields keep their order")
        page.click("the save button", f"{EDITOR}//button[@type='submit']")
        page.wait("the saved status", status_shows("记录已加密保存"))
        page.gone("the editor closed", EDITOR)

        moved = record_named(page, MOVED_TITLE)
        category = next(c for c in page.wd.ok("get_vault_data")["categories"] if c["name"] == name)
        expect(moved["category_id"] == category["id"] and moved["template_id"] == server["id"],
               f"the record is in {name} with its server template")
        stored = page.wd.ok("get_record_for_edit", {"recordId": moved["id"]})["fields"]
        expect(stored == stored_before,
               f"in {name} the record holds exactly the fields it held, no internal key ({sorted(stored)})")
        page.wait("the 连接服务器 action", f"{DETAIL}//button[contains(normalize-space(.),'连接服务器')]")
        expect(page.find(EXTRA_GROUP) is None, "the detail pane shows no group of other fields")
        page.click("编辑", f"{DETAIL}//button[contains(@class,'edit-record')]")
        page.wait("the editor", EDITOR)
        expect(page.find(f"{EDITOR}//fieldset[contains(@class,'extra-fields')]") is None,
               "the next edit shows no empty field under a raw key")
        page.click("取消", f"{EDITOR}//button[normalize-space(.)='取消']")
        page.gone("the editor closed", EDITOR)
    page.screenshot("record-category-change.png")


def sensitive_note(page):
    # A new record moved to 其他 before anything is typed takes its free-text template, sensitive.
    page.click("the 网站 category", f"{SIDEBAR}//button[contains(normalize-space(.),'网站')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the new editor", NEW_EDITOR)
    page.choose("the category 其他", f"{NEW_EDITOR}//label[contains(.,'类目')]/select", "normalize-space(.)='其他'")
    page.wait("the note's content box", f"{NEW_EDITOR}//textarea[@data-field-key='content']")
    state = page.js("""const f = document.querySelector("form[aria-label='新增记录']");
        return [f.querySelector("[data-field-key='content']").className,
                f.querySelector("input[type='checkbox'][data-field-key='sensitive_content']")?.checked ?? null];""")
    expect(state == ["masked", True], f"a new record moved to 其他 starts sensitive, its content masked ({state})")
    page.click("取消", f"{NEW_EDITOR}//button[normalize-space(.)='取消']")
    leave = "//*[@role='dialog']//button[normalize-space(.)='继续']"
    wait_for("the editor to close or ask first",
             lambda: page.find(leave) is not None or page.find(NEW_EDITOR) is None, 10)
    if page.find(leave) is not None:
        page.click("继续", leave)
    page.gone("the new editor closed", NEW_EDITOR)

    page.click("the 其他 category", f"{SIDEBAR}//button[contains(normalize-space(.),'其他')]")
    page.click("the new-record button", button("新增记录"))
    box = f"{NEW_EDITOR}//textarea[@data-field-key='content']"
    page.wait("the note editor", box)
    expect("masked" in page.js("return document.querySelector(\"[data-field-key='content']\").className"),
           "a new note starts sensitive and its content box is masked")
    page.type("the title", f"{NEW_EDITOR}//*[@data-field-key='title']", NOTE_TITLE)
    page.type("the content", box, NOTE_TEXT)
    page.click("the save button", f"{NEW_EDITOR}//button[@type='submit']")
    page.wait("the note detail", f"//h2[@id='detail-title' and normalize-space(.)='{NOTE_TITLE}']")
    page.wait("the content masked", f"{DETAIL}//button[@aria-label='显示内容']")
    expect(NOTE_TEXT not in page.text(DETAIL), "the note's content is not in clear")
    record = record_named(page, NOTE_TITLE)
    expect(record["fields"].get("content") == "", "the page is given the content masked")
    expect(page.wd.ok("search_records", {"keyword": "4729"}) == [], "the core's search does not find it")
    page.click("all records", f"{SIDEBAR}//button[contains(normalize-space(.),'全部记录')]")
    page.type("a search for the content", "//input[@aria-label='搜索记录']", "4729")
    page.wait("the no-match text", "//*[contains(@class,'empty-list')]/strong[normalize-space(.)='没有匹配的记录']")
    expect(True, "the page's search does not find the note by its content")


def field_label(i):
    return f"{TEMPLATES}//input[@aria-label='字段 {i} 名称']"


def add_field(page, index, label):
    page.click("添加字段", f"{TEMPLATES}//button[normalize-space(.)='添加字段']")
    page.retype(f"the name of field {index}", field_label(index), label)


def template_editor(page):
    page.click("模板管理", f"{SIDEBAR}//button[contains(normalize-space(.),'模板管理')]")
    page.click("新增模板", button("新增模板"))
    page.wait("the new template's editor", f"{TEMPLATES}//h2[normalize-space(.)='新增模板']")
    add_field(page, 2, "工号")
    page.click("保存", f"{TEMPLATES}//button[@id='template-save']")
    page.wait("the refusal beside the name",
              f"{TEMPLATES}//*[@id='template-name-error' and normalize-space(.)='模板名称不能为空']")
    wait_for("focus on the name", lambda: page.js("return document.activeElement.id") == "template-name", 5)
    expect(True, "a blank name is refused beside the name field, which takes the focus")
    page.type("the name", f"{TEMPLATES}//input[@id='template-name']", "E2E 员工")
    page.gone("the refusal cleared by the edit", f"{TEMPLATES}//*[@id='template-name-error']")
    page.retype("the colour", f"{TEMPLATES}//input[@id='template-color']", "red")
    page.keys(CONTROL, "s")
    page.wait("the colour refusal beside the colour",
              f"{TEMPLATES}//*[@id='template-color-error' and normalize-space(.)='模板颜色必须使用 #RRGGBB 格式']")
    page.retype("the colour", f"{TEMPLATES}//input[@id='template-color']", "#3366AA")

    add_field(page, 3, "部门")
    add_field(page, 4, "座位号")
    page.click("remove 工号", f"{TEMPLATES}//button[@aria-label='移除字段 工号']")
    page.gone("工号 removed", f"{TEMPLATES}//button[@aria-label='移除字段 工号']")
    add_field(page, 4, "安全问题答案")
    page.click("mark it sensitive", f"{TEMPLATES}//input[@aria-label='字段 4 敏感']")
    page.click("the last field's name", field_label(4))
    page.keys(CONTROL, "s")
    page.wait("the saved status", status_shows("模板已保存"))
    template = next(t for t in page.wd.ok("get_vault_data")["templates"] if t["name"] == "E2E 员工")
    keys = {f["label"]: f["key"] for f in template["fields"]}
    expect(list(keys) == ["标题", "部门", "座位号", "安全问题答案"] and len(set(keys.values())) == 4,
           f"Ctrl+S saved four fields under four keys ({keys})")
    expect(keys["安全问题答案"] != keys["座位号"], "the answer does not take the seat's key")

    page.click("the built-in website template",
               "//section[@aria-label='模板列表']//button[.//*[contains(@class,'record-title') and "
               "starts-with(normalize-space(.),'网站登录')]]")
    page.wait("its editor", f"{TEMPLATES}//h2[normalize-space(.)='网站登录']")
    count = page.js("return document.querySelectorAll(\"section[aria-label='模板编辑'] li.template-field\").length")
    add_field(page, count + 1, "安全邮箱")
    page.click("复制为自定义模板", f"{TEMPLATES}//button[normalize-space(.)='复制为自定义模板']")
    page.wait("the copied status", status_shows("未保存的字段修改已带到副本"))
    templates = page.wd.ok("get_vault_data")["templates"]
    copy = next(t for t in templates if t["name"] == "网站登录 副本")
    system = next(t for t in templates if t["name"] == "网站登录")
    expect("安全邮箱" in [f["label"] for f in copy["fields"]], "the copy keeps the field added before copying")
    expect("安全邮箱" not in [f["label"] for f in system["fields"]], "the built-in template itself is unchanged")
    page.screenshot("template-editor-after-copy.png")


def flow(page):
    create_and_unlock(page, os.path.join(os.environ["HOME"], "e2e-template-change-vault.enc"))
    category_change_moves_only(page)
    server_moves_to_company(page, private_key())
    sensitive_note(page)
    template_editor(page)


def main():
    base.run_in_window("record-template-change", Page, flow)
    print("e2e record template change: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
