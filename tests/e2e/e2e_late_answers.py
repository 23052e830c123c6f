"""End-to-end test of late answers on the entry screen: the hosted sync stand-in holds the answer to
the server-vault look-up 12 s and then 35 s (the application gives up at its 30 s request limit),
and the next command goes out the moment an answer is in. Once the calls come from a WebDriver
script that awaits each answer, as the window tests call, and once from the page itself, the test
reading the outcome later while the driver polls. The application answers every call, and still
answers and draws afterwards.

Run by run_e2e.sh like e2e_server_vault_list.py, whose stand-in it shares:
    e2e_late_answers.py <application> <output directory>
The stand-in program's path comes in QUILLMAR_E2E_SYNC_STAND_IN.
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_server_vault_list import StandIn, open_restore_tab  # noqa: E402
from e2e_ui_flow import Page  # noqa: E402

ACCOUNT = "e2e-late"
SECRET = base64.b64encode(b"e2e-late-answers-secret-bytes!!!").decode()
HOLDS = (12, 35)
# The look-up's own request limit: a longer hold ends as a timeout, still answered late.
REQUEST_LIMIT = 30


def hold_look_ups(stand_in):
    for seconds in HOLDS:
        stand_in.control("/faults", {"route": "list_account_vaults", "kind": "hold",
                                     "hold_ms": seconds * 1000})


def look_up_args(stand_in):
    code = stand_in.control("/totp-code", {"totp_secret_base64": SECRET})["code"]
    return {"accountId": ACCOUNT, "totpCode": code}


def still_answers(page, where):
    """A command and the page's drawing, right after the late answers."""
    started = time.monotonic()
    expect(page.wd.ok("vault_exists", {"vaultPath": os.path.join(os.environ["HOME"], "none.enc")})
           is False, f"a command answers after the late answers ({where})")
    expect(time.monotonic() - started < 10, f"and at once ({where})")
    page.wait("the restore form", "//h1[normalize-space(.)='从云端恢复保险箱']", 10)
    page.screenshot(f"late-answers-{where}.png")


def late_through_driver(page, stand_in):
    """A WebDriver script makes each call and awaits its answer; the next goes out at once."""
    hold_look_ups(stand_in)
    for seconds in HOLDS:
        started = time.monotonic()
        resolved, value = page.wd.invoke("list_remote_server_vaults", look_up_args(stand_in))
        took = time.monotonic() - started
        expect(took >= min(seconds, REQUEST_LIMIT) - 1,
               f"the look-up held {seconds} s answered after {took:.1f} s "
               f"({'resolved' if resolved else 'rejected'}: {str(value)[:80]})")
        if seconds < REQUEST_LIMIT:
            expect(resolved and len(value) == 1 and "late-vault" in json.dumps(value),
                   "the held look-up lists the account's vault")
    still_answers(page, "driver")


PAGE_CALLS = """
const [account, codes] = arguments;
const outcome = {done: false, answers: []};
window.__e2eLate = outcome;
(async () => {
  for (const code of codes) {
    const started = Date.now();
    try {
      const value = await window.quillmar.invoke('list_remote_server_vaults',
                                                 {accountId: account, totpCode: code});
      outcome.answers.push({resolved: true, value, ms: Date.now() - started});
    } catch (error) {
      outcome.answers.push({resolved: false, value: String(error), ms: Date.now() - started});
    }
  }
  const exists = await window.quillmar.invoke('vault_exists', {vaultPath: '/nonexistent/e2e.enc'});
  outcome.answers.push({resolved: true, value: exists, ms: 0});
  outcome.done = true;
})();
"""


def late_from_page(page, stand_in):
    """The page starts the calls itself; the test reads what came back later."""
    hold_look_ups(stand_in)
    codes = [look_up_args(stand_in)["totpCode"] for _ in HOLDS]
    page.js(PAGE_CALLS, ACCOUNT, codes)
    outcome = wait_for("the page's late answers",
                       lambda: (lambda o: o if o and o["done"] else None)(
                           page.wd.script("return window.__e2eLate")),
                       sum(min(s, REQUEST_LIMIT) for s in HOLDS) + 60)
    answers = outcome["answers"]
    expect(len(answers) == len(HOLDS) + 1, f"every call of the page answered once ({len(answers)})")
    for seconds, answer in zip(HOLDS, answers):
        expect(answer["ms"] >= (min(seconds, REQUEST_LIMIT) - 1) * 1000,
               f"the page's look-up held {seconds} s answered after {answer['ms']} ms")
    expect(answers[0]["resolved"] and "late-vault" in json.dumps(answers[0]["value"]),
           "the page's 12 s look-up lists the account's vault")
    expect(answers[-1] == {"resolved": True, "value": False, "ms": 0},
           "the page's next command answered at once")
    still_answers(page, "page")


def flow(page, stand_in):
    # Long holds: the driver's script limit must outlast them.
    page.wd.request("POST", page.wd.s("/timeouts"), {"script": 180000})
    open_restore_tab(page)
    late_through_driver(page, stand_in)
    late_from_page(page, stand_in)


def main():
    stand_in = StandIn(os.environ["QUILLMAR_E2E_SYNC_STAND_IN"])
    try:
        stand_in.control("/vaults", {"account_id": ACCOUNT, "vault_id": "late-vault",
                                     "ciphertext_base64": base64.b64encode(b"L" * 64).decode(),
                                     "generation": 1, "totp_secret_base64": SECRET})
        os.environ["QUILLMAR_HOSTED_SYNC_ENDPOINT"] = f"http://127.0.0.1:{stand_in.port}/api"
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        base.run_in_window("late-answers", Page, lambda page: flow(page, stand_in))
    finally:
        stand_in.stop()
    print("e2e late answers: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
