#!/usr/bin/python3
"""The WebView2 test host: runs Chromium headless and maps the test loader's
operations (README.md in this folder) onto the Chrome DevTools Protocol.

Run with Debian's /usr/bin/python3 (standard library plus python3-websocket).
"""

import argparse
import base64
import binascii
import concurrent.futures
import ctypes
import http.server
import itertools
import json
import os
import queue
import re
import secrets
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.request

import websocket

E_FAIL = -2147467259
E_NOTIMPL = -2147467263
E_INVALIDARG = -2147024809
# HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
E_INVALID_STATE = -2147019873

MAX_LINE = 64 * 1024 * 1024
# WebView2 installs a document script some time after it is asked to, and
# says so through the call's completion: a navigation that does not wait for
# it meets a first document without the script.
SCRIPT_DELAY = 0.5
# What an op returns when its reply is sent later, or never (a creation that
# never completes).
NO_REPLY = object()
# A browser that was let go (or ended) still holds its user data folder for a
# while, as WebView2's does until BrowserProcessExited: an environment for
# that folder made meanwhile fails with ERROR_BUSY's "resource in use".
FOLDER_RELEASE = 1.5
# A page that does not answer a probe within this long is reported
# unresponsive, and again each UNRESPONSIVE_AGAIN while it stays so, as
# WebView2 repeats the report.
UNRESPONSIVE_AFTER = 2.0
UNRESPONSIVE_AGAIN = 3.0
E_RESOURCE_IN_USE = 0x800700AA - (1 << 32)
LOG_TEXT = 80
# Given to Chromium, inherited by every process it starts.
MARK_VARIABLE = "ARDVALE_WEBVIEW2_HOST_CHROMIUM"

# CDP resource types onto COREWEBVIEW2_WEB_RESOURCE_CONTEXT.
CONTEXTS = {
    "Document": 1, "Stylesheet": 2, "Image": 3, "Media": 4, "Font": 5,
    "Script": 6, "XHR": 7, "Fetch": 8, "TextTrack": 9, "EventSource": 10,
    "WebSocket": 11, "Manifest": 12, "SignedExchange": 13, "Ping": 14,
    "CSPViolationReport": 15, "Other": 16, "Prefetch": 16, "Preflight": 16,
}
RESOURCE_TYPES = {}
for _name, _value in CONTEXTS.items():
    RESOURCE_TYPES.setdefault(_value, _name)


# ---------------------------------------------------------------- logging

class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8", buffering=1)

    def __call__(self, *parts):
        line = "%.3f %s\n" % (time.time(), " ".join(str(p) for p in parts))
        with self.lock:
            self.file.write(line)


def short(value):
    """A copy of a message fit for the log: long text is cut."""
    if isinstance(value, str):
        if len(value) > LOG_TEXT:
            return value[:LOG_TEXT] + "...(%d chars)" % len(value)
        return value
    if isinstance(value, dict):
        return {k: short(v) for k, v in value.items()}
    if isinstance(value, list):
        return [short(v) for v in value[:20]]
    return value


# ---------------------------------------------------------------- CDP

class CdpError(Exception):
    pass


class Cdp:
    """One websocket to the browser endpoint; a reader thread hands replies
    to waiting callers or callbacks and events to on_event."""

    def __init__(self, url, on_event, on_close, log):
        self.ws = websocket.create_connection(url, suppress_origin=True,
                                              enable_multithread=True)
        self.on_event = on_event
        self.on_close = on_close
        self.log = log
        self.ids = itertools.count(1)
        self.lock = threading.Lock()
        self.pending = {}
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True,
                                       name="cdp-reader")
        self.thread.start()

    def send(self, method, params=None, session=None, callback=None):
        """Sends a command; callback(result, error) runs on the reader thread."""
        message_id = next(self.ids)
        message = {"id": message_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session

        def report(result, error):
            if error is not None:
                self.log("cdp error", method, short(error))
            if callback:
                callback(result, error)

        with self.lock:
            if self.closed:
                report(None, {"message": "connection closed"})
                return message_id
            self.pending[message_id] = report
        try:
            self.ws.send(json.dumps(message))
        except Exception as exc:  # the reader thread reports the close
            with self.lock:
                self.pending.pop(message_id, None)
            report(None, {"message": "send failed: %s" % exc})
        return message_id

    def call(self, method, params=None, session=None, timeout=30):
        done = threading.Event()
        box = {}

        def finish(result, error):
            box["result"], box["error"] = result, error
            done.set()

        self.send(method, params, session, finish)
        if not done.wait(timeout):
            raise CdpError("%s: no answer in %ss" % (method, timeout))
        if box["error"] is not None:
            raise CdpError("%s: %s" % (method, box["error"].get("message")))
        return box["result"]

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass

    def _read(self):
        try:
            while True:
                text = self.ws.recv()
                if not text:
                    break
                message = json.loads(text)
                if "id" in message:
                    with self.lock:
                        callback = self.pending.pop(message["id"], None)
                    if callback:
                        callback(message.get("result"), message.get("error"))
                else:
                    try:
                        self.on_event(message.get("method"),
                                      message.get("params", {}),
                                      message.get("sessionId"))
                    except Exception as exc:
                        self.log("event handler failed", message.get("method"),
                                 repr(exc))
        except Exception as exc:
            self.log("cdp connection ended:", repr(exc))
        with self.lock:
            self.closed = True
            waiting = list(self.pending.values())
            self.pending.clear()
        for callback in waiting:
            callback(None, {"message": "connection closed"})
        self.on_close()


# ---------------------------------------------------------------- page bridge

BRIDGE_SCRIPT = r"""
(() => {
  const send = window[%(binding)s];
  try { delete window[%(binding)s]; } catch (e) {}
  if (typeof send !== 'function') return;
  const events = new EventTarget();
  const stringify = JSON.stringify, parse = JSON.parse;
  const webview = {
    postMessage(message) {
      const text = stringify(message);
      if (text === undefined) throw new TypeError('postMessage: the message is not JSON');
      send(text);
    },
    addEventListener(type, listener, options) {
      events.addEventListener(type, listener, options);
    },
    removeEventListener(type, listener, options) {
      events.removeEventListener(type, listener, options);
    },
  };
  if (typeof window.chrome !== 'object' || window.chrome === null) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', {value: Object.freeze(webview),
                                                   enumerable: true});
  Object.defineProperty(window, %(deliver)s, {value: (text) => {
    events.dispatchEvent(new MessageEvent('message', {data: parse(text)}));
  }});
  // What the page copies reaches the system's clipboard, as it does from
  // WebView2's browser process: through the asynchronous clipboard or the
  // copy command.
  const toSystem = window[%(clipboard)s];
  try { delete window[%(clipboard)s]; } catch (e) {}
  if (typeof toSystem !== 'function') return;
  const clipboard = navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === 'function') {
    const write = clipboard.writeText.bind(clipboard);
    clipboard.writeText = (text) => write(text).then((done) => { toSystem(String(text)); return done; });
  }
  document.addEventListener('copy', () => {
    const field = document.activeElement;
    const text = field && typeof field.value === 'string'
      ? field.value.substring(field.selectionStart, field.selectionEnd)
      : String(document.getSelection());
    if (text) toSystem(text);
  });
})();
"""


def parse_argb(text):
    """WEBVIEW2_DEFAULT_BACKGROUND_COLOR's AARRGGBB hex, as CDP's RGBA."""
    text = text.strip().lower()
    if text.startswith("0x"):
        text = text[2:]
    if not re.fullmatch(r"[0-9a-f]{8}", text):
        return None
    a, r, g, b = (int(text[i:i + 2], 16) for i in range(0, 8, 2))
    return {"r": r, "g": g, "b": b, "a": a / 255}


def wildcard_regex(uri):
    """WebView2's filter: `*` is any run of characters, the rest is literal."""
    return re.compile("".join(".*" if c == "*" else re.escape(c) for c in uri),
                      re.DOTALL)


def cdp_pattern(uri):
    """The same filter as a CDP urlPattern (where `?` and `\\` are special)."""
    return "".join("\\" + c if c in "?\\" else c for c in uri)


def parse_headers(text):
    headers = []
    for line in re.split(r"\r?\n", text or ""):
        if not line.strip():
            continue
        name, sep, value = line.partition(":")
        if sep and name.strip():
            headers.append({"name": name.strip(), "value": value.strip()})
    return headers


def format_headers(headers):
    return "\r\n".join("%s: %s" % (k, v) for k, v in (headers or {}).items())


# ---------------------------------------------------------------- loader link

class Loader:
    """One connection from the test loader: JSON lines both ways."""

    def __init__(self, host, sock, number):
        self.host = host
        self.sock = sock
        self.number = number
        self.write_lock = threading.Lock()
        self.requests = queue.Queue()
        self.alive = True

    def send(self, message):
        data = (json.dumps(message, ensure_ascii=False) + "\n").encode("utf-8")
        with self.write_lock:
            if not self.alive:
                return False
            try:
                self.sock.sendall(data)
            except OSError as exc:
                self.host.log("loader %d: write failed: %s" % (self.number, exc))
                return False
        if "event" in message:
            self.host.log("loader %d <- %s" % (self.number, json.dumps(short(message))))
        return True

    def run(self):
        worker = threading.Thread(target=self._work, daemon=True,
                                  name="loader-%d-requests" % self.number)
        worker.start()
        stream = self.sock.makefile("rb")
        try:
            while True:
                line = stream.readline(MAX_LINE + 1)
                if not line:
                    self.host.log("loader %d: connection closed" % self.number)
                    break
                if len(line) > MAX_LINE:
                    self.host.log("loader %d: line over %d bytes, dropping"
                                  % (self.number, MAX_LINE))
                    break
                try:
                    message = json.loads(line.decode("utf-8"))
                    if not isinstance(message, dict) or not isinstance(message.get("op"), str):
                        raise ValueError("not an object with an op")
                except ValueError as exc:
                    self.host.log("loader %d: bad message (%s), dropping: %s"
                                  % (self.number, exc, short(line.decode("utf-8", "replace"))))
                    break
                self.host.log("loader %d -> %s" % (self.number, json.dumps(short(message))))
                if "id" in message:
                    self.requests.put(message)
                else:
                    try:
                        self.host.on_loader_answer(self, message)
                    except Exception as exc:
                        self.host.log("loader %d: unusable answer (%r), dropping"
                                      % (self.number, exc))
                        break
        except OSError as exc:
            self.host.log("loader %d: read failed: %s" % (self.number, exc))
        finally:
            with self.write_lock:
                self.alive = False
            self.requests.put(None)
            worker.join()
            self.host.on_loader_closed(self)
            try:
                self.sock.close()
            except OSError:
                pass

    def _work(self):
        while True:
            message = self.requests.get()
            if message is None:
                return
            request_id = message["id"]
            try:
                fields = self.host.on_request(self, message)
                if fields is NO_REPLY:
                    continue
                reply = {"reply": request_id, "ok": True}
                reply.update(fields or {})
            except HostError as exc:
                reply = {"reply": request_id, "ok": False, "hresult": exc.hresult,
                         "error": str(exc)}
            except Exception as exc:
                self.host.log("loader %d: %s failed: %r" % (self.number, message["op"], exc))
                reply = {"reply": request_id, "ok": False, "hresult": E_FAIL,
                         "error": str(exc)}
            if not reply["ok"]:
                self.host.log("loader %d: %s answered %s" % (self.number, message["op"],
                                                             short(reply)))
            self.send(reply)


class HostError(Exception):
    def __init__(self, text, hresult=E_FAIL):
        super().__init__(text)
        self.hresult = hresult


# ---------------------------------------------------------------- the host

class Browser:
    """A running Chromium and what the host knows about its page."""

    def __init__(self, proc, data_dir):
        self.proc = proc
        self.data_dir = data_dir
        self.cdp = None
        self.stopping = False
        self.owner = None
        self.session = None       # the page target's flattened session
        self.target = None        # the page target id (= its main frame id)
        self.context_frames = {}  # executionContextId -> frameId
        self.frame_urls = {}      # frameId -> url
        self.filters = []         # (uri, context, regex)
        self.windows = []         # new window requests waiting for a target
        self.crashed = False      # the page's renderer died; no probe until it is back
        self.watched = False      # a thread probes whether the page answers


class Host:
    def __init__(self, args):
        self.args = args
        os.makedirs(args.work, exist_ok=True)
        self.log = Log(os.path.join(args.work, "host.log"))
        self.lock = threading.RLock()
        self.start_lock = threading.Lock()
        self.launcher = concurrent.futures.ThreadPoolExecutor(1, "chromium-launcher")
        self.browser = None
        self.browser_pid = None   # kept after exit, to count leftovers
        self.browser_mark = None
        self.starts = 0
        self.loaders = itertools.count(1)
        self.numbers = itertools.count(1)
        self.pending_navigations = {}
        self.pending_resources = {}
        self.pending_windows = {}
        self.state = {"visible": True, "bounds": [0, 0, 0, 0], "focusMoves": 0,
                      "settings": {}, "controllers": 0, "controllersMade": 0, "reloads": 0,
                      "positionChanges": 0, "violations": [], "firstFrames": [],
                      "pageFocused": False, "unresponsiveReports": 0}
        # Set: createController answers at once; cleared by /hold-controller,
        # it waits until /release-controller.
        self.controller_release = threading.Event()
        self.controller_release.set()
        # op -> what its next calls meet: an HRESULT to fail with, or "hang"
        # for a creation that never completes (POST /fail-next).
        self.failures = {}
        self.folder_busy_until = {}  # user data folder -> time.monotonic()
        self.folder = None           # the folder of the environment running now
        self.background = None
        self.binding = "__wv2b_" + secrets.token_hex(8)
        self.deliver = "__wv2d_" + secrets.token_hex(8)
        self.clipboard_binding = "__wv2c_" + secrets.token_hex(8)
        self.cdp_port = args.cdp_port or free_port()

    # ---- Chromium's life

    def start_browser(self, owner, extra):
        self.starts += 1
        data_dir = os.path.join(self.args.work, "chromium-%d" % self.starts)
        shutil.rmtree(data_dir, ignore_errors=True)
        os.makedirs(data_dir)
        command = [self.args.chromium, "--headless", "--no-sandbox", "--disable-gpu",
                   "--disable-quic", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   "--remote-debugging-port=%d" % self.cdp_port,
                   "--user-data-dir=" + data_dir] + extra + ["about:blank"]
        self.log("starting", " ".join(command))
        chromium_log = open(os.path.join(self.args.work, "chromium-%d.log" % self.starts), "wb")
        # Started from one long-lived thread: the parent-death signal is tied
        # to the thread that forks, and loader threads come and go.
        proc = self.launcher.submit(
            subprocess.Popen, command, stdin=subprocess.DEVNULL, stdout=chromium_log,
            stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, **{MARK_VARIABLE: data_dir}),
            preexec_fn=die_with_parent).result()
        chromium_log.close()
        browser = Browser(proc, data_dir)
        browser.owner = owner
        self.browser = browser
        self.browser_pid = proc.pid
        self.browser_mark = data_dir
        threading.Thread(target=self._watch, args=(browser,), daemon=True,
                         name="chromium-watch").start()
        deadline = time.monotonic() + 60
        info = None
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/version" % self.cdp_port,
                                            timeout=2) as answer:
                    info = json.load(answer)
                break
            except (OSError, ValueError):
                time.sleep(0.1)
        if info is None:
            self.stop_browser(browser)
            raise HostError("Chromium did not answer on port %d" % self.cdp_port)
        browser.cdp = Cdp(info["webSocketDebuggerUrl"],
                          lambda m, p, s: self.on_cdp_event(browser, m, p, s),
                          lambda: self.log("cdp closed"), self.log)
        browser.cdp.call("Target.setDiscoverTargets", {"discover": True})
        self.log("Chromium %d up: %s" % (proc.pid, info.get("Browser")))
        return browser

    def _watch(self, browser):
        code = browser.proc.wait()
        self.log("Chromium %d exited with %s" % (browser.proc.pid, code))
        with self.lock:
            ours = self.browser is browser
            if ours:
                self.browser = None
                self.state["controllers"] = 0
            intended = browser.stopping
            browser.stopping = True
        if browser.cdp:
            browser.cdp.close()
        kill_tree(browser.proc.pid, browser.data_dir)
        if ours and not intended and browser.owner and browser.owner.alive:
            browser.owner.send({"event": "processFailed", "kind": 0})

    def stop_browser(self, browser):
        """Kills Chromium and waits for it and every process it started."""
        if browser is None:
            return
        self.hold_folder()
        with self.lock:
            browser.stopping = True
            if self.browser is browser:
                self.browser = None
                self.state["controllers"] = 0
        if browser.cdp:
            browser.cdp.close()
        kill_tree(browser.proc.pid, browser.data_dir)
        try:
            browser.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.log("Chromium %d did not end" % browser.proc.pid)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and count_processes(browser.proc.pid, browser.data_dir):
            kill_tree(browser.proc.pid, browser.data_dir)
            time.sleep(0.05)
        shutil.rmtree(browser.data_dir, ignore_errors=True)

    def kill_browser(self):
        """Kills Chromium as if it crashed (the watcher reports it)."""
        browser = self.browser
        if browser is None:
            return False
        kill_tree(browser.proc.pid, browser.data_dir)
        browser.proc.wait(10)
        return True

    def browser_processes(self):
        if not self.browser_pid:
            return 0
        return count_processes(self.browser_pid, self.browser_mark)

    # ---- requests from the loader

    def need_browser(self):
        browser = self.browser
        if browser is None or browser.cdp is None:
            raise HostError("no environment", E_INVALID_STATE)
        return browser

    def need_page(self):
        browser = self.need_browser()
        if browser.session is None:
            raise HostError("no controller", E_INVALID_STATE)
        return browser

    def on_request(self, loader, message):
        op = message["op"]
        handler = getattr(self, "op_" + op, None)
        if handler is None:
            raise HostError("unknown op " + op, E_NOTIMPL)
        return handler(loader, message)

    def op_version(self, loader, message):
        browser = self.browser
        if browser is not None and browser.cdp is not None:
            product = browser.cdp.call("Browser.getVersion")["product"]
            return {"version": product.split("/")[-1]}
        out = subprocess.run([self.args.chromium, "--version"], capture_output=True,
                             text=True, timeout=30).stdout
        found = re.search(r"\d+\.\d+\.\d+\.\d+", out)
        if not found:
            raise HostError("no Chromium version in %r" % out[:100])
        return {"version": found.group(0)}

    def injected_failure(self, op):
        with self.lock:
            queued = self.failures.get(op)
            failure = queued.pop(0) if queued else None
        if failure == "hang":
            self.log(op, "left without an answer")
            return NO_REPLY
        if failure is not None:
            raise HostError("injected failure", failure)
        return None

    def op_createEnvironment(self, loader, message):
        if self.injected_failure("createEnvironment") is NO_REPLY:
            return NO_REPLY
        extra = message.get("additionalArguments") or ""
        if not isinstance(extra, str):
            raise HostError("additionalArguments is not text", E_INVALIDARG)
        folder = str(message.get("userDataFolder"))
        self.log("environment for", short(folder))
        with self.lock:
            busy = self.folder_busy_until.get(folder, 0) > time.monotonic()
        if busy and self.browser is None:
            raise HostError("the user data folder is still in use", E_RESOURCE_IN_USE)
        background = message.get("defaultBackground")
        with self.start_lock:
            self.folder = folder
            self.background = parse_argb(background) if isinstance(background, str) else None
            browser = self.browser
            if browser is not None:
                browser.owner = loader
                return {}
            self.start_browser(loader, [a for a in extra.split() if a.startswith("--")
                                        and not a.startswith(("--remote-debugging",
                                                              "--user-data-dir"))])
        return {}

    def op_releaseEnvironment(self, loader, message):
        self.stop_browser(self.browser)
        return {}

    def hold_folder(self):
        with self.lock:
            if self.folder is not None:
                self.folder_busy_until[self.folder] = time.monotonic() + FOLDER_RELEASE

    def op_createController(self, loader, message):
        if not self.controller_release.is_set():
            self.log("createController held")
            self.controller_release.wait()
        if self.injected_failure("createController") is NO_REPLY:
            return NO_REPLY
        browser = self.need_browser()
        width, height = int(message.get("width") or 0), int(message.get("height") or 0)
        cdp = browser.cdp
        if browser.session is None:
            pages = [t for t in cdp.call("Target.getTargets")["targetInfos"]
                     if t["type"] == "page" and not t.get("openerId")]
            if pages:
                target = pages[0]["targetId"]
            else:
                target = cdp.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = cdp.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
            browser.target, browser.session = target, session
            for method in ("Page.enable", "Runtime.enable", "Inspector.enable"):
                cdp.call(method, session=session)
            cdp.call("Runtime.addBinding", {"name": self.binding}, session)
            cdp.call("Runtime.addBinding", {"name": self.clipboard_binding}, session)
            cdp.call("Page.addScriptToEvaluateOnNewDocument", {
                "source": BRIDGE_SCRIPT % {"binding": json.dumps(self.binding),
                                           "deliver": json.dumps(self.deliver),
                                           "clipboard": json.dumps(self.clipboard_binding)}},
                session)
            if not browser.watched:
                browser.watched = True
                threading.Thread(target=self.watch_responsive, args=(browser,), daemon=True,
                                 name="responsive-probe").start()
            tree = cdp.call("Page.getFrameTree", session=session)["frameTree"]
            browser.frame_urls[tree["frame"]["id"]] = tree["frame"]["url"]
            self.update_fetch(browser)
        self.set_bounds(browser, [0, 0, width, height])
        # A new web view is white until a background colour is applied: the
        # one given through the environment comes before its first frame.
        self.apply_background(browser, self.background)
        with self.lock:
            self.state["controllers"] = 1
            self.state["controllersMade"] += 1
            made = self.state["controllersMade"]
        self.shoot_first_frame(browser, made)
        return {}

    def apply_background(self, browser, colour):
        browser.cdp.call("Emulation.setDefaultBackgroundColorOverride",
                         {"color": colour} if colour else {}, browser.session)

    def shoot_first_frame(self, browser, number):
        """What the new web view shows first, before any page of the program's."""
        shot = browser.cdp.call("Page.captureScreenshot", {"format": "png"}, browser.session)
        path = os.path.join(self.args.work, "first-frame-%d.png" % number)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        with self.lock:
            self.state["firstFrames"].append(path)

    def op_setBackground(self, loader, message):
        browser = self.need_page()
        colour = {k: int(message.get(k, 255)) for k in ("r", "g", "b")}
        colour["a"] = int(message.get("a", 255)) / 255
        self.apply_background(browser, colour)
        return {}

    def op_closeController(self, loader, message):
        browser = self.need_page()
        target, browser.session = browser.target, None
        # A new controller starts with no filters, like a new WebView2.
        browser.filters, browser.windows = [], []
        browser.context_frames, browser.frame_urls = {}, {}
        browser.cdp.call("Target.closeTarget", {"targetId": target})
        with self.lock:
            self.state["controllers"] = 0
        return {}

    def op_navigate(self, loader, message):
        uri = message.get("uri")
        if not isinstance(uri, str) or not uri:
            raise HostError("navigate needs a uri", E_INVALIDARG)
        browser = self.need_page()
        # The reply does not wait for the navigation: it may need the loader's
        # navigationDecision to go on.
        browser.cdp.send("Page.navigate", {"url": uri}, browser.session,
                         lambda result, error: result and result.get("errorText") and
                         self.log("navigate", short(uri), result["errorText"]))
        return {}

    def op_reload(self, loader, message):
        with self.lock:
            self.state["reloads"] += 1
        browser = self.need_page()
        browser.crashed = False
        browser.cdp.send("Page.reload", {}, browser.session)
        return {}

    def op_addScript(self, loader, message):
        browser = self.need_page()
        request_id, source = message["id"], str(message.get("script", ""))

        def install_later():
            time.sleep(SCRIPT_DELAY)
            try:
                result = browser.cdp.call("Page.addScriptToEvaluateOnNewDocument",
                                          {"source": source}, browser.session)
                reply = {"reply": request_id, "ok": True, "scriptId": result["identifier"]}
            except Exception as exc:
                reply = {"reply": request_id, "ok": False, "hresult": E_FAIL, "error": str(exc)}
            loader.send(reply)
        threading.Thread(target=install_later, daemon=True, name="add-script").start()
        return NO_REPLY

    def op_addResourceFilter(self, loader, message):
        uri = message.get("uri")
        context = int(message.get("context") or 0)
        if not isinstance(uri, str) or not uri or not 0 <= context <= 16:
            raise HostError("addResourceFilter needs a uri and a context", E_INVALIDARG)
        browser = self.need_page()
        browser.filters.append((uri, context, wildcard_regex(uri)))
        self.update_fetch(browser)
        return {}

    def update_fetch(self, browser):
        patterns = [{"urlPattern": "*", "resourceType": "Document", "requestStage": "Request"}]
        for uri, context, _ in browser.filters:
            pattern = {"urlPattern": cdp_pattern(uri), "requestStage": "Request"}
            if context:
                pattern["resourceType"] = RESOURCE_TYPES[context]
            patterns.append(pattern)
        browser.cdp.call("Fetch.enable", {"patterns": patterns}, browser.session)

    def op_postJson(self, loader, message):
        text = message.get("json")
        try:
            json.loads(text)
        except (TypeError, ValueError):
            raise HostError("postJson: not JSON", E_INVALIDARG)
        browser = self.need_page()
        expression = "(() => { const f = window[%s]; if (typeof f === 'function') f(%s); })()" % (
            json.dumps(self.deliver), json.dumps(text))
        browser.cdp.send("Runtime.evaluate", {"expression": expression}, browser.session,
                         self._log_exception)
        return {}

    def _log_exception(self, result, error):
        if result and result.get("exceptionDetails"):
            self.log("page threw:", short(json.dumps(result["exceptionDetails"])))

    def op_setBounds(self, loader, message):
        browser = self.need_page()
        bounds = [int(message.get(k) or 0) for k in ("x", "y", "width", "height")]
        self.set_bounds(browser, bounds)
        return {}

    def set_bounds(self, browser, bounds):
        if bounds[2] > 0 and bounds[3] > 0:
            browser.cdp.call("Emulation.setDeviceMetricsOverride", {
                "width": bounds[2], "height": bounds[3], "deviceScaleFactor": 1,
                "mobile": False}, browser.session)
        with self.lock:
            self.state["bounds"] = bounds

    def op_setVisible(self, loader, message):
        visible = bool(message.get("visible"))
        with self.lock:
            self.state["visible"] = visible
        browser = self.need_page()
        # Hidden, the page's window is minimised: the page is hidden as a
        # hidden WebView2's is (document.hidden, throttled timers).
        window = browser.cdp.call("Browser.getWindowForTarget", {"targetId": browser.target})
        browser.cdp.call("Browser.setWindowBounds", {
            "windowId": window["windowId"],
            "bounds": {"windowState": "normal" if visible else "minimized"}})
        self.update_focus(browser)
        return {}

    def op_focus(self, loader, message):
        """The web view's own window gained or lost the keyboard's focus."""
        with self.lock:
            self.state["pageFocused"] = bool(message.get("focused"))
        self.update_focus(self.need_page())
        return {}

    def update_focus(self, browser):
        # The page has the focus only while it is shown and its window has it.
        with self.lock:
            focused = self.state["visible"] and self.state["pageFocused"]
        browser.cdp.call("Emulation.setFocusEmulationEnabled", {"enabled": focused},
                         browser.session)

    def op_moveFocus(self, loader, message):
        with self.lock:
            self.state["focusMoves"] += 1
        browser = self.need_page()
        browser.cdp.call("Page.bringToFront", session=browser.session)
        return {}

    def op_settings(self, loader, message):
        name = message.get("name")
        if not isinstance(name, str):
            raise HostError("settings needs a name", E_INVALIDARG)
        with self.lock:
            self.state["settings"][name] = message.get("value")
        return {}

    # ---- CDP events

    def on_cdp_event(self, browser, method, params, session):
        if session is not None and session != browser.session:
            return
        if method == "Fetch.requestPaused":
            self.on_request_paused(browser, params)
        elif method == "Runtime.bindingCalled":
            self.on_binding(browser, params)
        elif method == "Runtime.executionContextCreated":
            context = params["context"]
            frame = (context.get("auxData") or {}).get("frameId")
            if frame:
                browser.context_frames[context["id"]] = frame
        elif method == "Runtime.executionContextDestroyed":
            browser.context_frames.pop(params.get("executionContextId"), None)
        elif method == "Runtime.executionContextsCleared":
            browser.context_frames.clear()
        elif method == "Page.frameNavigated":
            frame = params["frame"]
            browser.frame_urls[frame["id"]] = frame["url"] + frame.get("urlFragment", "")
        elif method == "Page.navigatedWithinDocument":
            browser.frame_urls[params["frameId"]] = params["url"]
        elif method == "Page.frameDetached":
            browser.frame_urls.pop(params.get("frameId"), None)
        elif method == "Inspector.targetCrashed":
            browser.crashed = True
            self.raise_event(browser, {"event": "processFailed", "kind": 1})
        elif method == "Page.windowOpen":
            self.on_window_open(browser, params)
        elif method == "Target.targetCreated":
            info = params["targetInfo"]
            if info.get("type") == "page" and browser.target and \
                    info.get("openerId") == browser.target:
                self.on_new_target(browser, info["targetId"])

    def watch_responsive(self, browser):
        """A busy page (a script that never yields) answers no probe: it is
        reported unresponsive, again and again while it stays busy."""
        while self.browser is browser and not browser.stopping:
            time.sleep(1)
            session = browser.session
            if session is None or browser.crashed or browser.cdp is None:
                continue
            answered = threading.Event()
            browser.cdp.send("Runtime.evaluate", {"expression": "0"}, session,
                             lambda result, error: answered.set())
            wait = UNRESPONSIVE_AFTER
            while not answered.wait(wait):
                if self.browser is not browser or browser.session != session or browser.crashed:
                    break
                self.log("the page did not answer for %.0f s" % wait)
                self.raise_event(browser, {"event": "processFailed", "kind": 2})
                with self.lock:
                    self.state["unresponsiveReports"] += 1
                wait = UNRESPONSIVE_AGAIN

    def raise_event(self, browser, event):
        owner = browser.owner
        if owner is None or not owner.alive:
            return False
        return owner.send(event)

    def on_request_paused(self, browser, params):
        if params.get("frameId") == browser.target and params.get("resourceType") == "Document":
            number = next(self.numbers)
            with self.lock:
                self.pending_navigations[number] = (browser, params)
            if self.raise_event(browser, {
                    "event": "navigationStarting", "navigation": number,
                    "uri": params["request"]["url"] + params["request"].get("urlFragment", ""),
                    "userInitiated": False,
                    "redirected": bool(params.get("redirectedRequestId"))}):
                return
            with self.lock:
                self.pending_navigations.pop(number, None)
        self.after_navigation(browser, params)

    def after_navigation(self, browser, params):
        request = params["request"]
        context = CONTEXTS.get(params.get("resourceType"), 16)
        matched = [f for f in browser.filters
                   if (f[1] in (0, context)) and f[2].fullmatch(request["url"])]
        if matched:
            number = next(self.numbers)
            with self.lock:
                self.pending_resources[number] = (browser, params)
            if self.raise_event(browser, {
                    "event": "resourceRequested", "request": number, "uri": request["url"],
                    "method": request.get("method", "GET"),
                    "headers": format_headers(request.get("headers")), "context": context}):
                return
            with self.lock:
                self.pending_resources.pop(number, None)
        browser.cdp.send("Fetch.continueRequest", {"requestId": params["requestId"]},
                         browser.session)

    def on_binding(self, browser, params):
        if params.get("name") == self.clipboard_binding:
            self.raise_event(browser, {"event": "clipboard", "text": params.get("payload", "")})
            return
        if params.get("name") != self.binding:
            return
        frame = browser.context_frames.get(params.get("executionContextId"))
        if frame is None or frame != browser.target:
            self.log("message from a frame other than the main one dropped")
            return
        self.raise_event(browser, {"event": "webMessage",
                                   "source": browser.frame_urls.get(frame, ""),
                                   "json": params.get("payload", "")})

    def on_window_open(self, browser, params):
        number = next(self.numbers)
        record = {"browser": browser, "target": None, "handled": None}
        with self.lock:
            self.pending_windows[number] = record
            browser.windows.append(record)
        self.raise_event(browser, {"event": "newWindowRequested", "request": number,
                                   "uri": params.get("url", ""),
                                   "userInitiated": bool(params.get("userGesture"))})

    def on_new_target(self, browser, target):
        with self.lock:
            waiting = [r for r in browser.windows if r["target"] is None]
            if not waiting:
                return
            record = waiting[0]
            record["target"] = target
            close = record["handled"]
            if close is not None:
                browser.windows.remove(record)
        if close:
            browser.cdp.send("Target.closeTarget", {"targetId": target})

    # ---- answers from the loader

    def on_loader_answer(self, loader, message):
        op = message["op"]
        if op == "navigationDecision":
            with self.lock:
                found = self.pending_navigations.pop(message.get("navigation"), None)
            if not found:
                self.log("navigationDecision for an unknown navigation")
                return
            browser, params = found
            if message.get("cancel"):
                browser.cdp.send("Fetch.failRequest", {"requestId": params["requestId"],
                                                       "errorReason": "Aborted"},
                                 browser.session)
            else:
                self.after_navigation(browser, params)
        elif op == "resourceResponse":
            with self.lock:
                found = self.pending_resources.pop(message.get("request"), None)
            if not found:
                self.log("resourceResponse for an unknown request")
                return
            browser, params = found
            self.respond(browser, params, message)
        elif op == "newWindowDecision":
            with self.lock:
                record = self.pending_windows.pop(message.get("request"), None)
                if not record:
                    self.log("newWindowDecision for an unknown request")
                    return
                record["handled"] = bool(message.get("handled"))
                target = record["target"]
                if target is not None:
                    record["browser"].windows.remove(record)
            if target is not None and record["handled"]:
                record["browser"].cdp.send("Target.closeTarget", {"targetId": target})
        elif op == "positionChanged":
            with self.lock:
                self.state["positionChanges"] += 1
        elif op == "violation":
            # The program broke one of WebView2's rules: the journeys fail on it.
            self.log("CONTRACT VIOLATION:", str(message.get("what")))
            with self.lock:
                self.state["violations"].append(str(message.get("what")))
        else:
            self.log("unknown answer", op)

    def respond(self, browser, params, message):
        request_id = params["requestId"]
        if message.get("status") is None:
            browser.cdp.send("Fetch.continueRequest", {"requestId": request_id},
                             browser.session)
            return
        try:
            status = int(message["status"])
            body = base64.b64decode(message.get("body") or "", validate=True)
        except (ValueError, TypeError, binascii.Error) as exc:
            self.log("resourceResponse unusable (%s): the request fails" % exc)
            browser.cdp.send("Fetch.failRequest", {"requestId": request_id,
                                                   "errorReason": "Failed"}, browser.session)
            return
        fulfil = {"requestId": request_id, "responseCode": status,
                  "responseHeaders": parse_headers(message.get("headers")),
                  "body": base64.b64encode(body).decode("ascii")}
        if message.get("reason"):
            fulfil["responsePhrase"] = str(message["reason"])
        browser.cdp.send("Fetch.fulfillRequest", fulfil, browser.session)

    # ---- loader connections

    def on_loader_closed(self, loader):
        with self.lock:
            browser = self.browser
            owned = browser is not None and browser.owner is loader
        if owned:
            self.log("the owning loader left: Chromium ends")
            self.stop_browser(browser)

    def serve_loaders(self, server):
        while True:
            sock, _ = server.accept()
            number = next(self.loaders)
            self.log("loader %d connected" % number)
            loader = Loader(self, sock, number)
            threading.Thread(target=loader.run, daemon=True,
                             name="loader-%d" % number).start()

    # ---- control port

    def control_state(self):
        with self.lock:
            state = dict(self.state)
            state["settings"] = dict(state["settings"])
            state["violations"] = list(state["violations"])
            state["firstFrames"] = list(state["firstFrames"])
        state["browserProcesses"] = self.browser_processes()
        state["cdpPort"] = self.cdp_port
        return state

    def control(self, path, body=None):
        if path == "/fail-next":
            op, failure = (body or {}).get("op"), (body or {}).get("hresult")
            if op not in ("createEnvironment", "createController") or not (
                    failure == "hang" or isinstance(failure, int)):
                return 400, {"ok": False, "error": "needs op and hresult"}
            if isinstance(failure, int) and failure >= 0x80000000:
                failure -= 1 << 32  # HRESULTs travel signed
            with self.lock:
                self.failures.setdefault(op, []).extend(
                    [failure] * int(body.get("count", 1)))
            return 200, {"ok": True}
        if path == "/unresponsive":
            browser = self.browser
            if browser is None or not self.raise_event(browser, {"event": "processFailed",
                                                                 "kind": 2}):
                return 409, {"ok": False, "error": "no loader"}
            return 200, {"ok": True}
        if path == "/crash-page":
            browser = self.browser
            if browser is None or browser.session is None:
                return 409, {"ok": False, "error": "no page"}
            browser.cdp.send("Page.crash", {}, browser.session)
            return 200, {"ok": True}
        if path == "/hold-controller":
            self.controller_release.clear()
            return 200, {"ok": True}
        if path == "/release-controller":
            self.controller_release.set()
            return 200, {"ok": True}
        if path == "/kill-browser":
            if not self.kill_browser():
                return 409, {"ok": False, "error": "no browser"}
            return 200, {"ok": True}
        return 404, {"ok": False, "error": "unknown"}


def make_control_handler(host):
    class Handler(http.server.BaseHTTPRequestHandler):
        def _answer(self, code, body):
            data = json.dumps(body).encode("utf-8")
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/state":
                self._answer(200, host.control_state())
            else:
                self._answer(404, {"ok": False, "error": "unknown"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = None
            if length:
                try:
                    body = json.loads(self.rfile.read(min(length, 65536)) or b"null")
                except ValueError:
                    body = None
            host.log("control", self.path, json.dumps(body))
            self._answer(*host.control(self.path, body))

        def log_message(self, *args):
            pass

    return Handler


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


# ---------------------------------------------------------------- processes

def die_with_parent():
    """In Chromium's child before exec: killed when the host goes away."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def read_stat(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            text = f.read().decode("ascii", "replace")
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # state, ppid, pgrp, session
    return fields[0], int(fields[1]), int(fields[2]), int(fields[3])


def marked(pid, mark):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:
        return False


def tree_of(root, data_dir):
    """Live processes of the Chromium started as `root`: its process group
    (it runs in a session of its own), its descendants, and the processes it
    moved out of both (crash handlers), found by the variable it was given."""
    mark = ("%s=%s" % (MARK_VARIABLE, data_dir)).encode()
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read_stat(int(name))
            if stat and stat[0] not in ("Z", "X"):
                stats[int(name)] = stat
    found = {pid for pid, s in stats.items()
             if pid == root or s[2] == root or s[3] == root or marked(pid, mark)}
    grew = True
    while grew:
        grew = False
        for pid, s in stats.items():
            if pid not in found and s[1] in found:
                found.add(pid)
                grew = True
    return found


def count_processes(root, data_dir):
    return len(tree_of(root, data_dir))


def kill_tree(root, data_dir):
    for pid in tree_of(root, data_dir):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cdp-port", type=int, default=0,
                        help="Chromium's remote debugging port (0: one free port, kept)")
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--work", required=True)
    parser.add_argument("--ready-file")
    args = parser.parse_args()

    host = Host(args)
    loaders = socket.socket()
    loaders.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    loaders.bind(("127.0.0.1", args.port))
    loaders.listen(8)
    control = ControlServer(("127.0.0.1", args.control_port), make_control_handler(host))
    threading.Thread(target=control.serve_forever, daemon=True, name="control").start()
    threading.Thread(target=host.serve_loaders, args=(loaders,), daemon=True,
                     name="accept").start()
    ports = {"port": loaders.getsockname()[1], "cdpPort": host.cdp_port,
             "controlPort": control.server_address[1]}
    host.log("listening", json.dumps(ports))
    if args.ready_file:
        partial = args.ready_file + ".part"
        with open(partial, "w") as f:
            json.dump(ports, f)
        os.replace(partial, args.ready_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        while not stop.wait(1):
            pass
    finally:
        host.log("host ends")
        host.stop_browser(host.browser)
    return 0


if __name__ == "__main__":
    sys.exit(main())
