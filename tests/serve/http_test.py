"""http_test.py - `dsmcc serve` through HTTP: the captures' files byte for
byte, missing files, refused paths and methods, a new version seen on
reload, an abandoned request's handle, the AIT's autostart application at
/, and stream events of a page's event stream (by stream-event object and
by XML description)."""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

import serve_support as s


def fixture(name):
    path = os.path.join(s.ARGS.fixtures or "", name)
    if not os.path.isfile(path):
        raise AssertionError("fixture %s missing (the serve_fixture_streams target makes it)"
                             % path)
    return path


def expected_objects(name):
    with open(s.stream(name + ".files.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0]:
                yield fields


class EventStream:
    """A page's event stream read from a raw socket: messages as dicts."""

    def __init__(self, server):
        self.sock = socket.create_connection((server.host, server.port),
                                             timeout=s.DEADLINE_SECONDS)
        self.sock.sendall(b"GET /_dsmcc/events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.buffer = b""
        head = self._until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        assert b"text/event-stream" in head, head
        self.client = None
        hello = self.next()
        self.client = hello["client"]

    def _until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("event stream closed")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def next(self):
        """The next message's data (chunk sizes of the chunked encoding are
        passed over; comment lines too)."""
        while True:
            block = self._until(b"\n\n").decode("utf-8", "replace")
            for line in block.split("\n"):
                if line.startswith("data: "):
                    return json.loads(line[len("data: "):])

    def close(self):
        self.sock.close()


class HttpTest(unittest.TestCase):
    def test_every_file_of_the_captures_is_served_byte_for_byte(self):
        for name in ("hbbtv-stream-events", "mhp-tutorial"):
            with self.subTest(capture=name), s.Server(s.stream(name + ".ts")) as server:
                count = 0
                for fields in expected_objects(name):
                    path = "/" + urllib.parse.quote(fields[0])
                    status, headers, body = server.get(path)
                    self.assertEqual(status, 200, path)
                    self.assertEqual(headers["cache-control"], "no-cache")
                    self.assertIn("etag", headers)
                    if fields[0].endswith("/"):
                        self.assertTrue(headers["content-type"].startswith("text/html"), path)
                    elif fields[1] == "<ste>":
                        self.assertTrue(headers["content-type"].startswith("text/plain"), path)
                    elif headers["content-type"].startswith("text/html"):
                        # Pages get the shim first; their own bytes follow unchanged.
                        shim = (b'<script type="text/javascript" src="/_dsmcc/hbbtv.js">'
                                b'</script>')
                        self.assertEqual(body.count(shim), 1, path)
                        body = body.replace(shim, b"", 1)
                    if fields[1] not in ("<ste>",) and not fields[0].endswith("/"):
                        self.assertEqual(len(body), int(fields[1]), path)
                        self.assertEqual(hashlib.sha256(body).hexdigest(), fields[2], path)
                    count += 1
                self.assertGreater(count, 0)
                self.assertEqual(server.status()["open_handles"], 0)

    def test_concurrent_requests_are_each_answered_right(self):
        objects = [f for f in expected_objects("hbbtv-stream-events")
                   if not f[0].endswith("/") and f[1] != "<ste>" and
                   not f[0].endswith(".html")]
        with s.Server(s.stream("hbbtv-stream-events.ts")) as server:
            failures = []

            def client(k):
                for n in range(10):
                    f = objects[(k + n) % len(objects)]
                    if n % 3 == 2:
                        status = server.get("/missing-%d-%d" % (k, n))[0]
                        if status != 404:
                            failures.append(("missing", status))
                        continue
                    status, _, body = server.get("/" + f[0])
                    if status != 200 or hashlib.sha256(body).hexdigest() != f[2]:
                        failures.append((f[0], status))

            threads = [threading.Thread(target=client, args=(k,)) for k in range(24)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])
            self.assertEqual(server.status()["open_handles"], 0)

    def test_a_missing_file_is_404_once_its_directory_is_in(self):
        timeout = 60
        with s.Server(s.stream("hbbtv-stream-events.ts"), "--timeout", str(timeout)) as server:
            self.assertEqual(server.get("/")[0], 200)
            for path in ("/missing.html", "/sevent/x", "/index.html/x", "/index.html/"):
                start = time.monotonic()
                status, _, _ = server.get(path)
                took = time.monotonic() - start
                self.assertEqual(status, 404, path)
                # Answered by the library's event, not by the request's time limit.
                self.assertLess(took, timeout / 2, path)
            status, headers, _ = server.get("/index.html", method="HEAD")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-length"], str(3039 + len(
                '<script type="text/javascript" src="/_dsmcc/hbbtv.js"></script>')))

    def test_paths_outside_the_carousel_and_other_methods_are_refused(self):
        with s.Server(s.stream("hbbtv-stream-events.ts")) as server:
            refused = ["/../index.html", "/a/../index.html", "/%2e%2e/index.html",
                       "/%2E%2E%2Findex.html", "/./index.html", "//index.html",
                       "/dvb/1.1.2b.17/../../etc/passwd", "/a%2f..%2findex.html",
                       "/index.html%00.png", "/%", "/%zz", "/" + "a" * 2000,
                       "/" + "b" * 300, "/dvb/1.1.2b/index.html", "/dvb/1.1.2b.17.1/index.html",
                       "/_dsmcc/../index.html", "/_dsmcc/nothing"]
            for path in refused:
                with self.subTest(path=path[:40]):
                    self.assertIn(server.get(path)[0], (400, 404))
            for method in ("POST", "PUT", "DELETE", "OPTIONS"):
                status, headers, _ = server.get("/index.html", method=method)
                self.assertEqual(status, 405, method)
                self.assertEqual(headers["allow"], "GET, HEAD")
            # Malformed requests as bytes: a request line larger than the
            # server takes, no version, garbage.
            for data in (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
                         b"GET\r\n\r\n", b"\x16\x03\x01\x00\xff\r\n\r\n"):
                line = s.raw_request(server, data)
                self.assertFalse(line.startswith(b"HTTP/1.1 2"), (data[:30], line))
            # A raw NUL byte ends the path that the HTTP library hands over:
            # what comes before it is checked as any path is.
            for data, allowed in ((b"GET /%2e%2e\x00/index.html HTTP/1.1\r\n\r\n", (b"400",)),
                                  (b"GET /nothing\x00/../index.html HTTP/1.1\r\n\r\n",
                                   (b"400", b"404"))):
                line = s.raw_request(server, data)
                self.assertIn(line.split(b" ")[1:2], [[a] for a in allowed], data)
            # The same path decoded to a real file is served.
            status, _, body = server.get("/%69ndex.html")
            self.assertEqual(status, 200)
            self.assertIn(b"sedata", body)
            self.assertEqual(server.status()["open_handles"], 0)

    def test_a_new_version_is_seen_on_reload(self):
        v1, v2 = open(fixture("v1.ts"), "rb").read(), open(fixture("v2.ts"), "rb").read()
        with s.TemporaryFifo() as fifo:
            writer_ready = threading.Event()
            send_v2 = threading.Event()
            errors = []

            def write():
                try:
                    with open(fifo, "wb") as w:
                        writer_ready.set()
                        w.write(v1)
                        w.flush()
                        send_v2.wait(s.DEADLINE_SECONDS)
                        w.write(v2)
                        w.flush()
                        send_v2.wait(s.DEADLINE_SECONDS)
                except OSError as e:
                    errors.append(e)

            server = None
            # The writer's open waits for the server, which opens the FIFO
            # without waiting and reads the PAT and PMT before it listens.
            thread = threading.Thread(target=write)
            thread.start()
            try:
                server = s.Server(fifo)
                self.assertTrue(writer_ready.wait(s.DEADLINE_SECONDS))

                def page():
                    status, headers, body = server.get("/app/index.html")
                    return status == 200 and (body, headers)

                body1, headers1 = s.wait_until(page, "the first version")
                self.assertIn(b"version 1", body1)
                send_v2.set()

                def second():
                    body, headers = page() or (b"", {})
                    return b"version 2" in body and (body, headers)

                _, headers2 = s.wait_until(second, "the second version on reload")
                self.assertNotEqual(headers1["etag"], headers2["etag"])
                self.assertNotEqual(headers1["x-dsmcc-version"], headers2["x-dsmcc-version"])
            finally:
                send_v2.set()
                if server:
                    self.assertEqual(server.stop(), 0)
                thread.join()
            self.assertEqual(errors, [])

    def test_an_abandoned_request_closes_its_handle(self):
        # The HbbTV carousel of this capture never completes: a request for
        # it waits, and is left by the browser.
        with s.Server(s.stream("rai-mux-partial.ts"), "--timeout", "600") as server:
            self.assertEqual(server.status()["open_handles"], 0)
            sock = socket.create_connection((server.host, server.port))
            sock.sendall(b"GET /dvb/13e.4800.d49.2a/RemoteControl/index.html HTTP/1.1\r\n"
                         b"Host: x\r\n\r\n")
            s.wait_until(lambda: server.status()["open_handles"] == 1, "the request's handle")
            sock.close()
            s.wait_until(lambda: server.status()["open_handles"] == 0,
                         "the abandoned request's handle to close")
            self.assertEqual(server.status()["abandoned_requests"], 1)

    def test_waiting_requests_and_connections_are_bounded(self):
        # Requests for a carousel that never completes wait; past 32 of them
        # a request is answered 503 at once, and the server goes on serving.
        request = (b"GET /dvb/13e.4800.d49.2a/RemoteControl/index.html HTTP/1.1\r\n"
                   b"Host: x\r\n\r\n")
        with s.Server(s.stream("rai-mux-partial.ts"), "--timeout", "600") as server:
            waiting = []
            try:
                for _ in range(32):
                    sock = socket.create_connection((server.host, server.port))
                    sock.sendall(request)
                    waiting.append(sock)
                s.wait_until(lambda: server.status()["open_handles"] == 32, "32 waiting requests")
                self.assertEqual(s.raw_request(server, request).split(b" ")[1], b"503")
                # Connections beyond 64 are closed unanswered. Connections
                # that each got an answer (and stay open, keep-alive) are
                # added until one is refused: at most 64 - 32 are held.
                held = 0
                for _ in range(100):
                    sock = socket.create_connection((server.host, server.port))
                    sock.settimeout(s.DEADLINE_SECONDS)
                    waiting.append(sock)
                    try:
                        sock.sendall(b"GET /_dsmcc/status HTTP/1.1\r\nHost: x\r\n\r\n")
                        answer = sock.recv(4096)
                    except ConnectionError:
                        answer = b""
                    if not answer:
                        break
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:40])
                    held += 1
                else:
                    self.fail("100 connections beside 32 waiting requests were all served")
                self.assertLessEqual(held, 64 - 32)
            finally:
                for sock in waiting:
                    sock.close()

            # The server takes connections again once it has seen the others go.
            def closed():
                try:
                    return server.status()["open_handles"] == 0
                except ConnectionError:
                    return False

            s.wait_until(closed, "the handles to close")
            self.assertEqual(server.status()["abandoned_requests"], 32)

    def test_listens_on_the_ipv6_loopback_and_refuses_other_addresses(self):
        ts = s.stream("hbbtv-stream-events.ts")
        for bad in ("localhost:80", "300.1.1.1:80", "[::1:80", "127.0.0.1"):
            r = subprocess.run([s.ARGS.tool, "serve", ts, "--listen", bad],
                               capture_output=True, timeout=s.DEADLINE_SECONDS)
            self.assertEqual(r.returncode, 2, bad)
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback here")
        proc = subprocess.Popen([s.ARGS.tool, "serve", ts, "--listen", "[::1]:0"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            line = proc.stdout.readline().decode()
            self.assertRegex(line, r"^serving http://\[::1\]:\d+/$")
            port = int(line.rsplit(":", 1)[1].rstrip("/\n"))
            conn = http.client.HTTPConnection("::1", port, timeout=s.DEADLINE_SECONDS)
            conn.request("GET", "/logo.png")
            r = conn.getresponse()
            self.assertEqual((r.status, len(r.read())), (200, 5170))
            conn.close()
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(timeout=s.DEADLINE_SECONDS), 0)
            proc.stdout.close()

    def test_root_is_the_autostart_applications_initial_path(self):
        with s.Server(fixture("v1.ts")) as server:
            status, headers, _ = server.get("/")
            self.assertEqual(status, 302)
            self.assertEqual(headers["location"], "/app/index.html")
            status, headers, body = server.get("/app/index.html")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b'<html><head><script type="text/javascript" '
                                            b'src="/_dsmcc/hbbtv.js"></script><title>'), body)
            # A directory without its '/' is sent to it; its page links its names.
            for path in ("/app", "/dvb/1.1.1.1", "/dvb/1.1.1.1/app"):
                status, headers, _ = server.get(path)
                self.assertEqual((status, headers["location"]), (301, path + "/"))
            status, _, body = server.get("/dvb/1.1.1.1/app/")
            self.assertEqual(status, 200)
            self.assertIn(b'<a href="events.xml">', body)
            status, headers, body = server.get("/_dsmcc/hbbtv.js")
            self.assertEqual(status, 200)
            self.assertTrue(headers["content-type"].startswith("text/javascript"))
            self.assertIn(b"addStreamEventListener", body)

    def test_the_url_given_is_the_directory_or_page_at_root(self):
        ts = s.stream("hbbtv-stream-events.ts")
        with s.Server(ts, "dvb://1.1.2b.17/index.html") as server:
            status, headers, _ = server.get("/")
            self.assertEqual((status, headers["location"]), (302, "/dvb/1.1.2b.17/index.html"))
            status, _, body = server.get("/dvb/1.1.2b.17/base.css")
            self.assertEqual((status, len(body)), (200, 369))
        with s.Server(ts, "dvb://1.1.2b.17/") as server:
            status, _, body = server.get("/")
            self.assertEqual(status, 200)
            self.assertIn(b'<a href="sevent">', body)

    def test_stream_events_reach_the_page_and_end_with_it(self):
        with open(s.stream("hbbtv-stream-events.events.jsonl")) as f:
            expected = {json.loads(line)["data"] for line in f if line.strip()}
        with s.Server(s.stream("hbbtv-stream-events.ts")) as server:
            events = EventStream(server)
            c = events.client

            def subscribe(listener, url, name):
                return server.get("/_dsmcc/subscribe?client=%d&listener=%d&url=%s&name=%s" % (
                    c, listener, urllib.parse.quote(url, safe=""), urllib.parse.quote(name)))[0]

            self.assertEqual(subscribe(1, "/sevent", "testevent"), 200)
            self.assertEqual(subscribe(2, "dvb://1.1.2b.17/sevent", "testevent"), 200)
            self.assertEqual(subscribe(3, "/sevent", "nosuchevent"), 404)
            self.assertEqual(subscribe(4, "/nosuchobject", "testevent"), 404)
            self.assertEqual(subscribe(5, "/index.html", "testevent"), 404)  # no description
            self.assertEqual(server.get("/_dsmcc/subscribe?client=%d" % c)[0], 400)
            errors, triggers = set(), {}
            while len(errors) < 3 or len(triggers) < 2:
                m = events.next()
                if m["status"] == "error":
                    errors.add(m["listener"])
                    self.assertEqual((m["data"], m["text"]), ("", ""))
                else:
                    self.assertEqual((m["status"], m["name"]), ("trigger", "testevent"))
                    self.assertIn(m["data"], expected)
                    triggers[m["listener"]] = m
            self.assertEqual(errors, {3, 4, 5})
            self.assertEqual(set(triggers), {1, 2})
            self.assertEqual(server.status()["subscriptions"], 2)
            self.assertEqual(server.get("/_dsmcc/unsubscribe?client=%d&listener=2" % c)[0], 200)
            self.assertEqual(server.status()["subscriptions"], 1)
            events.close()
            s.wait_until(lambda: server.status()["subscriptions"] == 0 and
                         server.status()["event_streams"] == 0, "the page's subscriptions to end")

    def test_a_page_holds_at_most_256_subscriptions(self):
        with s.Server(s.stream("hbbtv-stream-events.ts")) as server:
            events = EventStream(server)
            def path(n):
                return ("/_dsmcc/subscribe?client=%d&listener=%d&url=%%2Fsevent&name=testevent"
                        % (events.client, n))

            for n in range(1, 257):
                self.assertEqual(server.get(path(n))[0], 200, n)
            self.assertEqual(server.get(path(257))[0], 404)
            while True:
                m = events.next()
                if m["status"] == "error":
                    self.assertEqual(m["listener"], 257)
                    break
            self.assertEqual(server.status()["subscriptions"], 256)
            events.close()
            s.wait_until(lambda: server.status()["subscriptions"] == 0, "the page's end")

    def test_an_xml_description_subscribes_by_event_id(self):
        with s.Server(fixture("v1.ts")) as server:
            events = EventStream(server)
            status = server.get("/_dsmcc/subscribe?client=%d&listener=9&url=%%2Fapp%%2Fevents.xml"
                                "&name=hello" % events.client)[0]
            self.assertEqual(status, 200)
            m = events.next()
            self.assertEqual((m["listener"], m["name"], m["status"], m["text"]),
                             (9, "hello", "trigger", "hello from the broadcast"))
            self.assertEqual(m["data"], b"hello from the broadcast".hex().upper())
            status = server.get("/_dsmcc/subscribe?client=%d&listener=10&url=%%2Fapp%%2F"
                                "events.xml&name=other" % events.client)[0]
            self.assertEqual(status, 404)
            events.close()


if __name__ == "__main__":
    s.main()
