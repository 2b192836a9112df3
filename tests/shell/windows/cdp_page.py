"""The Windows program's page, read and clicked through the Chrome DevTools
Protocol: the port a WebView2 opens when started with
WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=N, or the
WebView2 test host's Chromium. The same calls as the Linux journeys' page
(texts, count, click, wait_text, call, shoot), so that a journey reads alike
on both engines.

Needs only the standard library and websocket-client (Debian's
python3-websocket).
"""

import base64
import itertools
import json
import os
import sys
import time
import urllib.request

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from page_queries import PageQueries  # noqa: E402

ORIGIN = "https://companion.ardvale.example/"


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout=30, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


class CdpPage(PageQueries):
    """The page target of the program's web view on CDP port `port`; found
    again whenever the page is replaced (a new controller, a new browser)."""

    failure = Failure
    wait_for = staticmethod(wait_for)
    pause = staticmethod(time.sleep)

    def __init__(self, port, artifacts, timeout=60):
        self.port = port
        self.artifacts = artifacts
        self.ids = itertools.count(1)
        self.socket = None
        self.session = None
        self.attach(timeout)

    # The connection --------------------------------------------------------

    def _page_target(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=5) as r:
                targets = json.load(r)
        except OSError:
            return None
        for target in targets:
            if target.get("type") == "page" and target.get("url", "").startswith(ORIGIN):
                return target
        return None

    def attach(self, timeout=60):
        """Connects to the browser and attaches to the program's page."""
        self.detach()
        target = wait_for("the program's page on the CDP port", self._page_target, timeout, 0.25)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/version", timeout=5) as r:
            browser = json.load(r)["webSocketDebuggerUrl"]
        self.socket = websocket.create_connection(browser, timeout=30, suppress_origin=True)
        self.session = self.command("Target.attachToTarget",
                                    {"targetId": target["id"], "flatten": True},
                                    session=False)["sessionId"]
        return self

    def detach(self):
        if self.socket:
            try:
                self.socket.close()
            except OSError:
                pass
        self.socket = None
        self.session = None

    def command(self, method, params=None, session=True):
        message_id = next(self.ids)
        message = {"id": message_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") != message_id:
                continue  # an event, or a reply nobody waits for
            if "error" in reply:
                raise Failure(f"{method}: {reply['error'].get('message')}")
            return reply.get("result", {})

    # What the journeys use ----------------------------------------------------

    def evaluate(self, expression, awaited=False):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "awaitPromise": awaited})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise Failure(f"the page's script failed: {text}")
        return result.get("result", {}).get("value")

    def script(self, body, *args):
        """Runs `body` as a function of `arguments`, as WebDriver does."""
        return self.evaluate(f"(function() {{ {body} }}).apply(null, {json.dumps(list(args))})")

    def click(self, selector, timeout=20):
        """Clicks the middle of the first element matching `selector` with the
        mouse, as a user would, waiting for it to appear."""
        def place():
            return self.script(
                "const e = document.querySelector(arguments[0]);"
                "if (!e) return null;"
                "e.scrollIntoView({block: 'center'});"
                "const r = e.getBoundingClientRect();"
                "return r.width && r.height ? [r.left + r.width / 2, r.top + r.height / 2] : null;",
                selector)
        x, y = wait_for(f"something to click at {selector}", place, timeout)
        for kind in ("mousePressed", "mouseReleased"):
            self.command("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                      "button": "left", "clickCount": 1})

    def call(self, name, *args):
        """Calls the program through the page's bridge."""
        reply = self.evaluate(
            f"window.ardvale.call({json.dumps(name)}, ...{json.dumps(list(args))})"
            ".then((v) => ({ ok: v ?? null }), (e) => ({ err: String(e) }))", awaited=True)
        if "err" in reply:
            raise Failure(f"{name}: {reply['err']}")
        return reply["ok"]

    def take_screenshot(self, name):
        data = self.command("Page.captureScreenshot", {"format": "png"})["data"]
        path = os.path.join(self.artifacts, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path



def main():
    """Checks a running program's page over CDP and takes its screenshots:
    on Windows, the program started with
    WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=PORT."""
    import argparse
    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--artifacts", default=".")
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    page = CdpPage(options.port, options.artifacts)
    state = page.call("Snapshot")
    title = wait_for("the page drawn", lambda: (page.texts("h1") or [None])[0], 30)
    print(f"page: {title!r}; phase {state.get('phase')!r}, linked {state.get('linked')}")
    refused = page.evaluate("""
      new Promise((resolve) => {
        const webview = window.chrome.webview;
        const heard = (e) => {
          if (e.data && e.data.id === 987656) { webview.removeEventListener('message', heard); resolve(e.data); }
        };
        webview.addEventListener('message', heard);
        webview.postMessage(JSON.stringify({id: 987656, bridge: 'cdpcheck0bridge', name: '', args: '[]'}));
        setTimeout(() => resolve(null), 10000);
      })""", awaited=True)
    if not refused or refused.get("ok") is not False or refused.get("bridge") != "cdpcheck0bridge":
        raise Failure(f"a refused call was answered with {refused}")
    page.shoot("page")
    print(f"the bridge answers and refuses; screenshots in {options.artifacts}")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAIL: {failure}")
        raise SystemExit(1)
