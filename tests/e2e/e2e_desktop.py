"""End-to-end test of the desktop application through WebKitWebDriver.

Run by run_e2e.sh inside a private display, D-Bus session and home directory:
    e2e_desktop.py <application> <output directory>

Drives the real window over the W3C WebDriver wire protocol (plain HTTP on
loopback) and calls the core only the way the page does, through
window.quillmar.invoke.
"""

import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

APP = os.path.abspath(sys.argv[1])
OUT = sys.argv[2]
DRIVER = os.environ.get("QUILLMAR_WEBDRIVER", "WebKitWebDriver")
PASSWORD = "Correct-Horse-e2e-42!"


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port=None):
        self.session = None
        self.use_port(port)

    def use_port(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read() or b"null")["value"]
        except urllib.error.HTTPError as error:
            raise Failure(f"{method} {path}: {error.code} {error.read()[:500]!r}") from None
        except (urllib.error.URLError, ConnectionError, TimeoutError) as error:
            raise Failure(f"{method} {path}: {error}") from None

    def start(self):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": APP, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, source, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls a core command as the page does; returns (resolved, value)."""
        source = """
            const [name, args, done] = arguments;
            window.quillmar.invoke(name, args).then(
                (value) => done({resolved: true, value}),
                (error) => done({resolved: false, value: error}));"""
        answer = self.request("POST", self.s("/execute/async"),
                              {"script": source, "args": [name, args or {}]})
        return answer["resolved"], answer["value"]

    def ok(self, name, args=None):
        resolved, value = self.invoke(name, args)
        if not resolved:
            raise Failure(f"{name} rejected: {value!r}")
        return value


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            result = check()
            if result:
                return result
        except Failure:
            pass
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.2)


# What a driver writes before it exits when its port is taken (WebKitWebDriver, chromedriver).
PORT_TAKEN = (b"Unable to listen for HTTP server", b"Address already in use", b"port not available")
DRIVER_TRIES = 5


def loopback_listeners(port):
    """The inodes of the sockets listening on 127.0.0.1:`port` or on every address at `port`."""
    inodes = set()
    for table, local in (("/proc/net/tcp", ("0100007F", "00000000")),
                         ("/proc/net/tcp6", ("00000000000000000000000001000000",
                                             "0000000000000000FFFF00000100007F",
                                             "00000000000000000000000000000000"))):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, _, hex_port = fields[1].partition(":")
            if fields[3] == "0A" and int(hex_port, 16) == port and address in local:
                inodes.add(fields[9])
    return inodes


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(pid))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def listens_on(root, port):
    """Whether the process `root` or one below it holds the socket listening on `port`."""
    wanted = {f"socket:[{inode}]" for inode in loopback_listeners(port)}
    for pid in process_tree(root):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") in wanted:
                    return True
        except OSError:
            pass
    return False


def log_since(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


def end_process(proc):
    """Ends `proc`, and its process group when it leads one."""
    try:
        kill = os.killpg if os.getpgid(proc.pid) == proc.pid else os.kill
    except OSError:
        kill = os.kill
    for sig, seconds in ((15, 10), (9, 5)):
        try:
            kill(proc.pid, sig)
        except OSError:
            pass
        try:
            proc.wait(seconds)
            return
        except subprocess.TimeoutExpired:
            pass


def start_driver(what, launch, wd, log_path, seconds=30):
    """Starts a WebDriver server on a free loopback port through `launch(port)`, which gives its
    process (the driver, or a session that starts it), and points `wd` at it; gives the process.
    A port picked free can be taken by another program before the driver listens on it: the driver
    then says so and exits, or the port answers for someone else. Such a start is ended and made
    again on another port, a few times. Any other early end is a failure with the log's tail."""
    for _ in range(DRIVER_TRIES):
        offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        port = free_port()
        proc = launch(port)
        wd.use_port(port)

        def ready():
            if proc.poll() is not None:
                return "ended"
            if any(mark in log_since(log_path, offset) for mark in PORT_TAKEN):
                return "taken"
            try:
                if not wd.request("GET", "/status", timeout=2)["ready"]:
                    return None
            except (Failure, OSError, ValueError, KeyError, TypeError, http.client.HTTPException):
                return None  # not answering yet, or not as a driver does
            return "ours" if listens_on(proc.pid, port) else "taken"

        try:
            outcome = wait_for(what, ready, seconds)
        except Failure:
            end_process(proc)
            raise
        if outcome == "ours":
            return proc
        end_process(proc)
        log = log_since(log_path, offset)
        if outcome == "ended" and not any(mark in log for mark in PORT_TAKEN):
            tail = b"\n".join(log.splitlines()[-30:]).decode(errors="replace")
            raise Failure(f"{what} ended early (status {proc.returncode}):\n{tail}")
        print(f"# {what}: port {port} was taken before it listened; another port", flush=True)
    raise Failure(f"{what}: each of {DRIVER_TRIES} ports picked was taken before it listened")


def restart_page(wd, setup, *args):
    """Runs `setup` (what the page's storage should hold at its next start) and starts the page
    again. Waits for the new document with its entry panel, never the old one, which still shows
    until the reload begins."""
    wd.script(setup + "window.__e2eOldDocument = true; setTimeout(() => location.reload(), 0);", *args)
    wait_for("the page again", lambda: wd.script(
        "return !window.__e2eOldDocument && document.readyState === 'complete'"
        " && typeof window.quillmar === 'object' && !!document.querySelector('.entry-panel')"), 60)


def expect(condition, message):
    if not condition:
        raise Failure(message)
    print(f"ok - {message}", flush=True)


def own_instances():
    """The application processes started with this test's home directory (tests may run in parallel)."""
    home = f"HOME={os.environ['HOME']}".encode()
    pids = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/exe") == APP:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if home in f.read().split(b"\0"):
                        pids.append(int(pid))
        except OSError:
            pass
    return pids


def running_instances():
    return len(own_instances())


def stop_instances(seconds=30):
    """Ends the application instances of this test's home directory and waits until they are gone:
    one still shutting down owns the single-instance name, so the next window's application would
    hand its start to it and exit, and the driver would wait for a browser that never comes."""
    for signal in (15, 9):
        for pid in own_instances():
            try:
                os.kill(pid, signal)
            except OSError:
                pass
        deadline = time.monotonic() + seconds
        while own_instances() and time.monotonic() < deadline:
            time.sleep(0.1)
        if not own_instances():
            return
    raise Failure(f"application instances still running: {own_instances()}")


def shut_down(wd, driver):
    """Ends the session, the driver and the application, whatever state they are in."""
    if wd.session:
        try:
            wd.request("DELETE", wd.s(""), timeout=10)
        except Failure:
            pass  # the window may refuse to close (close-to-tray)
    end_process(driver)
    stop_instances()


def run_in_window(name, make_page, flow, report=None):
    """Starts the driver, which starts the application, waits for the page and its bridge, and runs
    flow(page). When a step fails, prints what the window showed (the driver's last error, the tail
    of the session log with the application's output, the status line, anything `report` adds) and
    saves <name>-failure.png."""
    # No GPU behind the virtual display: the software GL path of WebKit's GPU painter has crashed
    # under load there, so the page is painted on the CPU.
    os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
    log_path = os.path.join(OUT, f"{name}-session.log")
    with open(log_path, "wb") as log:
        wd = WebDriver()
        driver = start_driver("the driver", lambda port: subprocess.Popen(
            [DRIVER, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT), wd, log_path)
        try:
            wd.start()
            wait_for("the page and its bridge", lambda: wd.script(
                "return document.readyState === 'complete' && typeof window.quillmar === 'object'"), 60)
            page = make_page(wd)
            try:
                flow(page)
            except Failure:
                if getattr(page, "last_error", ""):
                    print("# last driver error:", page.last_error, flush=True)
                print("# application running:", own_instances(), flush=True)
                log.flush()
                with open(log_path, "rb") as f:
                    print("# session log:", f.read()[-3000:].decode(errors="replace"), flush=True)
                try:
                    print("# page status:", page.text("(//*[@role='status'])[last()]"), flush=True)
                    if report:
                        report(page)
                    page.screenshot(f"{name}-failure.png")
                except Failure as error:
                    print("# no failure screenshot:", error, flush=True)
                raise
        finally:
            shut_down(wd, driver)
            time.sleep(0.2)


def run_script(main):
    """Runs a test script's main and turns a failed step into its report and exit status 1."""
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        sys.exit(1)


def vault_flow(wd):
    vault_path = os.path.join(os.environ["HOME"], "e2e-vault.enc")
    expect(wd.ok("vault_exists", {"vaultPath": vault_path}) is False, "no vault before creation")
    resolved, error = wd.invoke("create_vault", {"password": PASSWORD, "vaultPath": vault_path,
                                                 "vaultName": "E2E 保险箱"})
    expect(resolved, f"create_vault resolves ({error!r})")
    expect(wd.ok("vault_exists", {"vaultPath": vault_path}) is True, "create_vault wrote the file")
    wd.ok("lock_vault")
    resolved, error = wd.invoke("unlock_vault", {"password": "wrong password", "vaultPath": vault_path})
    expect(not resolved and isinstance(error, str), f"a wrong password is refused ({error!r})")
    wd.ok("unlock_vault", {"password": PASSWORD, "vaultPath": vault_path})

    data = wd.ok("get_vault_data")
    category = data["categories"][0]["id"]
    template = data["templates"][0]
    fields = {field["key"]: f"value of {field['key']}" for field in template.get("fields", [])}
    record = wd.ok("add_record", {"record": {
        "title": "E2E 记录", "category_id": category, "template_id": template["id"], "fields": fields}})
    expect(record["title"] == "E2E 记录", "add_record answered the new record")

    wd.ok("lock_vault")
    resolved, error = wd.invoke("get_vault_data")
    expect(not resolved and error == "保险箱未解锁", "a locked vault refuses reads")
    wd.ok("unlock_vault", {"password": PASSWORD, "vaultPath": vault_path})
    data = wd.ok("get_vault_data")
    titles = [r["title"] for r in data["records"]]
    expect("E2E 记录" in titles, "the record reads back after lock and unlock")
    stored = next(r for r in data["records"] if r["id"] == record["id"])
    expect(stored["category_id"] == category and stored["template_id"] == template["id"],
           "the record keeps its category and template")


def main():
    log_path = os.path.join(OUT, "desktop-app-driver.log")
    wd = WebDriver()
    with open(log_path, "wb") as log:
        driver = start_driver("the driver", lambda port: subprocess.Popen(
            [DRIVER, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT), wd, log_path)
    try:
        wd.start()
        page = wait_for("the page and its bridge", lambda: wd.script(
            "return document.readyState === 'complete' && typeof window.quillmar === 'object'"
            " && location.href"), 60)
        expect(page.startswith("quillmar://localhost/"), f"the page comes from the app's scheme ({page})")
        title = wd.request("GET", wd.s("/title"))
        expect(title == "Corvantel Vault", "the page shell is the embedded index.html")

        platform = wd.ok("runtime_platform")
        expect(isinstance(platform, str) and platform, f"runtime_platform answers through the bridge ({platform!r})")
        resolved, error = wd.invoke("no_such_command")
        expect(not resolved and error == "Command no_such_command not found",
               "an unknown command rejects with the dispatcher's text")
        # The page's own shell operations, inside and outside the access list.
        wd.script("return window.quillmar.clipboard.writeText('e2e clipboard')")
        clip = wd.request("POST", wd.s("/execute/async"), {"script": (
            "const done = arguments[0]; window.quillmar.clipboard.readText().then(done, (e) => done('x' + e))"),
            "args": []})
        expect(clip == "e2e clipboard", "clipboard text round trip through the shell")
        refused = wd.request("POST", wd.s("/execute/async"), {"script": (
            "const done = arguments[0];"
            "window.quillmar.opener.openUrl('file:///etc/passwd').then(() => done('opened'), (e) => done(e))"),
            "args": []})
        expect(refused == "not allowed", "the opener refuses a file: URL")
        navigated = wd.script("location.href = 'https://example.invalid/'; return location.href")
        time.sleep(0.5)
        still = wd.script("return location.href")
        expect(still.startswith("quillmar://localhost/"), f"navigation away is refused ({navigated})")

        vault_flow(wd)

        # Two frames, so the capture shows what the last calls changed.
        wd.request("POST", wd.s("/execute/async"), {"script": (
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))"),
            "args": []})
        screenshot = base64.b64decode(wd.request("GET", wd.s("/screenshot")))
        path = os.path.join(OUT, "desktop-app.png")
        with open(path, "wb") as f:
            f.write(screenshot)
        expect(screenshot[:8] == b"\x89PNG\r\n\x1a\n", f"screenshot saved to {path}")

        second = subprocess.run([APP], timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        expect(second.returncode == 0, f"a second launch ends with status 0 ({second.returncode})")
        expect(running_instances() == 1, "exactly one instance keeps running")
        visible = wd.request("POST", wd.s("/execute/async"), {"script": (
            "const done = arguments[0]; window.quillmar.window.isVisible().then(done, (e) => done(e))"),
            "args": []})
        expect(visible is True, f"the window is shown after the second launch ({visible!r})")
        expect(len(wd.request("GET", wd.s("/window/handles"))) == 1, "the running instance has one window")
        expect(wd.ok("runtime_platform") == platform, "the running instance still answers")

        # Last, as the driver forgets a window it asked to close: with close-to-tray
        # on (the default) the close only hides it and the application runs on.
        try:
            wd.request("DELETE", wd.s("/window"), timeout=5)
        except Failure:
            pass
        time.sleep(1)
        expect(running_instances() == 1, "closing the window with close-to-tray on keeps the application")
        third = subprocess.run([APP], timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        expect(third.returncode == 0 and running_instances() == 1,
               "a launch while the window is hidden hands over to the running instance")
    finally:
        shut_down(wd, driver)
    print("e2e: all checks passed", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        sys.exit(1)
