"""End-to-end test of the settings view's browser integration in the real window, driven as a user
does: the section shows both browsers unregistered; an invalid Edge id and two empty ids are
refused; registering writes the Chrome and Edge native-messaging manifests for the host program
beside the application and "registration.json"; a preference change is stored whole; a manifest
deleted by hand shows as unregistered within the status refresh; removing takes everything away.

Run by run_e2e.sh like e2e_settings.py (whose page driver it reuses):
    e2e_browser_integration.py <application> <output directory>
with QUILLMAR_E2E_EXTENSION_ID (the build's own extension id) and QUILLMAR_E2E_BROWSER_HOST (the
host program the build made) in the environment.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_settings import PASSWORD, Page, create_vault, open_section, open_settings, unlock  # noqa: E402

OWN_ID = os.environ.get("QUILLMAR_E2E_EXTENSION_ID", "")
HOST = os.environ.get("QUILLMAR_E2E_BROWSER_HOST", "")
EDGE_ID = "abcdefghijklmnopponmlkjihgfedcba"
MANIFEST_NAME = "com.quillmar.browser.json"

BODY = "//div[@id='settings-browser-integration-body']"
CHROME_STATE = "//*[@data-testid='browser-chrome-state']"
EDGE_STATE = "//*[@data-testid='browser-edge-state']"
CHROME_ID = "//input[@data-testid='browser-chrome-id']"
EDGE_ID_INPUT = "//input[@data-testid='browser-edge-id']"
REGISTER = "//button[@data-testid='browser-register']"
REMOVE = "//button[@data-testid='browser-remove']"
MATCH_MODE = "//select[@data-testid='browser-match-mode']"
ALLOW_SAVE = "//input[@data-testid='browser-allow-save']"


def home_path(*parts):
    return os.path.join(os.environ["HOME"], *parts)


CHROME_MANIFEST = home_path(".config", "google-chrome", "NativeMessagingHosts", MANIFEST_NAME)
EDGE_MANIFEST = home_path(".config", "microsoft-edge", "NativeMessagingHosts", MANIFEST_NAME)
REGISTRATION = home_path(".local", "share", "Quillmar", "browser-integration", "registration.json")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def stored_preferences():
    """The preferences in registration.json, or none while it cannot be read."""
    try:
        return read_json(REGISTRATION).get("preferences") or {}
    except (OSError, ValueError):
        return {}


def shows(page, what, xpath, text, seconds=30):
    """Waits until the element reads `text` (the status refresh may take one period)."""
    wait_for(f"{what} to read {text!r}", lambda: page.text(xpath).strip() == text, seconds)


def registration_state(page, chrome, edge, seconds=30):
    shows(page, "the Chrome state", CHROME_STATE, chrome, seconds)
    shows(page, "the Edge state", EDGE_STATE, edge, seconds)


def first_look(page):
    open_settings(page)
    open_section(page, "browser-integration")
    registration_state(page, "未注册", "未注册")
    expect(True, "both browsers show as not registered before any registration")
    expect(page.value(CHROME_ID) == OWN_ID, "the Chrome id is prefilled with the product's own extension")
    expect(page.value(EDGE_ID_INPUT) == "", "the Edge id starts empty")
    body = page.text(BODY)
    expect("桥接程序缺失" not in body, "the host program is found beside the application")
    expect("暂无" in page.text("//*[@data-testid='browser-last-connection']"), "no connection yet")
    expect("首次连接需要完成 3 步" in body and "暂无安全事件" in body, "the three steps and no events are shown")
    page.screenshot("browser-integration-unregistered.png")


def refusals(page):
    page.fill("the Edge id", EDGE_ID_INPUT, "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP")
    page.click("the register button", REGISTER)
    page.status("the Edge id refusal", "Edge 扩展 ID 必须是 32 位 a-p 字符")
    expect(True, "an Edge id outside a-p is refused with the Edge message")
    expect(not os.path.exists(CHROME_MANIFEST) and not os.path.exists(REGISTRATION),
           "a refused id writes neither a manifest nor the settings file")

    folder_before = os.path.isdir(os.path.dirname(REGISTRATION))
    page.erase("the Chrome id", CHROME_ID)
    page.erase("the Edge id", EDGE_ID_INPUT)
    page.click("the register button", REGISTER)
    page.status("the empty-ids refusal", "至少填写一个扩展 ID")
    expect(os.path.isdir(os.path.dirname(REGISTRATION)) == folder_before and not os.path.exists(REGISTRATION),
           "two empty ids are refused before anything is created")


def register(page):
    # Blanks around the ids are trimmed before they reach the core.
    page.fill("the Chrome id", CHROME_ID, f" {OWN_ID} ")
    page.fill("the Edge id", EDGE_ID_INPUT, f"{EDGE_ID}  ")
    page.click("the register button", REGISTER)
    page.status("the registered status", "浏览器集成已注册，请重新打开扩展")
    registration_state(page, "已注册", "已注册")
    expect(True, "registering shows both browsers registered")
    expect(page.value(CHROME_ID) == OWN_ID and page.value(EDGE_ID_INPUT) == EDGE_ID,
           "the inputs show the registered ids, trimmed")

    host = os.path.realpath(HOST)
    for path, origins, browser in ((CHROME_MANIFEST, [f"chrome-extension://{OWN_ID}/"], "Chrome"),
                                   (EDGE_MANIFEST, [f"chrome-extension://{EDGE_ID}/"], "Edge")):
        expect(os.path.isfile(path), f"the {browser} manifest is written ({path})")
        manifest = read_json(path)
        expect(manifest.get("name") == "com.quillmar.browser" and manifest.get("type") == "stdio",
               f"the {browser} manifest names the host com.quillmar.browser over stdio")
        expect(os.path.realpath(manifest.get("path", "")) == host,
               f"the {browser} manifest points at the host program beside the application ({manifest.get('path')})")
        expect(manifest.get("allowed_origins") == origins, f"the {browser} manifest admits {origins}")
    stored = read_json(REGISTRATION)
    expect(stored.get("chrome_extension_id") == OWN_ID and stored.get("edge_extension_id") == EDGE_ID,
           "registration.json holds the trimmed ids")
    expect(stored.get("preferences") == {"allow_save_new_login": True, "allow_password_update": True,
                                         "default_match_mode": "exact_host", "clipboard_clear_seconds": 30},
           "registration.json starts with the default preferences")
    page.screenshot("browser-integration-registered.png")


def preferences(page):
    page.choose("the match mode 精确来源", MATCH_MODE, 2,
                until=lambda: stored_preferences().get("default_match_mode") == "exact_origin")
    page.status("the saved status", "浏览器权限设置已保存")
    expect(True, "choosing a match mode saves it")
    page.click("the save-login switch", ALLOW_SAVE)
    wait_for("the switch to be stored", lambda: stored_preferences().get("allow_save_new_login") is False, 15)
    stored = read_json(REGISTRATION)
    expect(stored["preferences"] == {"allow_save_new_login": False, "allow_password_update": True,
                                     "default_match_mode": "exact_origin", "clipboard_clear_seconds": 30},
           "each change stores the whole preferences object, earlier changes kept")
    expect(stored["chrome_extension_id"] == OWN_ID and stored["edge_extension_id"] == EDGE_ID,
           "saving preferences keeps the registered ids")
    wait_for("the switch shown off", lambda: page.wd.request(
        "GET", page.wd.s(f"/element/{page.find(ALLOW_SAVE)}/selected")) is False, 10)
    expect(True, "the switch shows the stored preference")


def refresh(page):
    os.remove(CHROME_MANIFEST)
    started = time.monotonic()
    registration_state(page, "未注册", "已注册", seconds=15)
    expect(True, f"a manifest deleted by hand shows as unregistered after {time.monotonic() - started:.1f} s")


def remove(page):
    page.click("the remove button", REMOVE)
    page.status("the removed status", "浏览器集成已移除")
    registration_state(page, "未注册", "未注册")
    expect(True, "removing shows both browsers unregistered")
    for path in (CHROME_MANIFEST, EDGE_MANIFEST, REGISTRATION):
        expect(not os.path.exists(path), f"{os.path.basename(os.path.dirname(path))}/{os.path.basename(path)} is gone")
    expect(page.value(CHROME_ID) == OWN_ID and page.value(EDGE_ID_INPUT) == "",
           "the inputs return to the product's own extension and an empty Edge id")


def flow(page):
    expect(len(OWN_ID) == 32, "the build's own extension id is given (QUILLMAR_E2E_EXTENSION_ID)")
    expect(HOST != "" and os.path.isfile(HOST)
           and os.path.dirname(os.path.realpath(HOST)) == os.path.dirname(os.path.realpath(base.APP)),
           f"the host program lies beside the application ({HOST})")
    vault_path = home_path("vaults", "e2e-browser.enc")
    os.makedirs(os.path.dirname(vault_path), mode=0o700, exist_ok=True)
    start = time.monotonic()
    steps = [
        ("create and unlock", lambda: (create_vault(page, vault_path), unlock(page, PASSWORD))),
        ("first look", lambda: first_look(page)),
        ("refusals", lambda: refusals(page)),
        ("register", lambda: register(page)),
        ("preferences", lambda: preferences(page)),
        ("refresh", lambda: refresh(page)),
        ("remove", lambda: remove(page)),
    ]
    for name, step in steps:
        step()
        print(f"# {name} done at {time.monotonic() - start:.1f} s", flush=True)


def report(page):
    for path in (CHROME_MANIFEST, EDGE_MANIFEST, REGISTRATION):
        try:
            with open(path, encoding="utf-8") as f:
                print(f"# {path}:", f.read(), flush=True)
        except OSError as error:
            print(f"# {path}: {error.strerror}", flush=True)


def main():
    base.run_in_window("browser-integration", Page, flow, report)
    print("e2e browser integration: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
