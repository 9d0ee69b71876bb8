"""browser_test.py - carousel applications in a real browser: `dsmcc serve`
on a capture, its page loaded in headless Chromium, and the page's own,
unchanged scripts showing the stream events the capture carries."""

import json
import os
import re
import unittest

import serve_support as s


class BrowserTest(unittest.TestCase):
    def test_stream_event_test_application_shows_an_event_of_the_capture(self):
        ts = s.stream("hbbtv-stream-events.ts")
        with open(s.stream("hbbtv-stream-events.events.jsonl")) as f:
            expected = {json.loads(line)["data"] for line in f if line.strip()}
        with s.Server(ts) as server, s.Browser() as browser:
            browser.navigate(server.url + "index.html")

            def shown():
                text = browser.text_of("sedata") or ""
                m = re.fullmatch(r'Event "testevent", data=([0-9A-F]+)', text)
                return m and m.group(1)

            data = s.wait_until(shown, "an event in the page's sedata element")
            self.assertIn(data, expected)
            # The page's stream and subscription are the server's while it is
            # open, and end when the page goes.
            self.assertEqual(server.status()["subscriptions"], 1)
            browser.navigate("about:blank")
            s.wait_until(lambda: server.status()["subscriptions"] == 0 and
                         server.status()["event_streams"] == 0, "the page's subscription to end")
            if os.environ.get("DSMCC_SCREENSHOT"):
                browser.navigate(server.url + "index.html")
                s.wait_until(shown, "an event again")
                browser.screenshot(os.environ["DSMCC_SCREENSHOT"])

    def test_the_shim_reports_errors_and_removes_listeners(self):
        ts = s.stream("hbbtv-stream-events.ts")
        with s.Server(ts) as server, s.Browser() as browser:
            browser.navigate(server.url + "index.html")
            # The page's own listener is in place first.
            s.wait_until(lambda: server.status()["subscriptions"] == 1, "the page's listener")
            browser.evaluate("""
                window.seen = [];
                var v = document.getElementById('video');
                v.addStreamEventListener('sevent', 'nosuchevent',
                    function (e) { seen.push('name:' + e.status); });
                v.addStreamEventListener('nothere', 'testevent',
                    function (e) { seen.push('object:' + e.status); });
                v.addStreamEventListener('http://elsewhere.invalid/sevent', 'testevent',
                    function (e) { seen.push('origin:' + e.status); });
                window.removed = function (e) { seen.push('removed:' + e.status); };
                v.addStreamEventListener('sevent', 'testevent', removed);
                v.removeStreamEventListener('sevent', 'testevent', removed);
                window.kept = function (e) { seen.push('kept:' + e.status); };
                v.addStreamEventListener('sevent', 'testevent', kept);
            """)

            def seen():
                got = browser.evaluate("seen.join(' ')") or ""
                want = ("name:error", "object:error", "origin:error", "kept:trigger")
                return all(w in got.split() for w in want) and got

            got = s.wait_until(seen, "errors and an event in the listeners")
            # The page's own listener and `kept`: the removed one is gone from
            # the server too, and never heard anything.
            s.wait_until(lambda: server.status()["subscriptions"] == 2, "two subscriptions")
            self.assertNotIn("removed:", browser.evaluate("seen.join(' ')"), got)
            self.assertTrue(browser.evaluate(
                "document.getElementById('appmgr').getOwnerApplication(document)"
                ".privateData.keyset.value === (0x1+0x2+0x4+0x8+0x10+0x40+0x100+0x200)"))

    def test_sample_application_shows_its_ticker_events(self):
        if not s.ARGS.samples:
            self.skipTest("no samples folder given")
        ts = os.path.join(s.ARGS.samples, "hbbtv-app.ts")
        with open(os.path.join(s.ARGS.samples, "hbbtv-app.manifest.json")) as f:
            manifest = json.load(f)["stream_events"][0]
        names = {e["id"]: e["name"] for e in manifest["events"]}
        expected = {"%s: %s" % (names[e["id"]], e["text"]) for e in manifest["send"]}
        with s.Server(ts) as server, s.Browser() as browser:
            browser.navigate(server.url + "index.html")
            text = s.wait_until(lambda: (browser.text_of("status") or "") in expected and
                                browser.text_of("status"), "a ticker event in #status")
            self.assertIn(text, expected)
            # The R key of the keyboard is the remote's red key, which hides
            # the panel.
            for kind in ("keyDown", "keyUp"):
                browser.call("Input.dispatchKeyEvent",
                             {"type": kind, "key": "r", "code": "KeyR", "text": "r",
                              "windowsVirtualKeyCode": 82})
            s.wait_until(lambda: browser.evaluate(
                "document.getElementById('panel').className") == "hidden", "the red key")


if __name__ == "__main__":
    s.main()
