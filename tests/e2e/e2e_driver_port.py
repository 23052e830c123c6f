"""The window tests' driver start when the port it picked is taken before the driver listens: by a
program that only listens, or by one that answers as a ready driver does (another test's driver).
The start must end up with a driver of its own on another port, never talk to the other program,
and give up after a few ports.

Run by run_e2e_two_devices.sh inside a private display, with a scratch folder in
QUILLMAR_E2E_TMP:
    e2e_driver_port.py <application> <output directory>
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_desktop as base  # noqa: E402  (reads the same two arguments)
from e2e_desktop import Failure, WebDriver, expect  # noqa: E402
from e2e_folder_sync import Device  # noqa: E402

CHROMEDRIVER = os.environ.get("QUILLMAR_E2E_CHROMEDRIVER") or shutil.which("chromedriver")
FREE_PORT = base.free_port


class Listener:
    """A program holding a loopback port: it only listens."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


class ReadyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.asked += 1
        body = json.dumps({"value": {"ready": True, "message": "someone else's driver"}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class OtherDriver(http.server.ThreadingHTTPServer):
    """A program holding a loopback port that answers /status as a ready driver."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReadyHandler)
        self.asked = 0
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def picks(*ports):
    """Makes the harness's port picks give `ports` first, then free ones."""
    queue = list(ports)
    base.free_port = lambda: queue.pop(0) if queue else FREE_PORT()


def driver_starts_beside_a_taken_port(name, command, taker):
    other = taker()
    log_path = os.path.join(base.OUT, f"driver-port-{name}.log")
    wd = WebDriver()
    picks(other.port)
    try:
        with open(log_path, "wb") as log:
            proc = base.start_driver(name, lambda port: subprocess.Popen(
                [command, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT), wd, log_path)
        try:
            expect(wd.port != other.port and base.listens_on(proc.pid, wd.port),
                   f"{name} beside a {type(other).__name__} on its first port listens on its own")
            expect(wd.request("GET", "/status")["ready"] is True, f"{name} answers on its own port")
        finally:
            base.end_process(proc)
    finally:
        other.close()


def start_gives_up_after_a_few_ports(command):
    other = Listener()
    log_path = os.path.join(base.OUT, "driver-port-taken.log")
    started = []
    base.free_port = lambda: other.port
    try:
        with open(log_path, "wb") as log:
            def launch(port):
                started.append(subprocess.Popen([command, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT))
                return started[-1]
            try:
                base.start_driver("the driver", launch, WebDriver(), log_path)
                raise Failure("a driver started although every port was taken")
            except Failure as failure:
                expect("ports picked was taken" in str(failure) and len(started) == base.DRIVER_TRIES,
                       f"the start gives up after {len(started)} taken ports ({failure})")
        expect(all(proc.poll() is not None for proc in started), "no driver of a failed start is left")
    finally:
        other.close()


def device_starts_beside_a_taken_port():
    """A device's driver runs inside its own session; its port was taken as device B's was."""
    other = OtherDriver()
    picks(other.port)
    dev = Device("A")
    try:
        dev.start()
        expect(dev.port != other.port, "the device's driver moved to another port")
        expect(dev.wd.script("return typeof window.quillmar === 'object'"),
               "the device's window answers through its own driver")
    finally:
        dev.stop()
        other.close()


def main():
    cases = [("WebKitWebDriver", base.DRIVER)]
    if CHROMEDRIVER:
        cases.append(("chromedriver", CHROMEDRIVER))
    steps = [lambda name=name, command=command, taker=taker: driver_starts_beside_a_taken_port(name, command, taker)
             for name, command in cases for taker in (Listener, OtherDriver)]
    steps += [lambda: start_gives_up_after_a_few_ports(base.DRIVER), device_starts_beside_a_taken_port]
    for step in steps:
        try:
            step()
        finally:
            base.free_port = FREE_PORT
    print("e2e driver port: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    base.run_script(main)
