#!/usr/bin/python3
"""Checks host.py against a real headless Chromium: a fake loader speaks the
wire protocol of README.md, and the test reads the page back through its own
CDP connection.

  /usr/bin/python3 host_test.py --host host.py --chromium /usr/bin/chromium --work DIR
"""

import argparse
import base64
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.request

import websocket

E_INVALIDARG = -2147024809
ORIGIN = "https://companion.test.example"
INDEX = ORIGIN + "/index.html"
MARK_VARIABLE = "ARDVALE_WEBVIEW2_HOST_CHROMIUM"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(probe, timeout, message):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.05)
    raise Failure("%s (last seen: %r)" % (message, last))


# ---------------------------------------------------------------- the page

CSP = "script-src 'self'"
PAGES = {
    "/index.html": ("text/html; charset=utf-8", """<!doctype html>
<html><head><title>Companion test</title>
<script>window.inlineRan = true;</script>
<script src="/app.js"></script></head>
<body><iframe src="/frame.html"></iframe></body></html>"""),
    "/app.js": ("text/javascript", """
window.order.push('page');
window.received = [];
const removed = () => window.received.push('a removed listener ran');
chrome.webview.addEventListener('message', (e) => window.received.push(e.data));
chrome.webview.addEventListener('message', removed);
chrome.webview.removeEventListener('message', removed);
chrome.webview.postMessage('hello');
chrome.webview.postMessage({kind: 'ready', list: [1, 'two', null], text: '\\u00e9 \\u2713'});
window.addEventListener('load', () => chrome.webview.postMessage('after-frame'));
"""),
    "/frame.html": ("text/html", '<!doctype html><script src="/frame.js"></script>'),
    "/frame.js": ("text/javascript", "chrome.webview.postMessage('from-frame');"),
}
BINARY = bytes([0, 1, 2, 255, 254]) + "é\r\n".encode("utf-8")
# Runs before every document's own scripts; sees the bridge already there.
ADD_SCRIPT = """window.order = ['addScript'];
window.bridgeAtAddScript = typeof (window.chrome && chrome.webview && chrome.webview.postMessage);"""


def companion_response(uri):
    """What the fake loader answers for a request on the companion origin:
    a resourceResponse without the request number, or None (no response)."""
    path = uri[len(ORIGIN):]
    if path in PAGES:
        kind, text = PAGES[path]
        headers = ["Content-Type: " + kind, "Content-Security-Policy: " + CSP,
                   "X-Companion: yes"]
        return {"status": 200, "reason": "OK", "headers": "\r\n".join(headers),
                "body": base64.b64encode(text.encode("utf-8")).decode()}
    if path == "/redirect.html":
        return {"status": 302, "reason": "Found", "headers": "Location: /index.html",
                "body": ""}
    if path == "/data.bin":
        return {"status": 200, "reason": "OK",
                "headers": "Content-Type: application/octet-stream",
                "body": base64.b64encode(BINARY).decode()}
    return {"status": 404, "reason": "Not Here", "headers": "Content-Type: text/plain",
            "body": base64.b64encode(b"nothing").decode()}


class PassServer:
    """A real HTTP server for requests the loader lets go on to the network."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"<!doctype html><title>Passed</title><p>served by the test server</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- fake loader

class FakeLoader:
    """Speaks the wire protocol as the test loader does and answers events
    like the program: files of the companion origin from PAGES, navigations
    to .../blocked.html cancelled, new windows handled."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(None)
        self.ids = itertools.count(1)
        self.replies = {}
        self.events = []
        self.cond = threading.Condition()
        self.closed = False
        self.write_lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, message):
        with self.write_lock:
            self.sock.sendall((json.dumps(message) + "\n").encode("utf-8"))

    def request(self, op, timeout=60, **fields):
        number = next(self.ids)
        self.send(dict(fields, id=number, op=op))
        with self.cond:
            self.cond.wait_for(lambda: number in self.replies or self.closed, timeout)
            check(number in self.replies, "no reply to %s within %ss" % (op, timeout))
            return self.replies.pop(number)

    def ok(self, op, **fields):
        reply = self.request(op, **fields)
        check(reply.get("ok") is True, "%s failed: %r" % (op, reply))
        return reply

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait_event(self, name, since=0, timeout=15, **match):
        def found():
            for event in self.events[since:]:
                if event.get("event") == name and all(event.get(k) == v
                                                      for k, v in match.items()):
                    return event
            return None

        with self.cond:
            self.cond.wait_for(lambda: found() or self.closed, timeout)
            event = found()
        check(event is not None, "no %s event %r within %ss" % (name, match, timeout))
        return event

    def events_since(self, since, name=None):
        with self.cond:
            return [e for e in self.events[since:] if name is None or e.get("event") == name]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _answer(self, event):
        kind = event.get("event")
        if kind == "resourceRequested":
            answer = {"op": "resourceResponse", "request": event["request"]}
            if event["uri"].startswith(ORIGIN + "/"):
                answer.update(companion_response(event["uri"]))
            self.send(answer)
        elif kind == "navigationStarting":
            self.send({"op": "navigationDecision", "navigation": event["navigation"],
                       "cancel": event["uri"].endswith("/blocked.html")})
        elif kind == "newWindowRequested":
            self.send({"op": "newWindowDecision", "request": event["request"],
                       "handled": True})

    def _read(self):
        stream = self.sock.makefile("rb")
        try:
            for line in stream:
                message = json.loads(line)
                with self.cond:
                    if "reply" in message:
                        self.replies[message["reply"]] = message
                    else:
                        self.events.append(message)
                    self.cond.notify_all()
                if "event" in message:
                    self._answer(message)
        except (OSError, ValueError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()


# ---------------------------------------------------------------- the test's CDP

class Page:
    """The test's own CDP connection to the page target."""

    def __init__(self, cdp_port, url_prefix):
        def find():
            for target in http_json("http://127.0.0.1:%d/json/list" % cdp_port):
                if target["type"] == "page" and target["url"].startswith(url_prefix):
                    return target
            return None

        target = wait_until(find, 15, "no page at %s" % url_prefix)
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"],
                                              suppress_origin=True, timeout=30)
        self.ids = itertools.count(1)

    def call(self, method, **params):
        number = next(self.ids)
        self.ws.send(json.dumps({"id": number, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == number:
                check("error" not in message, "%s: %r" % (method, message.get("error")))
                return message["result"]

    def eval(self, expression, gesture=False):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True, userGesture=gesture)
        check("exceptionDetails" not in result,
              "page threw on %r: %r" % (expression, result.get("exceptionDetails")))
        return result["result"].get("value")

    def close(self):
        self.ws.close()


def http_json(url, method="GET", timeout=10, body=None):
    data = json.dumps(body).encode() if body is not None else b""
    request = urllib.request.Request(url, method=method, data=data if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.load(answer)


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.host = None
        self.loaders = []
        self.pass_server = PassServer()

    def state(self):
        return http_json("http://127.0.0.1:%d/state" % self.ports["controlPort"])

    def control(self, path, body=None):
        return http_json("http://127.0.0.1:%d%s" % (self.ports["controlPort"], path), "POST",
                         body=body)

    def loader(self):
        loader = FakeLoader(self.ports["port"])
        self.loaders.append(loader)
        return loader

    def page(self, prefix=ORIGIN):
        return Page(self.ports["cdpPort"], prefix)

    def no_browser_within(self, seconds, why):
        wait_until(lambda: self.state()["browserProcesses"] == 0, seconds,
                   "Chromium processes left %s" % why)

    def start_host(self):
        ready = os.path.join(self.work, "ready.json")
        self.host = subprocess.Popen(
            [sys.executable, self.args.host, "--port", "0", "--cdp-port", "0",
             "--control-port", "0", "--chromium", self.args.chromium,
             "--work", os.path.join(self.work, "host"), "--ready-file", ready])
        wait_until(lambda: os.path.exists(ready) or self.host.poll() is not None, 15,
                   "host.py wrote no ready file")
        check(self.host.poll() is None, "host.py exited with %s" % self.host.returncode)
        with open(ready) as f:
            self.ports = json.load(f)

    def cleanup(self):
        for loader in self.loaders:
            loader.close()
        if self.host and self.host.poll() is None:
            self.host.send_signal(signal.SIGTERM)
            try:
                self.host.wait(15)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        # Whatever Chromium process of this run is still there (it carries
        # the variable host.py gives it, naming a folder under our work).
        left = []
        prefix = ("%s=%s" % (MARK_VARIABLE, self.work)).encode()
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    if any(v.startswith(prefix) for v in f.read().split(b"\0")):
                        with open("/proc/%s/stat" % name) as s:
                            if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                                left.append(int(name))
            except (OSError, ValueError, IndexError):
                continue
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.pass_server.close()
        return left

    def log_tail(self):
        try:
            with open(os.path.join(self.work, "host", "host.log")) as f:
                return "".join(f.readlines()[-40:])
        except OSError:
            return "(no host.log)"


def step(name):
    def wrap(function):
        function.step = name
        return function
    return wrap


@step("version without and with Chromium; createEnvironment, createController")
def environment(run, t):
    out = subprocess.run([run.args.chromium, "--version"], capture_output=True,
                         text=True).stdout
    expected = re.search(r"\d+\.\d+\.\d+\.\d+", out).group(0)
    check(t.ok("version")["version"] == expected, "version before Chromium runs")
    check(run.state()["browserProcesses"] == 0, "Chromium ran before createEnvironment")
    t.ok("createEnvironment", userDataFolder="C:\\users\\test\\WebView2",
         additionalArguments="")
    state = run.state()
    check(state["browserProcesses"] > 0 and state["cdpPort"] == run.ports["cdpPort"],
          "state after createEnvironment: %r" % state)
    browser = http_json("http://127.0.0.1:%d/json/version" % run.ports["cdpPort"])
    check(expected in browser["Browser"], "CDP answers for another Chromium: %r" % browser)
    check(t.ok("version")["version"] == expected, "version from the running Chromium")
    t.ok("createController", width=800, height=600)
    check(run.state()["controllers"] == 1, "no controller in /state")
    check(t.ok("addScript", script=ADD_SCRIPT).get("scriptId"), "addScript gave no scriptId")
    for uri in (ORIGIN + "/*", "http://127.0.0.1:%d/pass*" % run.pass_server.port):
        t.ok("addResourceFilter", uri=uri, context=0)
    bad = t.request("noSuchOp")
    check(bad["ok"] is False and isinstance(bad.get("hresult"), int) and bad["hresult"] < 0,
          "an unknown op was not refused with an HRESULT: %r" % bad)


@step("a filtered request the loader leaves alone goes on to the network")
def pass_through(run, t):
    uri = "http://127.0.0.1:%d/pass.html" % run.pass_server.port
    since = t.mark()
    t.ok("navigate", uri=uri)
    starting = t.wait_event("navigationStarting", since, uri=uri)
    requested = t.wait_event("resourceRequested", since, uri=uri)
    check(t.events.index(starting) < t.events.index(requested),
          "resourceRequested came before navigationStarting")
    check(requested["method"] == "GET" and requested["context"] == 1 and
          "User-Agent" in requested["headers"], "resourceRequested fields: %r" % requested)
    page = run.page(uri)
    try:
        wait_until(lambda: page.eval("document.body && document.body.innerText") ==
                   "served by the test server", 10, "the test server's page did not load")
    finally:
        page.close()
    check(run.pass_server.hits.count("/pass.html") == 1,
          "server hits: %r" % run.pass_server.hits)


@step("pages served by the loader: status, headers, CSP, body, addScript, bridge to the host")
def served_page(run, t):
    since = t.mark()
    t.ok("navigate", uri=INDEX)
    t.wait_event("webMessage", since, json='"after-frame"')
    messages = t.events_since(since, "webMessage")
    check([m["json"] for m in messages][0] == '"hello"', "first message: %r" % messages)
    check(json.loads(messages[1]["json"]) == {"kind": "ready", "list": [1, "two", None],
                                              "text": "é ✓"},
          "object message: %r" % messages[1])
    check(len(messages) == 3, "a frame's message reached the host: %r" % messages)
    check(all(m["source"] == INDEX for m in messages), "source: %r" % messages)
    starts = [e["uri"] for e in t.events_since(since, "navigationStarting")]
    check(starts == [INDEX], "navigationStarting for %r (an iframe is no navigation)" % starts)
    contexts = {e["uri"][len(ORIGIN):]: e["context"]
                for e in t.events_since(since, "resourceRequested")}
    contexts.pop("/favicon.ico", None)  # Chromium asks for it, or not
    check(contexts == {"/index.html": 1, "/app.js": 6, "/frame.html": 1, "/frame.js": 6},
          "resourceRequested contexts: %r" % contexts)
    page = run.page(INDEX)
    try:
        check(page.eval("document.title") == "Companion test", "title")
        check(page.eval("window.inlineRan === undefined"),
              "the inline script ran despite the Content-Security-Policy")
        check(page.eval("window.order") == ["addScript", "page"],
              "script order: %r" % page.eval("window.order"))
        check(page.eval("window.bridgeAtAddScript") == "function",
              "chrome.webview missing when the added script ran")
        fetched = page.eval("""(async () => {
            const missing = await fetch('/missing');
            const own = await fetch('/index.html');
            const data = new Uint8Array(await (await fetch('/data.bin')).arrayBuffer());
            return [missing.status, missing.statusText, await missing.text(),
                    own.headers.get('x-companion'), Array.from(data)];
        })()""")
        check(fetched == [404, "Not Here", "nothing", "yes", list(BINARY)],
              "fetched: %r" % fetched)
    finally:
        page.close()


@step("navigationStarting: a redirect is flagged; cancel keeps the old document")
def navigation_starting(run, t):
    since = t.mark()
    t.ok("navigate", uri=ORIGIN + "/redirect.html")
    t.wait_event("webMessage", since, json='"after-frame"')
    starts = [(e["uri"], e["redirected"]) for e in t.events_since(since, "navigationStarting")]
    check(starts == [(ORIGIN + "/redirect.html", False), (INDEX, True)],
          "navigationStarting through a redirect: %r" % starts)
    page = run.page(INDEX)
    try:
        page.eval("window.marker = 'old document'")
        since = t.mark()
        t.ok("navigate", uri=ORIGIN + "/blocked.html")
        t.wait_event("navigationStarting", since, uri=ORIGIN + "/blocked.html")
        time.sleep(1)
        check(page.eval("location.href + ' ' + window.marker") == INDEX + " old document",
              "the cancelled navigation replaced the document")
        check(not t.events_since(since, "resourceRequested"),
              "a cancelled navigation still requested its document")
    finally:
        page.close()


POSTED = [  # (json text, value the page receives)
    ('{"a":[1,2,{"b":"\\u00fc"}],"n":null}', {"a": [1, 2, {"b": "ü"}], "n": None}),
    ('"text with \\"quotes\\" and </script>"', 'text with "quotes" and </script>'),
    ("42", 42),
    ("[true,false]", [True, False]),
]


@step("postJson reaches the page's listener as the parsed value")
def post_json(run, t):
    bad = t.request("postJson", json="{not json")
    check(bad["ok"] is False and bad["hresult"] == E_INVALIDARG, "bad JSON: %r" % bad)
    page = run.page(INDEX)
    try:
        page.eval("window.received.length = 0")
        for text, _ in POSTED:
            t.ok("postJson", json=text)
        got = wait_until(lambda: (lambda r: r if len(r) >= len(POSTED) else None)(
            page.eval("window.received")), 10, "the page did not get every message")
        check(got == [value for _, value in POSTED], "received: %r" % got)
    finally:
        page.close()


@step("setBounds, setVisible, moveFocus, settings")
def window_state(run, t):
    t.ok("setBounds", x=10, y=20, width=640, height=480)
    t.ok("setVisible", visible=False)
    t.ok("moveFocus", reason=0)
    t.ok("settings", name="AreDevToolsEnabled", value=False)
    page = run.page(INDEX)
    try:
        size = wait_until(lambda: (lambda s: s if s == [640, 480] else None)(
            page.eval("[innerWidth, innerHeight]")), 5, "the page size did not follow setBounds")
    finally:
        page.close()
    state = run.state()
    check(state["bounds"] == [10, 20, 640, 480] and state["visible"] is False and
          state["focusMoves"] == 1 and state["settings"] == {"AreDevToolsEnabled": False},
          "state: %r" % state)
    t.ok("setVisible", visible=True)
    check(run.state()["visible"] is True, "setVisible true not recorded")


@step("window.open raises newWindowRequested; handled closes the new window")
def new_window(run, t):
    popup = ORIGIN + "/popup.html"
    page = run.page(INDEX)
    try:
        since = t.mark()
        opened = page.eval("window.open('%s') !== null" % popup, gesture=True)
        check(opened, "window.open gave no window")
        event = t.wait_event("newWindowRequested", since, uri=popup)
        check(event["userInitiated"] is True, "userInitiated: %r" % event)
    finally:
        page.close()

    def popup_gone():
        return not [p for p in http_json("http://127.0.0.1:%d/json/list" % run.ports["cdpPort"])
                    if p["type"] == "page" and p["url"] != INDEX]
    wait_until(popup_gone, 5, "the handled new window stayed open")


@step("crash-page: processFailed 1 and reload brings the page back; unresponsive: kind 2")
def crash(run, t):
    since = t.mark()
    run.control("/crash-page")
    t.wait_event("processFailed", since, kind=1)
    since = t.mark()
    t.ok("reload")
    t.wait_event("webMessage", since, json='"after-frame"', source=INDEX)
    page = run.page(INDEX)
    try:
        check(page.eval("document.title + ' ' + window.order.join()") ==
              "Companion test addScript,page", "the page after the crash")
    finally:
        page.close()
    since = t.mark()
    run.control("/unresponsive")
    t.wait_event("processFailed", since, kind=2)


@step("releaseEnvironment ends Chromium")
def release(run, t):
    t.ok("releaseEnvironment")
    run.no_browser_within(5, "after releaseEnvironment")
    check(run.state()["controllers"] == 0, "a controller outlived its environment")


@step("kill-browser: processFailed 0, a new Chromium on the same CDP port; dropping the "
      "connection ends it")
def restart(run, t):
    t = run.loader()
    t.ok("createEnvironment", userDataFolder="x", additionalArguments="")
    t.ok("createController", width=300, height=200)
    since = t.mark()
    run.control("/kill-browser")
    t.wait_event("processFailed", since, kind=0)
    run.no_browser_within(5, "after kill-browser")
    t.ok("createEnvironment", userDataFolder="x", additionalArguments="")
    t.ok("createController", width=300, height=200)
    uri = "http://127.0.0.1:%d/pass.html?again" % run.pass_server.port
    since = t.mark()
    t.ok("navigate", uri=uri)
    t.wait_event("navigationStarting", since, uri=uri)
    page = run.page(uri)
    try:
        wait_until(lambda: page.eval("document.title") == "Passed", 10,
                   "the new Chromium did not load the page")
        check(page.eval("[innerWidth, innerHeight]") == [300, 200], "size after restart")
    finally:
        page.close()
    t.close()
    run.no_browser_within(5, "after the loader's connection dropped")


@step("WebView2's timing: injected failures, a folder in use after release, late scripts")
def runtime_timing(run, t):
    t = run.loader()
    run.control("/fail-next", {"op": "createEnvironment", "hresult": 0x80070005})
    failed = t.request("createEnvironment", userDataFolder="busy", additionalArguments="")
    check(failed["ok"] is False and failed["hresult"] == 0x80070005 - (1 << 32),
          "an injected failure: %r" % failed)
    t.ok("createEnvironment", userDataFolder="busy", additionalArguments="",
         defaultBackground="FF101114")
    frames = len(run.state()["firstFrames"])
    t.ok("createController", width=300, height=200)
    check(len(run.state()["firstFrames"]) == frames + 1, "no first frame kept")
    started = time.monotonic()
    t.ok("addScript", script="window.late = true;")
    check(time.monotonic() - started >= 0.4, "addScript completed at once")
    t.ok("releaseEnvironment")
    again = t.request("createEnvironment", userDataFolder="busy", additionalArguments="")
    check(again["ok"] is False and again["hresult"] == 0x800700AA - (1 << 32),
          "a folder just let go was free: %r" % again)
    time.sleep(1.7)
    t.ok("createEnvironment", userDataFolder="busy", additionalArguments="")
    t.close()
    run.no_browser_within(5, "after the timing loader's connection dropped")


@step("a line that is not JSON drops the connection")
def bad_line(run, t):
    t = run.loader()
    t.sock.sendall(b"this is not JSON\n")
    with t.cond:
        t.cond.wait_for(lambda: t.closed, 5)
    check(t.closed, "the host kept a connection that sent a bad line")


STEPS = [environment, pass_through, served_page, navigation_starting, post_json, window_state,
         new_window, crash, release, restart, runtime_timing, bad_line]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    run = Run(args)
    failed = None
    try:
        run.start_host()
        t = run.loader()
        for function in STEPS:
            began = time.monotonic()
            function(run, t)
            print("ok   %-90s %5.1fs" % (function.step, time.monotonic() - began), flush=True)
    except Exception as exc:
        failed = (function.step if "function" in locals() else "start", exc)
        traceback.print_exc()
    finally:
        left = run.cleanup()
    if failed:
        print("FAIL %s: %s" % failed)
        print("---- host.log (end)\n" + run.log_tail())
        return 1
    if left:
        print("FAIL Chromium processes outlived host.py: %r" % left)
        return 1
    print("all %d steps passed" % len(STEPS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
