#!/usr/bin/env python3
"""The processes the application starts (WebKit's web and network processes) are undumpable like
the application: another program of the same user cannot read their memory through
/proc/<pid>/mem or attach to them.
  e2e_undumpable_children.py <application> <output directory>"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import expect, wait_for  # noqa: E402
from e2e_ui_flow import Page  # noqa: E402


def stat_of(pid):
    """(name, parent) from /proc/<pid>/stat, which any process of the user may read."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        text = f.read().decode(errors="replace")
    name = text[text.index("(") + 1:text.rindex(")")]
    parent = int(text[text.rindex(")") + 2:].split()[1])
    return name, parent


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = stat_of(entry)
            except (OSError, ValueError):
                pass
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        for pid, (name, ppid) in parents.items():
            if ppid == parent:
                found.append((pid, name))
                frontier.append(pid)
    return found


def dumpable(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Dumpable:"):
                return int(line.split()[1])
    return None


def application_processes():
    """The application and everything below it: the test started the driver, the driver the
    application, the application WebKit's processes."""
    return [(pid, name) for pid, name in descendants(os.getpid()) if not name.startswith("WebKitWebDriver")]


def flow(page):
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)

    def started():
        names = [name for _, name in application_processes()]
        return any(n.startswith("WebKitWebProc") for n in names) and any(n.startswith("WebKitNetwork") for n in names)

    wait_for("the web and network processes", started, 30)
    processes = application_processes()
    states = {f"{name}[{pid}]": dumpable(pid) for pid, name in processes}
    print("# processes:", states, flush=True)
    expect(any(name.startswith("corvantel") for _, name in processes), "the application runs below the driver")
    for label, state in states.items():
        expect(state == 0, f"{label} is not dumpable")
    # Undumpable, the application no longer shows its program to the harness, which stops it by
    # its program: it is stopped here.
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, name in application_processes():
            if name.startswith("corvantel"):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
        deadline = time.monotonic() + 10
        while any(n.startswith("corvantel") for _, n in application_processes()) and time.monotonic() < deadline:
            time.sleep(0.1)


def main():
    # As a user runs it: the test hook that keeps the processes readable is off.
    os.environ.pop("QUILLMAR_TEST_KEEP_DUMPABLE", None)
    base.run_in_window("undumpable-children", Page, flow)
    print("e2e undumpable children: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
