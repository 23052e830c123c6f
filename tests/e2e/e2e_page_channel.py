#!/usr/bin/env python3
"""The page's sealed channel in the window. A call posted again under its id is not run again. A
large answer the page's extension could not give the
page ("no page": here the page's settle function throws the one time the extension calls it) comes
as script text instead, and the call ends. A page load agrees its keys once: a script of the page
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


# Calls the test build's late answer with a text large enough to travel in shared memory, while
# the first look-up of a call id throws: the extension's hand-over of the answer fails in the page.
NO_PAGE_ONCE = """
const [text, done] = arguments;
const original = Map.prototype.get;
let armed = true;
Map.prototype.get = function (key) {
  if (armed && typeof key === 'string' && /^[0-9a-z]+\\.[0-9a-z]+$/.test(key)) {
    armed = false;
    throw new Error('e2e: no page this time');
  }
  return original.call(this, key);
};
const restore = () => { Map.prototype.get = original; };
const late = new Promise((resolve) => setTimeout(() => resolve({ended: false}), 15000));
Promise.race([
  window.quillmar.invoke('test_answer_later', {delay_ms: 0, text}).then(
    (value) => ({ended: true, resolved: true, same: value === text, thrown: !armed}),
    (error) => ({ended: true, resolved: false, error: String(error), thrown: !armed})),
  late,
]).then((result) => { restore(); done(result); });"""


# Writes the clipboard through the bridge and keeps what it posted (its id and sealed text, read
# where the bridge makes them), then writes again and posts the first call once more.
POSTED_AGAIN = """
const [first, second, done] = arguments;
const setter = Map.prototype.set;
const coder = window.btoa;
const ownCoder = Uint8Array.prototype.toBase64;
let id = null;
let body = null;
Map.prototype.set = function (key, value) {
  if (typeof key === 'string' && /^[0-9a-z]+\\.[0-9a-z]+$/.test(key)) id = key;
  return setter.call(this, key, value);
};
window.btoa = (text) => (body = coder(text));
if (ownCoder) Uint8Array.prototype.toBase64 = function () { return (body = ownCoder.call(this)); };
const restore = () => {
  Map.prototype.set = setter;
  window.btoa = coder;
  if (ownCoder) Uint8Array.prototype.toBase64 = ownCoder;
};
window.quillmar.clipboard.writeText(first)
  .then(() => {
    restore();
    return window.quillmar.clipboard.writeText(second);
  })
  .then(() => {
    window.webkit.messageHandlers.quillmar.postMessage(`${id}:${body}`);
    return new Promise((resolve) => setTimeout(resolve, 1500));
  })
  .then(() => window.quillmar.clipboard.readText())
  .then((text) => done({posted: !!id && !!body, text}), (error) => done({error: String(error)}))
  .finally(restore);"""


def flow(page):
    wd = page.wd
    expect(wd.ok("runtime_platform") == "linux", "the page's calls are answered on its channel")
    again = wd.request("POST", wd.s("/execute/async"),
                       {"script": POSTED_AGAIN, "args": ["e2e first copy", "e2e second copy"]})
    expect(again.get("posted") is True, f"the first call's message was kept ({again})")
    expect(again.get("text") == "e2e second copy",
           f"posted again under its id, the first call did not run again ({again})")

    text = "长" * 20000  # about 60 KB of UTF-8: past the size answers go in shared memory from
    answer = wd.request("POST", wd.s("/execute/async"), {"script": NO_PAGE_ONCE, "args": [text]})
    expect(answer.get("ended") is True,
           f"the call ends though the extension could not hand it over ({answer})")
    expect(answer.get("thrown") is True, "the extension's call of the page's settle function had failed")
    expect(answer.get("resolved") is True and answer.get("same") is True,
           f"with its answer whole, sent again as script text ({answer})")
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
