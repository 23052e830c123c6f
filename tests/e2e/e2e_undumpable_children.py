#!/usr/bin/env python3
"""The processes the application starts (WebKit's web and network processes) are undumpable like
the application: another program of the same user cannot read their memory through
/proc/<pid>/mem or attach to them.
  e2e_undumpable_children.py <application> <output directory>"""
import os
import shutil
import signal
import subprocess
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


def readable_by_same_user(pid):
    """Whether another program of the same user can open /proc/<pid>/mem: one without the
    privilege to look into other processes (the test runs as root, so the checker drops it)."""
    probe = subprocess.run(
        ["setpriv", "--bounding-set", "-sys_ptrace", "--", sys.executable, "-c",
         f"open('/proc/{pid}/mem', 'rb')"], capture_output=True)
    return probe.returncode == 0


def program_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def application_processes():
    """The application and everything below it: the test started the driver, the driver the
    application, the application WebKit's processes."""
    return [(pid, name) for pid, name in descendants(os.getpid())
            if not name.startswith("WebKitWebDriver") and not name.startswith("setpriv")]


def is_application(pid):
    return os.path.basename(program_of(pid)) == os.path.basename(base.APP)


def flow(page):
    page.wait("the entry panel", "//*[contains(@class,'entry-panel')]", 60)

    def started():
        names = [name for _, name in application_processes()]
        return any(n.startswith("WebKitWebProc") for n in names) and any(n.startswith("WebKitNetwork") for n in names)

    wait_for("the web and network processes", started, 30)
    processes = application_processes()
    readable = {f"{name}[{pid}]": readable_by_same_user(pid) for pid, name in processes}
    print("# readable through /proc/<pid>/mem:", readable, flush=True)
    expect(any(is_application(pid) for pid, _ in processes), "the application runs below the driver")
    for label, state in readable.items():
        expect(not state, f"{label} is not dumpable: another program of the user cannot read its memory")
    # Undumpable, the application no longer shows its program to the harness, which stops it by
    # its program: it is stopped here.
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, _ in application_processes():
            if is_application(pid):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
        deadline = time.monotonic() + 10
        while any(is_application(p) for p, _ in application_processes()) and time.monotonic() < deadline:
            time.sleep(0.1)


def start_unprivileged(wd):
    """Starts the application as an ordinary program of the test's user: run by root, without
    root's capabilities, which would let any program of the same user read every process."""
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": "/usr/bin/setpriv",
        "args": ["--inh-caps=-all", "--bounding-set=-all", "--", base.APP, "--automation"]}}}}
    wd.session = wd.request("POST", "/session", caps)["sessionId"]


def install_under(folder, with_library):
    """A copy of the program (and of the library beside it, unless left out) under `folder`."""
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, os.path.basename(base.APP))
    shutil.copy2(base.APP, program)
    library = os.path.join(os.path.dirname(base.APP), "libquillmar-undumpable.so")
    if with_library:
        shutil.copy2(library, os.path.join(folder, "libquillmar-undumpable.so"))
    return program


def broken_install_does_not_start():
    """Without the library beside it the program does not start, and says why, before it opens
    any window (so no display is needed)."""
    program = install_under(os.path.join(base.OUT, "Without Library", "bin"), False)
    started = subprocess.run([program, "--automation"], capture_output=True, timeout=60)
    expect(started.returncode != 0 and b"libquillmar-undumpable.so is missing" in started.stderr,
           f"a program without its library refuses to start ({started.returncode}: {started.stderr!r})")


def main():
    # As a user runs it: the test hook that keeps the processes readable is off.
    os.environ.pop("QUILLMAR_TEST_KEEP_DUMPABLE", None)
    # A folder whose path holds a space and a colon, as an ordinary install may.
    folder = os.environ.get("QUILLMAR_E2E_INSTALL_FOLDER")
    if folder:
        broken_install_does_not_start()
        base.APP = install_under(os.path.join(base.OUT, folder, "bin"), True)
    if os.geteuid() == 0:
        base.WebDriver.start = start_unprivileged
    # Both variants may run at once: each writes its own session log and screenshot.
    base.run_in_window("undumpable-children-installed" if folder else "undumpable-children", Page, flow)
    print("e2e undumpable children: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
