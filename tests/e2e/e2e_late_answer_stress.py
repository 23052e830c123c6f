"""Stress test of the page's answer path in the real window: hundreds of calls answered 0-15 s late
(the test build's "test_answer_later", answered from a thread of its own as a service answer is).
Each wave's answers come in two bursts, at once and after a stretch of more than ten seconds without
calls (after which WebKit drops the script context its messages arrive in) while WebDriver polls
the page, with commands and shell calls coming and going at the start of each wave, from the page
and from WebDriver, and a command sent the moment some answers are in.
Every call gets its own text back once, texts that need escaping included, and the application
still answers afterwards.

Run by run_e2e.sh: e2e_late_answer_stress.py <application> <output directory>
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_ui_flow import Page  # noqa: E402

WAVES = 3
CALLS_PER_WAVE = 100
EARLY_MS = (0, 1000)  # a third of each wave
LATE_MS = (12500, 15000)  # the rest, after the quiet stretch
MAX_DELAY_MS = LATE_MS[1]
# Texts that a script literal or the answer's framing could bend.
ODD_TEXTS = ['"quoted" and \\back\\slashes\\', "line\u2028and\u2029paragraph", "</script><b>x</b>",
             "tab\tnew\nline\r\x00\x01\x1f\x7f", "密码 🔑 \U0001F600 é", "${x}`'", "\\u0041 not an escape",
             "x" * 100000]

WAVE = """
const [wave, specs] = arguments;
const out = window.__e2eStress || (window.__e2eStress = {answers: {}, errors: [], other: 0});
const note = (what) => (error) => out.errors.push(what + ': ' + String(error));
specs.forEach(([delay, text], i) => {
  const key = wave + '.' + i;
  window.quillmar.invoke('test_answer_later', {delay_ms: delay, text}).then((value) => {
    (out.answers[key] = out.answers[key] || []).push(value);
    // The next call goes out the moment an answer is in.
    if (i % 4 === 1) {
      window.quillmar.invoke('vault_exists', {vaultPath: '/nonexistent/e2e.enc'})
          .then(() => { out.other += 1; }, note('vault_exists after ' + key));
    }
  }, note(key));
  if (i % 8 === 0) {
    window.quillmar.invoke('vault_exists', {vaultPath: '/nonexistent/e2e.enc'})
        .then(() => { out.other += 1; }, note('vault_exists'));
    window.quillmar.window.isFocused().then(() => { out.other += 1; }, note('isFocused'));
  }
});
"""

PROGRESS = """
const out = window.__e2eStress;
return out ? Object.keys(out.answers).length + out.errors.length : -1;
"""


def wave_specs(rng, wave):
    specs = []
    for i in range(CALLS_PER_WAVE):
        text = ODD_TEXTS[i] if wave == 0 and i < len(ODD_TEXTS) else f"answer {wave}.{i} {rng.random()}"
        low, high = EARLY_MS if i % 3 == 0 else LATE_MS
        specs.append([rng.randrange(low, high + 1), text])
    return specs


def driver_traffic(page, rng, calls):
    """Calls a WebDriver script makes and awaits: late answers and plain commands."""
    for sent in range(calls):
        text = f"driver {sent}"
        resolved, value = page.wd.invoke("test_answer_later",
                                         {"delay_ms": rng.randrange(0, 3000), "text": text})
        expect(resolved and value == text, f"the driver's late call {sent} got its text")
        expect(page.wd.ok("vault_exists", {"vaultPath": "/nonexistent/e2e.enc"}) is False,
               "a command between the late answers")


def flow(page):
    page.wd.request("POST", page.wd.s("/timeouts"), {"script": 60000})
    rng = random.Random(64)
    sent = {}
    for wave in range(WAVES):
        driver_traffic(page, rng, 3)
        specs = wave_specs(rng, wave)
        sent.update({f"{wave}.{i}": text for i, (_, text) in enumerate(specs)})
        page.js(WAVE, wave, specs)
        # No call until the late burst is in; the driver only polls the page, as window tests do.
        quiet_until = time.monotonic() + MAX_DELAY_MS / 1000 + 1
        while time.monotonic() < quiet_until:
            page.wd.script(PROGRESS)
            time.sleep(0.2)
        print(f"# wave {wave}: {page.wd.script(PROGRESS)} of {len(sent)} answers in", flush=True)
    total = len(sent)
    wait_for("every late answer", lambda: page.wd.script(PROGRESS) >= total,
             MAX_DELAY_MS / 1000 + 45)
    out = page.wd.script("return window.__e2eStress")
    expect(out["errors"] == [], f"no call was rejected ({out['errors'][:5]})")
    wrong = [key for key, text in sent.items() if out["answers"].get(key) != [text]]
    expect(not wrong, f"all {total} calls answered once with their own text (wrong: {wrong[:5]})")
    expect(out["other"] > 0, f"other calls answered meanwhile ({out['other']})")
    expect(page.wd.ok("vault_exists", {"vaultPath": "/nonexistent/e2e.enc"}) is False,
           "the application still answers")
    page.screenshot("late-answer-stress.png")


def main():
    base.run_in_window("late-answer-stress", Page, flow)
    print("e2e late answer stress: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
