"""serve_support.py - what the tests of `dsmcc serve` share: the tool run as a
server on a capture (it prints its address first), requests sent as raw
bytes (so that a path reaches the server exactly as written), and a
headless Chromium driven through the DevTools protocol.

Run a test module as `python3 MODULE.py --tool DSMCC --streams DIR
[--samples DIR] [--chromium PATH] [--fixtures DIR]`. It exits 77 (ctest's
skip code) when every test skipped, saying why on stderr.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = argparse.Namespace(tool=None, streams=None, samples=None, chromium=None, fixtures=None)

# The outer limit of every wait: far beyond what any condition takes.
DEADLINE_SECONDS = 90


def stream(name):
    """Path of a capture; skips the test when the streams folder is absent
    (fails it instead with DSMCC_REQUIRE_STREAMS set and not "0", as CI
    runs) and fails it when the folder is there without the file."""
    if not ARGS.streams or not os.path.isdir(ARGS.streams):
        if os.environ.get("DSMCC_REQUIRE_STREAMS", "0") not in ("", "0"):
            raise AssertionError("no streams folder at %s (DSMCC_REQUIRE_STREAMS is set)"
                                 % ARGS.streams)
        raise unittest.SkipTest("no streams folder at %s" % ARGS.streams)
    path = os.path.join(ARGS.streams, name)
    if not os.path.isfile(path):
        raise AssertionError("capture %s missing from %s" % (name, ARGS.streams))
    return path


def wait_until(condition, what, seconds=DEADLINE_SECONDS, pause=0.05):
    """Waits for condition() to answer something true, and answers it."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(pause)


class Server:
    """`dsmcc serve INPUT ARGS... --listen 127.0.0.1:0`, stopped with SIGTERM."""

    def __init__(self, input_path, *args):
        self.proc = subprocess.Popen(
            [ARGS.tool, "serve", input_path, "--listen", "127.0.0.1:0"] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("serving http://"):
            err = self.proc.stderr.read().decode()
            self.proc.wait()
            raise AssertionError("serve did not start: %r %s" % (line, err))
        self.url = line.split()[1]
        host_port = self.url[len("http://"):].rstrip("/")
        self.host, port = host_port.rsplit(":", 1)
        self.port = int(port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("serve did not stop on SIGTERM")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.stop()
        if exc[0] is None and status != 0:
            raise AssertionError("serve ended with status %d" % status)

    def get(self, path, method="GET", timeout=DEADLINE_SECONDS):
        """(status, headers as a dict with lower-case names, body) of one
        request whose path goes out exactly as given."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            conn.endheaders()
            r = conn.getresponse()
            body = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, body
        finally:
            conn.close()

    def status(self):
        code, _, body = self.get("/_dsmcc/status")
        assert code == 200, code
        return json.loads(body)


def raw_request(server, data):
    """Sends bytes as they are and answers the status line (b"" when the
    server closed without one)."""
    with socket.create_connection((server.host, server.port), timeout=DEADLINE_SECONDS) as s:
        s.sendall(data)
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n", 1)[0]


def find_chromium():
    """Chromium from --chromium, DSMCC_CHROMIUM or PATH, or None."""
    for candidate in (ARGS.chromium, os.environ.get("DSMCC_CHROMIUM"), shutil.which("chromium")):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


class Browser:
    """A headless Chromium with a fresh profile, one page driven over the
    DevTools protocol."""

    def __init__(self, width=1280, height=720):
        import websocket  # python3-websocket

        binary = find_chromium()
        if not binary:
            raise unittest.SkipTest("chromium not found (install Debian's chromium, or set "
                                    "DSMCC_CHROMIUM)")
        self.profile = tempfile.mkdtemp(prefix="dsmcc-chromium-")
        args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0", "--window-size=%d,%d" % (width, height)]
        # Chromium's sandbox does not run as root.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        wait_until(lambda: os.path.isfile(port_file) and open(port_file).read().count("\n") >= 1,
                   "chromium's DevTools port")
        port = int(open(port_file).read().split("\n")[0])

        def page_target():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/json/list")
            targets = json.loads(conn.getresponse().read())
            conn.close()
            pages = [t for t in targets if t.get("type") == "page"]
            return pages[0] if pages else None

        target = wait_until(page_target, "a page in chromium")
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"],
                                              timeout=DEADLINE_SECONDS, suppress_origin=True)
        self.next_id = 0
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def call(self, method, params=None):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message.get("result", {})

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return r.get("result", {}).get("value")

    def text_of(self, element_id):
        return self.evaluate("(function(){var e=document.getElementById(%s);"
                             "return e?e.textContent:null;})()" % json.dumps(element_id))

    def screenshot(self, path):
        import base64
        r = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    def close(self):
        try:
            self.ws.close()
        finally:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=DEADLINE_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--streams")
    parser.add_argument("--samples")
    parser.add_argument("--chromium")
    parser.add_argument("--fixtures")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    for k, v in vars(args).items():
        setattr(ARGS, k, v)
    module = sys.modules["__main__"]
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromNames(args.tests, module) if args.tests
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        for _, reason in result.skipped:
            print("skipped: " + reason, file=sys.stderr)
        sys.exit(77)
    sys.exit(0)


class TemporaryFifo:
    """A FIFO in a fresh folder, removed afterwards."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="dsmcc-serve-")
        self.path = os.path.join(self.dir, "input.ts")
        os.mkfifo(self.path)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
