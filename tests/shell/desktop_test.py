"""End-to-end checks of the desktop program in a real X server and session bus.

Run inside `xvfb-run -a dbus-run-session -- python3 desktop_test.py ...` (see
run-desktop-test.sh). Each case launches the real program with a fresh
configuration folder and looks at it the way a user's desktop would: X
windows (python-xlib), the session bus (a test StatusNotifierWatcher with
Gio), and the page through WebKit's WebDriver. Screenshots of the real window
go to the artifacts folder.
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from gi.repository import Gio, GLib
from Xlib import X, Xatom, display, protocol

TITLE = "Ardvale Companion"
TRAY_LOG = "notification-area integration unavailable: "


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def pump(seconds):
    """Lets the test's own D-Bus objects answer while it waits."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_for(what, predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        pump(0.1)
    raise Failure(f"timed out waiting for {what}")


class Program:
    """One launch of ardvale-companion with its standard error kept."""

    def __init__(self, case, args, env):
        self.log_path = os.path.join(case.work, f"program-{len(case.programs)}.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([case.binary, *args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        case.programs.append(self)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_exit(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return self.proc.returncode
            pump(0.05)
        raise Failure(f"the program did not end within {timeout} s; log:\n{self.output()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Case:
    def __init__(self, options):
        self.binary = options.binary
        self.options = options
        self.artifacts = options.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="ardvale-desktop-")
        self.config = os.path.join(self.work, "config")
        os.makedirs(os.path.join(self.config, "ardvale"))
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, NO_AT_BRIDGE="1")
        self.programs = []
        self.helpers = []
        self.x = display.Display()

    def close(self):
        for program in self.programs:
            program.stop()
        for helper in self.helpers:
            if helper.poll() is None:
                helper.terminate()
                helper.wait(10)
        shutil.rmtree(self.work, ignore_errors=True)

    def launch(self, *args):
        return Program(self, args, self.env)

    def write_config(self, members):
        with open(os.path.join(self.config, "ardvale", "companion.json"), "w") as f:
            json.dump(members, f)

    # X windows

    def windows(self, viewable_only=True):
        """Top-level windows titled like the program's."""
        found = []
        for window in self.x.screen().root.query_tree().children:
            try:
                name = window.get_full_property(self.x.intern_atom("_NET_WM_NAME"),
                                                self.x.intern_atom("UTF8_STRING"))
                title = name.value.decode() if name else window.get_wm_name()
                if title != TITLE:
                    continue
                mapped = window.get_attributes().map_state == X.IsViewable
            except Exception:  # a window that went away meanwhile
                continue
            if mapped or not viewable_only:
                found.append(window)
        return found

    def the_window(self, timeout=30):
        return wait_for("the window", lambda: (self.windows() or [None])[0], timeout)

    def request_close(self, window):
        """What a window manager sends for the close button."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        subprocess.run(["import", "-window", "root", path], check=True)
        return path


# WebDriver ------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """Drives the real window through WebKitWebDriver on loopback."""

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def __init__(self, case, args):
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        log = open(os.path.join(case.work, "webdriver.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=case.env,
                                       stdout=log, stderr=subprocess.STDOUT)
        case.helpers.append(self.driver)
        wait_for("WebKitWebDriver", self._ready, 20)
        reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": case.binary, "args": ["--automation", *args]}}}})
        self.session = reply["sessionId"]

    def _ready(self):
        try:
            return self.request("GET", "/status")["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as err:
            raise Failure(f"WebDriver {method} {path}: {err.read().decode()}") from err

    def command(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def text_of(self, selector):
        """The text of the first element matching `selector`, or None. The
        page redraws on every state it is sent, so a found element can go
        stale before it is read: then it is looked up again."""
        for _ in range(20):
            try:
                found = self.command("POST", "/elements",
                                     {"using": "css selector", "value": selector})
                if not found:
                    return None
                return self.command("GET", f"/element/{found[0][self.ELEMENT]}/text")
            except Failure as failure:
                if "stale element" not in str(failure):
                    raise
                pump(0.1)
        raise Failure(f"{selector} stayed stale")

    def run_async(self, script):
        return self.command("POST", "/execute/async", {"script": script, "args": []})

    def quit(self):
        try:
            self.command("DELETE", "")
        except Failure:
            pass


# A StatusNotifierWatcher of our own on the private bus -------------------------

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


class Watcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._property, None)
        owned = []
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: owned.append(True), None)
        wait_for("the watcher's name", lambda: owned, 10)

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                self.items.append((sender, service))
            else:
                self.items.append((service, "/StatusNotifierItem"))
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        values = {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[0] for i in self.items]),
                  "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                  "ProtocolVersion": GLib.Variant("i", 0)}
        return values[name]

    def call(self, name, path, interface, method, args, reply_type):
        reply = self.bus.call_sync(name, path, interface, method, args,
                                   GLib.VariantType(reply_type), Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack()

    def item_properties(self, item):
        return self.call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]

    def menu_entries(self, item):
        """The icon's menu: label -> item id."""
        menu = self.item_properties(item)["Menu"]
        _, layout = self.call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return {child[1].get("label"): child[0] for child in layout[2]}

    def activate(self, item):
        """What a host sends for a middle click; a left click opens the menu."""
        self.bus.call_sync(item[0], item[1], "org.kde.StatusNotifierItem", "SecondaryActivate",
                           GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 10000, None)

    def click(self, item, label):
        menu = self.item_properties(item)["Menu"]
        entry = self.menu_entries(item)[label]
        self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 10000, None)


# The cases ------------------------------------------------------------------

def case_window(case):
    """Window with title and size; the page comes up; one instance; close ends it."""
    program = case.launch()
    window = case.the_window()
    hints = window.get_wm_normal_hints()
    check((hints.min_width, hints.min_height) == (920, 620),
          f"minimum size {hints.min_width}x{hints.min_height}")
    geometry = window.get_geometry()
    check((geometry.width, geometry.height) == (1180, 760),
          f"initial size {geometry.width}x{geometry.height}")
    pump(4)  # the page draws
    case.screenshot("window-wizard.png")

    # Without a notification-area host the program says so and runs on.
    wait_for("the tray log line", lambda: TRAY_LOG in program.output(), 10)
    check(program.proc.poll() is None, "the program ended without a tray")

    second = case.launch()
    check(second.wait_exit(10) == 0, "a second launch did not end with status 0")
    check(len(case.windows(viewable_only=False)) == 1, "a second window exists")
    check(program.proc.poll() is None, "the first instance ended")

    # Close-to-tray is off: closing the window ends the program.
    case.request_close(window)
    check(program.wait_exit(30) == 0, "closing the window did not end the program with 0")


def case_unknown_switch(case):
    """An unknown switch ends with status 2 and the usage, before any window."""
    for args, status in ((["--no-such-switch"], 2), (["-developer=maybe"], 2), (["-help"], 0)):
        program = case.launch(*args)
        check(program.wait_exit(10) == status, f"{args}: status {program.proc.returncode}")
        check("usage: ardvale-companion" in program.output(), f"{args}: no usage text")
        check(not case.windows(viewable_only=False), f"{args}: a window appeared")


def case_tray(case):
    """The icon on a watcher; close-to-tray hides; the menu shows and quits."""
    watcher = Watcher()
    case.write_config({"close_to_tray": True})
    program = case.launch()
    window = case.the_window()
    item = wait_for("the icon's registration", lambda: (watcher.items or [None])[0], 20)
    properties = watcher.item_properties(item)
    check(properties.get("Title") == TITLE, f"icon title {properties.get('Title')!r}")
    check(properties.get("Status") == "Active", f"icon status {properties.get('Status')!r}")
    entries = watcher.menu_entries(item)
    check(list(entries) == ["Show Ardvale Companion", "Quit"], f"menu {list(entries)}")
    check(TRAY_LOG not in program.output(), "tray reported unavailable with a watcher")

    case.request_close(window)
    wait_for("the window to hide", lambda: not case.windows(), 20)
    check(program.proc.poll() is None, "closing with close-to-tray on ended the program")

    watcher.click(item, "Show Ardvale Companion")
    wait_for("the window to come back", lambda: case.windows(), 20)

    case.request_close(case.the_window())
    wait_for("the window to hide again", lambda: not case.windows(), 20)
    second = case.launch()
    check(second.wait_exit(10) == 0, "a second launch did not end with status 0")
    wait_for("the second launch to show the window", lambda: case.windows(), 20)
    check(len(case.windows(viewable_only=False)) == 1, "a second window exists")

    # Activating the icon (a middle click) shows the window.
    case.request_close(case.the_window())
    wait_for("the window to hide before activation", lambda: not case.windows(), 20)
    watcher.activate(item)
    wait_for("the icon's activation to show the window", lambda: case.windows(), 20)

    # Quit ends the program from the tray, with the window hidden and
    # close-to-tray still on.
    case.request_close(case.the_window())
    wait_for("the window to hide before Quit", lambda: not case.windows(), 20)
    watcher.click(item, "Quit")
    check(program.wait_exit(30) == 0, "Quit did not end the program with status 0")
    check(TRAY_LOG not in program.output(), "tray reported unavailable")


def case_page(case):
    """The page loads from memory and shows the wizard from Snapshot."""
    driver = WebDriver(case, [])
    try:
        wait_for("the wizard", lambda: driver.text_of(".steps"), 30)
        check(driver.command("GET", "/title") == TITLE, "page title")
        check(driver.text_of("h1.page-title") == "Keep Albion prices moving", "wizard heading")
        state = driver.run_async(
            "const done = arguments[0];"
            "window.ardvale.call('Snapshot').then((s) => done({ ok: s }), (e) => done({ err: e }));")
        check("ok" in state and state["ok"]["linked"] is False, f"Snapshot: {state}")
        # A change made through the bridge comes back as a pushed state.
        pushed = driver.run_async(
            "const done = arguments[0];"
            "window.ardvale.on('companion:state', (s) => {"
            "  if (s.preferences.theme === 'dark') done(document.documentElement.dataset.theme);"
            "});"
            "window.ardvale.call('SetTheme', 'dark').catch((e) => done('refused: ' + e));")
        check(pushed == "dark", f"pushed state after SetTheme: {pushed!r}")
        refused = driver.run_async(
            "const done = arguments[0];"
            "window.ardvale.call('NoSuchOperation').then(() => done('resolved'), (e) => done(e));")
        check(isinstance(refused, str) and refused, f"unknown operation: {refused!r}")
        # Links away from the page never load in the window.
        driver.command("POST", "/execute/sync",
                       {"script": "location.href = 'https://example.invalid/'", "args": []})
        pump(1)
        check(driver.command("GET", "/url").startswith("ardvale://"), "navigated away")
    finally:
        driver.quit()


def start_keyring(case):
    """An unlocked Secret Service on the private bus, so that the account
    token's key is kept without a password prompt."""
    # The keyring keeps its files under the test's own folders.
    case.env.update(HOME=case.work, XDG_DATA_HOME=os.path.join(case.work, "data"))
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets"], env=case.env, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"test-password")
    keyring.stdin.close()
    case.helpers.append(keyring)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def owned():
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                              GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    wait_for("the keyring", owned, 20)


def case_scanner(case):
    """A linked computer replaying a capture shows the scanner."""
    service_log = os.path.join(case.work, "service.log")
    with open(service_log, "w") as log:
        service = subprocess.Popen([case.options.dev_service, "--port", "0", "--auto-approve"],
                                   stdout=log, stderr=subprocess.STDOUT)
    case.helpers.append(service)

    def service_url():
        with open(service_log) as f:
            match = re.search(r"http://127\.0\.0\.1:[0-9]+", f.read())
        return match.group(0) if match else None

    url = wait_for("the local service", service_url, 10)
    start_keyring(case)
    subprocess.run([case.options.cli, "link", "--base-url", url], env=case.env, check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    capture = os.path.join(case.work, "visits.pcap")
    subprocess.run([case.options.sample_capture, capture, "3"], check=True,
                   stdout=subprocess.DEVNULL)

    driver = WebDriver(case, ["--replay", capture])
    try:
        wait_for("the scanner", lambda: driver.text_of(".page-scanner"), 30)
        check(driver.text_of("h1.page-title") == "Market scanner", "scanner heading")
        pump(4)
        case.screenshot("window-scanner.png")
    finally:
        driver.quit()


CASES = {"window": case_window, "unknown-switch": case_unknown_switch, "tray": case_tray,
         "page": case_page, "scanner": case_scanner}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--cli")
    parser.add_argument("--dev-service")
    parser.add_argument("--sample-capture")
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    case = Case(options)
    try:
        CASES[options.case](case)
    except Failure as failure:
        print(f"desktop {options.case}: FAILED: {failure}", file=sys.stderr)
        for program in case.programs:
            print(f"--- {program.log_path}\n{program.output()[-4000:]}", file=sys.stderr)
        return 1
    finally:
        case.close()
    print(f"desktop {options.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
