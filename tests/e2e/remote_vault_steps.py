"""Steps window tests share for remote-assisted vaults: the authenticator's codes (RFC 6238) and
creating a remote-assisted vault on the entry screen's create tab as a user does.

The page driver is e2e_settings.Page (fill, click, status, wait, text)."""

import base64
import hashlib
import hmac
import struct
import time

from e2e_desktop import Failure

CREATE_TAB = "//button[@role='tab' and normalize-space(.)='创建新保险箱']"
CREATE_FORM = "//h1[normalize-space(.)='创建本地保险箱']"
MODE_SWITCH = "//input[@data-testid='remote-create-mode']"
MODAL = "//div[@role='dialog' and .//*[@data-testid='totp-modal']]"
MODAL_KEY = f"{MODAL}//*[@data-testid='totp-modal-key']"
MODAL_CODE = f"{MODAL}//input[@data-testid='totp-modal-code']"
MODAL_CONFIRM = f"{MODAL}//button[@data-testid='totp-modal-confirm']"
MODAL_ERROR = f"{MODAL}//*[@data-testid='totp-modal-error']"
FRAME = "//nav[@aria-label='保险箱导航']"
# The creation's sentence with automatic hosted sync switched on by the binding's code: the hosted
# sync stand-in must take the device tokens the remote-unlock stand-in hands out (its program started
# with the hosted stand-in's control port).
CREATED = "高级安全保险箱已创建。Google 验证器已绑定，Quillmar 云端自动同步已开启"


def totp_code(key_base32, at=None, step=30, digits=6):
    """The authenticator's code for a base32 key (SHA-1, 30-second steps, six digits)."""
    secret = base64.b32decode(key_base32.upper() + "=" * (-len(key_base32) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(secret, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


def secret_base64(key_base32):
    """The key as the stand-ins' control calls take it (standard base64 of the secret's bytes)."""
    return base64.b64encode(base64.b32decode(key_base32.upper() + "=" * (-len(key_base32) % 8))).decode()


def read_modal_key(page):
    """The base32 key the open authenticator modal shows."""
    page.wait("the authenticator modal", MODAL)
    page.wait("the QR code", f"{MODAL}//img[@class='totp-qr' and starts-with(@src,'data:image/svg+xml')]")
    key = page.text(MODAL_KEY).strip()
    if not key:
        raise AssertionError("the modal shows no key")
    return key


def confirm_modal(page, code):
    page.fill("the authenticator code", MODAL_CODE, code)
    page.click("the modal's confirm button", MODAL_CONFIRM)


def create_remote_vault(page, name, vault_path, password, check_service=True):
    """On the entry screen: the create tab, name, location and password, "高级安全模式", optionally
    "检查远程服务", then "绑定 Google 验证器并创建", the key read from the modal and its current code.
    Waits until the vault is open and answers the key (base32)."""
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)
    page.click("the create tab", CREATE_TAB)
    page.wait("the create form", CREATE_FORM)
    page.fill("the vault name", "//input[@id='entry-name']", name)
    page.fill("the save location", "//input[@id='entry-path']", vault_path)
    page.fill("the master password", "//input[@id='entry-password']", password)
    page.fill("the confirmation", "//input[@id='entry-confirm']", password)
    page.click("the advanced security mode", MODE_SWITCH)
    if check_service:
        # The button comes with the switch; a click that lands while the page redraws is lost.
        for attempt in range(3):
            page.click("the service check", "//button[normalize-space(.)='检查远程服务']")
            try:
                page.status("the service's health", "远程服务正常；安全模块已就绪", 20)
                break
            except Failure:
                if attempt == 2:
                    raise
    page.click("the bind-and-create button", "//button[normalize-space(.)='绑定 Google 验证器并创建']")
    key = read_modal_key(page)
    confirm_modal(page, totp_code(key))
    page.status("the creation status", CREATED, 60)
    page.wait("the main frame", FRAME, 60)
    return key
