#!/usr/bin/env python3
"""The page's sealed channel in the window: a page load agrees its keys once. A script of the page
that posts a hello of its own after the bridge's (here with a key that is no key at all) gets no
answer and no new keys: the channel ends and the page loads anew, whose bridge agrees its own keys
and whose calls are answered.
  e2e_page_channel.py <application> <output directory>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_ui_flow import Page  # noqa: E402

SECOND_HELLO = """
window.__e2eOldDocument = true;
window.webkit.messageHandlers.quillmar.postMessage('e2e-second.0:channel:' + 'A'.repeat(88));
return true;"""


def flow(page):
    wd = page.wd
    expect(wd.ok("runtime_platform") == "linux", "the page's calls are answered on its channel")
    for attempt in range(2):
        expect(wd.script(SECOND_HELLO) is True, f"a second hello is posted ({attempt + 1})")
        wait_for("the page loaded anew", lambda: wd.script(
            "return !window.__e2eOldDocument && document.readyState === 'complete'"
            " && typeof window.quillmar === 'object'"), 30)
        expect(wd.ok("runtime_platform") == "linux",
               f"the new page load agrees its own keys and is answered ({attempt + 1})")


def main():
    base.run_in_window("page-channel", Page, flow)
    print("e2e page channel: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
