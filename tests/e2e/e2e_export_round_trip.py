"""End-to-end test of the vault's own plaintext export imported into a new vault, in the real window,
driven as a user does.

Create a vault and add, with the editor, a website login, an SSH key filed under 服务器 (its private
key pasted, its passphrase secret by its template alone) and an API key filed under 公司资料 (its
key secret by its template alone). Export every record with "导出明文 CSV" (the save panel answered
by the test), lock, create a second vault and import the file there through the import section as
通用 CSV (the open panel answered by the test). Each record comes back with its template, its
category, every field and the same secret fields masked; the detail pane masks the SSH key's
secrets and shows nothing beyond its template but the import's provenance, and a search for any of
the secrets lists nothing. A screenshot of the imported SSH key goes to the output folder.

Run by run_e2e.sh like e2e_desktop.py (whose WebDriver client it reuses):
    e2e_export_round_trip.py <application> <output directory>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import (  # noqa: E402
    ELEMENT_KEY, FRAME, PASSWORD, Page, button, open_section, open_settings, unlock)
from e2e_ui_flow import CONTROL  # noqa: E402

HOME = os.environ["HOME"]
OPEN_ANSWER = os.path.join(HOME, "open-panel-answer")
SAVE_ANSWER = os.path.join(HOME, "save-panel-answer")
EXPORT_CSV = os.path.join(HOME, "exports", "Quillmar-export.csv")
SOURCE_VAULT = ("E2E 导出源", os.path.join(HOME, "vaults", "e2e-export-source.enc"))
TARGET_VAULT = ("E2E 导入目标", os.path.join(HOME, "vaults", "e2e-import-target.enc"))

PRIVATE_KEY = ("-----BEGIN OPENSSH PRIVATE KEY-----\n"
               "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
               "QyNTUxOQAAACBroundTripE2eKeyMaterialOnlyForThisTest0000000000000000AAA\n"
               "-----END OPENSSH PRIVATE KEY-----")
# Title, category, template, the fields typed (key, value) and the field pasted, if any.
RECORDS = [
    ("Round Mail", "网站", "网站登录",
     [("url", "https://mail.example.com/login"), ("username", "alice@example.com"),
      ("password", "Mail-Secret-rt-1"), ("recovery_codes", "rc-7f3a-91b2"), ("notes", "邮箱备注")], None),
    ("Deploy Key", "服务器", "SSH Key",
     [("username", "deploy"), ("public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoundTrip deploy@ci"),
      ("passphrase", "Key-Phrase-rt-2"), ("host", "10.20.30.40"), ("notes", "CI 部署")],
     ("private_key", PRIVATE_KEY)),
    ("Billing API", "公司资料", "API Key",
     [("provider", "Billing Inc"), ("api_key", "ak-live-rt-3"), ("api_secret", "Api-Secret-rt-4"),
      ("permissions", "read,write")], None),
]
# Values a search must never find, the private key's own line among them.
SECRETS = ["Mail-Secret-rt-1", "rc-7f3a-91b2", "Key-Phrase-rt-2", "RoundTripE2eKeyMaterial", "ak-live-rt-3",
           "Api-Secret-rt-4"]
PROVENANCE = ("import_source", "import_source_id", "import_file_hash")
PROVENANCE_LABELS = ("导入来源", "来源编号", "导入文件摘要")
MARKER = "__quillmar_secret_field_present__:"

SECTION = "//div[@id='settings-import-export-body']"
PLAN = f"{SECTION}//*[@data-testid='import-plan']"
RESULT = f"{SECTION}//*[@data-testid='import-result']"
EXPORT_FORM = f"{SECTION}//form[@data-testid='plaintext-export']"
NEW_RECORD = "//form[@aria-label='新增记录']"
DETAIL = "//article[contains(@class,'detail') and .//h2[@id='detail-title']]"
SEARCH = "//input[@aria-label='搜索记录']"
NO_MATCH = "//*[contains(@class,'empty-list')]/strong[normalize-space(.)='没有匹配的记录']"


def card(title):
    return f"//ul[contains(@class,'record-cards')]//*[contains(@class,'record-title') and contains(.,'{title}')]"


def answer(file, path):
    with open(file, "w", encoding="utf-8") as f:
        f.write(path + "\n")


def enabled(page, xpath):
    return not page.js("return arguments[0].disabled", {ELEMENT_KEY: page.wait("a control", xpath)})


def create_vault(page, name, vault_path):
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.click("the create tab", "//button[@role='tab' and normalize-space(.)='创建新保险箱']")
    page.wait("the create form", "//h1[normalize-space(.)='创建本地保险箱']")
    page.type("the vault name", "//label[contains(.,'保险箱名称')]/input", name, clear=True)
    page.type("the save location", "//input[@aria-label='保存位置']", vault_path, clear=True)
    for element in page.find_all("//input[@type='password']"):
        page.wd.request("POST", page.wd.s(f"/element/{element}/clear"), {})
        page.wd.request("POST", page.wd.s(f"/element/{element}/value"), {"text": PASSWORD})
    page.click("the create button", "//button[@type='submit' and normalize-space(.)='创建']")
    page.status("the creation status", "保险箱已创建")
    unlock(page, PASSWORD)


def add_record(page, title, category, template, typed, pasted):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the new-record button", button("新增记录"))
    page.wait("the editor", NEW_RECORD)
    page.choose(f"the category {category}", f"{NEW_RECORD}//label[contains(.,'类目')]/select",
                f"normalize-space(.)='{category}'")
    page.choose(f"the template {template}", f"{NEW_RECORD}//label[contains(.,'模板')]/select",
                f"normalize-space(.)='{template}'")
    page.type("the title", f"{NEW_RECORD}//*[@data-field-key='title']", title)
    for key, value in typed:
        page.type(f"the field {key}", f"{NEW_RECORD}//*[@data-field-key='{key}']", value)
    if pasted:
        key, value = pasted
        page.js("return window.quillmar.clipboard.writeText(arguments[0])", value)
        page.click(f"the box {key}", f"{NEW_RECORD}//*[@data-field-key='{key}']")
        page.keys(CONTROL, "v")
        wait_for(f"the pasted {key}", lambda: page.js(
            f"return document.querySelector('form[aria-label=新增记录] [data-field-key={key}]').value") == value, 5)
    page.click("the save button", f"{NEW_RECORD}//button[@type='submit']")
    page.status("the save status", "记录已加密保存")
    page.wait(f"{title} in the list", card(title))


def snapshot(page):
    """Per title: template and category by name, every field as stored, and the fields the page
    receives masked."""
    data = page.wd.ok("get_vault_data")
    templates = {t["id"]: t["name"] for t in data["templates"]}
    categories = {c["id"]: c["name"] for c in data["categories"]}
    shown = {}
    for record in data["records"]:
        stored = page.wd.ok("get_record_for_edit", {"recordId": record["id"]})["fields"]
        masked = sorted(k[len(MARKER):] for k in record["fields"] if k.startswith(MARKER))
        shown[record["title"]] = {
            "template": templates.get(record["template_id"]),
            "category": categories.get(record["category_id"]),
            # An empty field is no field: the export leaves it out.
            "fields": {k: v for k, v in stored.items() if k not in PROVENANCE and v != ""},
            "masked": masked,
        }
    return shown


def export(page):
    os.makedirs(os.path.dirname(EXPORT_CSV), mode=0o700, exist_ok=True)
    open_settings(page)
    open_section(page, "import-export")
    page.click("the export confirmation", f"{EXPORT_FORM}//input[@data-testid='export-confirm']")
    page.fill("the master password again", f"{EXPORT_FORM}//input[@data-testid='export-password']", PASSWORD)
    run = f"{EXPORT_FORM}//button[@data-testid='export-run']"
    wait_for("the export button enabled", lambda: enabled(page, run), 10)
    answer(SAVE_ANSWER, EXPORT_CSV)
    page.click("导出明文 CSV", run)
    page.wait("the export's success text",
              f"{EXPORT_FORM}//*[@data-testid='export-done' and .='已导出 {len(RECORDS)} 条记录到 {EXPORT_CSV}。"
              "该文件包含明文敏感数据，请在使用后安全删除。']", 60)
    expect(os.path.isfile(EXPORT_CSV), "the export file was written")


def import_file(page):
    answer(OPEN_ANSWER, EXPORT_CSV)
    open_settings(page)
    open_section(page, "import-export")
    page.choose("the source 通用 CSV", f"{SECTION}//select[@data-testid='import-source']", "@value='generic_csv'")
    page.click("the acknowledgement", f"{SECTION}//input[@data-testid='import-acknowledge']")
    page.click("选择文件并预览", f"{SECTION}//button[@data-testid='import-choose-file']")
    page.wait("the preview", f"{SECTION}//*[@data-testid='import-preview']", 30)
    page.status("the preview status", f"导入预览已生成：{len(RECORDS)} 条记录，{len(RECORDS)} 条可导入")
    page.click("试导入", f"{PLAN}//button[@data-testid='import-dry-run']")
    page.status("the dry-run status", "试导入完成：数据检查通过，可以确认导入。")
    execute = f"{PLAN}//button[@data-testid='import-execute']"
    wait_for("the import button enabled", lambda: enabled(page, execute), 10)
    page.click("确认导入", execute)
    page.wait("the import result", RESULT, 60)
    page.status("the import status", f"导入完成：成功 {len(RECORDS)} 条")


def compare(before, after):
    expect(sorted(after) == sorted(before), f"the new vault holds the same records ({sorted(after)})")
    for title, was in before.items():
        now = after[title]
        for aspect in ("template", "category", "masked"):
            expect(now[aspect] == was[aspect],
                   f"{title}: the same {aspect} ({now[aspect]!r}, exported {was[aspect]!r})")
        missing = sorted(k for k in was["fields"] if now["fields"].get(k) != was["fields"][k])
        extra = sorted(k for k in now["fields"] if k not in was["fields"])
        expect(not missing and not extra,
               f"{title}: every field comes back under its own key, nothing added (differ {missing}, added {extra})")


def detail_masks_the_key(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.click("the imported SSH key", card("Deploy Key"))
    page.wait("the detail pane", f"{DETAIL}//h2[normalize-space(.)='Deploy Key']")
    for label in ("私钥", "密钥密码"):
        page.wait(f"{label} masked with its reveal button", f"{DETAIL}//button[@aria-label='显示{label}']")
    extra = page.js("return [...document.querySelectorAll('section.extra-fields dt')].map(e => e.textContent)")
    # The provenance is kept but never shown among the record's fields; where it came from is said apart.
    expect(extra == [], f"beyond its template's fields the imported key shows nothing ({extra})")
    page.wait("where the key came from, apart from its fields",
              f"{DETAIL}//*[@data-testid='record-provenance' and starts-with(normalize-space(.),'{PROVENANCE_LABELS[0]}：')]")
    expect(PRIVATE_KEY.splitlines()[1] not in page.text(DETAIL), "the detail pane does not show the private key")
    page.screenshot("ui-export-round-trip-ssh-key.png")


def search_finds_no_secret(page):
    page.click("all records", f"{FRAME}//button[contains(.,'全部记录')]")
    page.type("a search for a title", SEARCH, "Deploy")
    page.wait("the key found by its title", card("Deploy Key"))
    for secret in SECRETS:
        page.retype(f"a search for {secret}", SEARCH, secret)
        page.wait(f"no record listed for {secret}", NO_MATCH)
    expect(True, f"a search for any of the {len(SECRETS)} secrets lists no record")
    page.erase("the search", SEARCH)


def flow(page):
    create_vault(page, *SOURCE_VAULT)
    for record in RECORDS:
        add_record(page, *record)
    before = snapshot(page)
    expect(before["Deploy Key"]["masked"] == ["passphrase", "private_key"] and
           before["Billing API"]["masked"] == ["api_key", "api_secret"],
           f"the source vault masks the secrets of its templates ({before['Deploy Key']['masked']}, "
           f"{before['Billing API']['masked']})")
    export(page)
    # The lock loads the page anew: the create tab is clicked in the new page, not the old.
    page.js("window.__beforeLock = true")
    page.click("the lock button", button("锁定保险箱"))
    wait_for("the page loaded anew after the lock", lambda: page.js("return window.__beforeLock !== true"), 30)
    create_vault(page, *TARGET_VAULT)
    expect(page.wd.ok("get_vault_data")["records"] == [], "the new vault starts empty")
    import_file(page)
    compare(before, snapshot(page))
    detail_masks_the_key(page)
    search_finds_no_secret(page)


def main():
    # The application inherits these through the driver; under automation a testing build answers
    # its open and save panels from those files.
    os.environ["QUILLMAR_TEST_OPEN_PANEL"] = OPEN_ANSWER
    os.environ["QUILLMAR_TEST_SAVE_PANEL"] = SAVE_ANSWER
    base.run_in_window("export-round-trip", Page, flow)
    print("e2e export round trip: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
