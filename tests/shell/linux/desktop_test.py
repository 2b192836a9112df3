"""End-to-end checks of the desktop program in a real X server and session bus.

Run inside `xvfb-run -a dbus-run-session -- python3 desktop_test.py ...` (see
run-desktop-test.sh). Each case launches the real program with a fresh
configuration folder and looks at it the way a user's desktop would: X
windows (python-xlib), the session bus (a test StatusNotifierWatcher with
Gio), and the page through WebKit's WebDriver. Screenshots of the real window
go to the artifacts folder.
"""

import argparse
import ctypes
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from gi.repository import Gio, GLib
from Xlib import X, Xatom, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dev_service import DevService  # noqa: E402
from silent_server import SilentServer  # noqa: E402
import missing_glyphs  # noqa: E402

TITLE = "Ardvale Companion"
SIGNAL_LOG = "ending: asked to by signal"
TRAY_LOG = "notification-area integration unavailable: "
ALREADY_RUNNING = "ardvale-companion: already running; its window was asked to come forward"
CLI_CAPTURING = ("ardvale-companion: the command-line companion (ardvale-cli run) is capturing "
                 "for this user, so Ardvale Companion does not start; quit it first")
NO_TRAY_HINT = "This desktop shows no tray icon, so closing this window ends the program."
TRAY_ADDED = "notification-area icon added"
TRAY_GONE = "notification-area icon no longer shown: "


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

    def __init__(self, case, args, env, binary=None):
        self.log_path = os.path.join(case.work, f"program-{len(case.programs)}.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary or case.binary, *args], env=env, stdout=self.log,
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
        # A runtime folder of the test's own, apart from any program running
        # outside the test.
        self.runtime = os.path.join(self.work, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        # The program's log file goes here, never into the user's own.
        self.state = os.path.join(self.work, "state")
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.runtime,
                        XDG_STATE_HOME=self.state, NO_AT_BRIDGE="1")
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

    def log_file(self):
        return os.path.join(self.state, "ardvale", "companion.log")

    def config_path(self):
        return os.path.join(self.config, "ardvale", "companion.json")

    def write_config(self, members):
        with open(self.config_path(), "w") as f:
            json.dump(members, f)

    def break_config(self):
        """A configuration file that no program can load."""
        with open(self.config_path(), "w") as f:
            f.write("{not json")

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
    """Drives the real window through WebKitWebDriver on loopback. The test
    starts the program itself, with an inspector server on a free port, and
    the driver attaches to whichever process shows the page; the window may
    come and go under the program, so a session can be opened anew."""

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
    ATTACH_SECONDS = 30

    def __init__(self, case, args, binary=None):
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.case = case
        self.log_path = os.path.join(case.work, f"webdriver-{len(case.helpers)}.log")
        log = open(self.log_path, "w")
        # Told where the program's inspector server listens, the driver
        # attaches there instead of launching a browser of its own.
        self.inspector_port = free_port()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{self.inspector_port}"],
            env=case.env, stdout=log, stderr=subprocess.STDOUT)
        case.helpers.append(self.driver)
        wait_for("WebKitWebDriver", self._ready, 20)
        env = dict(case.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector_port}")
        self.program = Program(case, ["--automation", *args], env, binary)
        self.session = None
        self._attach()

    def _attach(self):
        """Opens a session on the program's page, asking again until its
        inspector server answers (the window shows a moment after start)."""
        body = {"capabilities": {"alwaysMatch": {}}}
        end = time.monotonic() + self.ATTACH_SECONDS
        while True:
            if self.program.proc.poll() is not None:
                raise Failure(f"the program ended ({self.program.proc.returncode}) before a "
                              f"session opened; log:\n{self.output()[-4000:]}")
            try:
                self.session = self.request("POST", "/session", body)["sessionId"]
                return
            except (Failure, OSError) as err:
                if time.monotonic() > end:
                    raise Failure(f"no session on the program's page within "
                                  f"{self.ATTACH_SECONDS} s: {err}") from err
            pump(0.5)

    def reattach(self):
        """A new session on the same program, e.g. once its window came back
        in a new process; the old session may be dead already."""
        self.quit()
        self.session = None
        self._attach()

    def program_pid(self):
        return self.program.proc.pid

    def exit_status(self, timeout):
        """The program's exit status, once it has ended by itself."""
        return self.program.wait_exit(timeout)

    def screenshot(self, name):
        """The page as the window shows it: taken from the X server, since
        WebDriver's own screenshot waits for a frame that a still page painted
        without compositing never draws."""
        return self.case.screenshot(name)

    def output(self):
        """What the program wrote, then the driver's log."""
        with open(self.log_path) as f:
            return self.program.output() + "\n--- webdriver\n" + f.read()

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

    def execute(self, script):
        return self.command("POST", "/execute/sync", {"script": script, "args": []})

    def quit(self):
        if self.session is None:
            return
        try:
            self.command("DELETE", "")
        except (Failure, OSError):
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
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>
"""


class Watcher:
    """The desktop's watcher, with a host (a panel that shows icons)
    registered with it unless `host` is false."""

    def __init__(self, host=True):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path)
        self.host = host
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object = self.bus.register_object("/StatusNotifierWatcher", info, self._call,
                                               self._property, None)
        owned = []
        self.name = Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                                   Gio.BusNameOwnerFlags.NONE,
                                                   lambda *a: owned.append(True), None)
        wait_for("the watcher's name", lambda: owned, 10)

    def set_host(self, host):
        """A panel registers with the watcher, or the last one leaves."""
        self.host = host
        signal = "StatusNotifierHostRegistered" if host else "StatusNotifierHostUnregistered"
        self.bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             signal, None)

    def leave(self):
        """The watcher ends, as when the panel that runs it quits."""
        Gio.bus_unown_name(self.name)
        self.bus.unregister_object(self.object)
        self.bus.flush_sync(None)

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
                  "IsStatusNotifierHostRegistered": GLib.Variant("b", self.host),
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

    def activate(self, item, method):
        """What a host sends for a left click (Activate) or a middle one
        (SecondaryActivate)."""
        self.bus.call_sync(item[0], item[1], "org.kde.StatusNotifierItem", method,
                           GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 10000, None)

    def click(self, item, label):
        menu = self.item_properties(item)["Menu"]
        entry = self.menu_entries(item)[label]
        self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 10000, None)


def read_log_file(case):
    """The program's log file, once checked to be its user's alone."""
    path = case.log_file()
    check(os.path.exists(path), f"no log file at {path}")
    for where, mode in ((os.path.dirname(path), 0o700), (path, 0o600)):
        actual = stat.S_IMODE(os.lstat(where).st_mode)
        check(actual == mode, f"{where} has mode {actual:o}, not {mode:o}")
    with open(path) as f:
        return f.read()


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
    check(ALREADY_RUNNING in second.output(), f"second launch said: {second.output()!r}")
    check(len(case.windows(viewable_only=False)) == 1, "a second window exists")
    check(program.proc.poll() is None, "the first instance ended")

    # A second launch hands over before it loads anything: a configuration
    # that cannot be loaded does not stop it.
    case.break_config()
    third = case.launch()
    check(third.wait_exit(10) == 0, "a second launch with a broken configuration did not end with 0")
    check(ALREADY_RUNNING in third.output(), f"third launch said: {third.output()!r}")

    # Close-to-tray is off: closing the window ends the program.
    case.request_close(window)
    check(program.wait_exit(30) == 0, "closing the window did not end the program with 0")

    # The log file keeps what the three launches said, the second ones'
    # refusals among the first one's lines: whole lines, none lost.
    log = read_log_file(case)
    said = {line for launch in case.programs for line in launch.output().splitlines()}
    stray = [line for line in log.splitlines() if line not in said]
    check(not stray, f"lines no launch said: {stray}\n{log}")
    check(log.count(" started on ") == 3 and log.count(ALREADY_RUNNING) == 2,
          f"not every launch's lines in the log file:\n{log}")
    check(log.endswith(" ardvale-companion ended\n"), f"the log file's last line:\n{log}")

    # The session ending (SIGTERM, as at log-out) ends the program in order,
    # like a close, even with close-to-tray on.
    case.write_config({"close_to_tray": True})
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        program = case.launch()
        case.the_window()
        program.proc.send_signal(signal_number)
        check(program.wait_exit(30) == 0,
              f"{signal_number.name} did not end the program in order: {program.proc.returncode}")
        check(SIGNAL_LOG in program.output(), f"{signal_number.name}: {program.output()[-2000:]}")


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

    # A left or a middle click on the icon shows the window.
    for method in ("Activate", "SecondaryActivate"):
        case.request_close(case.the_window())
        wait_for(f"the window to hide before {method}", lambda: not case.windows(), 20)
        watcher.activate(item, method)
        wait_for(f"{method} to show the window", lambda: case.windows(), 20)

    # Quit ends the program from the tray, with the window hidden and
    # close-to-tray still on.
    case.request_close(case.the_window())
    wait_for("the window to hide before Quit", lambda: not case.windows(), 20)
    watcher.click(item, "Quit")
    check(program.wait_exit(30) == 0, "Quit did not end the program with status 0")
    check(TRAY_LOG not in program.output(), "tray reported unavailable")


def case_tray_later(case):
    """A panel that starts after the program gets the icon, and close-to-tray
    then hides; once the panel has quit, closing ends the program."""
    case.write_config({"close_to_tray": True})
    program = case.launch()
    case.the_window()
    wait_for("the tray log line", lambda: TRAY_LOG in program.output(), 10)

    watcher = Watcher()
    item = wait_for("the icon's registration", lambda: (watcher.items or [None])[0], 20)
    check(watcher.item_properties(item).get("Title") == TITLE, "the icon has no title")
    wait_for("the icon to be shown", lambda: TRAY_ADDED in program.output(), 20)
    case.request_close(case.the_window())
    wait_for("the window to hide", lambda: not case.windows(), 20)
    check(program.proc.poll() is None, "closing with a late tray ended the program")
    watcher.click(item, "Show Ardvale Companion")
    window = case.the_window()

    watcher.leave()
    wait_for("the icon to be gone", lambda: TRAY_GONE in program.output(), 20)
    case.request_close(window)
    check(program.wait_exit(30) == 0, "closing without a tray did not end the program with 0")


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
        # A call the program cannot read at all is refused the same way.
        unreadable = driver.run_async(
            "const done = arguments[0];"
            "window.ardvale.call('x'.repeat(100)).then(() => done('resolved'), (e) => done(e));")
        check(unreadable == "unknown operation", f"overlong operation name: {unreadable!r}")
        # Links away from the page never load in the window.
        driver.execute("location.href = 'https://example.invalid/'")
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


def start_dev_service(case, *args):
    """Starts the dev service on a free port of 127.0.0.1 and gives its address."""
    service_log = os.path.join(case.work, "service.log")
    with open(service_log, "w") as log:
        service = subprocess.Popen([case.options.dev_service, "--port", "0", *args], stdout=log,
                                   stderr=subprocess.STDOUT)
    case.helpers.append(service)

    def service_url():
        with open(service_log) as f:
            match = re.search(r"http://127\.0\.0\.1:[0-9]+", f.read())
        return match.group(0) if match else None

    return wait_for("the local service", service_url, 10)


def case_scanner(case):
    """A linked computer replaying a capture shows the scanner."""
    url = start_dev_service(case, "--auto-approve")
    start_keyring(case)
    subprocess.run([case.options.cli, "link", "--base-url", url], env=case.env, check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    # Visits through a pipe that stays open: capture goes on after them.
    feed = VisitFeed(case, 3)
    feed.send(3)

    driver = WebDriver(case, ["--replay", feed.path])
    try:
        wait_for("the scanner", lambda: driver.text_of(".page-scanner"), 30)
        check(driver.text_of("h1.page-title") == "Market scanner", "scanner heading")
        pump(4)
        case.screenshot("window-scanner.png")

        # Covered by another window, the page holds its motion still.
        motion = ("return document.querySelector('.orbit-satellite').getAnimations()"
                  ".map((a) => a.playState).join()")
        check(driver.execute(motion) == "running", "the satellite does not turn")
        cover = cover_screen(case)
        # Held still means at rest, with no animation left running.
        wait_for("the motion to stop", lambda: driver.execute(motion) == "", 10)
        cover.destroy()
        case.x.sync()
        wait_for("the motion again", lambda: driver.execute(motion) == "running", 10)

        # Another window takes the focus: the motion runs a few seconds
        # more, then rests; focused again, it moves at once.
        window = case.the_window()
        other = case.x.screen().root.create_window(0, 0, 40, 40, 0, case.x.screen().root_depth,
                                                   X.InputOutput, X.CopyFromParent)
        other.map()
        case.x.sync()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(other.id)], check=True)
        pump(1)
        check(driver.execute(motion) == "running", "the motion stopped as soon as the focus left")
        wait_for("the motion to rest without the focus", lambda: driver.execute(motion) == "", 10)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True)
        wait_for("the motion with the focus back", lambda: driver.execute(motion) == "running", 3)
        other.destroy()
        case.x.sync()
    finally:
        driver.quit()
        feed.close()


def cover_screen(case):
    """A plain window over the whole screen, as another program's maximised
    window would be."""
    screen = case.x.screen()
    cover = screen.root.create_window(0, 0, screen.width_in_pixels, screen.height_in_pixels, 0,
                                      screen.root_depth, X.InputOutput, X.CopyFromParent,
                                      background_pixel=screen.white_pixel,
                                      override_redirect=True)
    cover.map()
    case.x.sync()
    return cover


def descendants(pid):
    """The processes below `pid`: its children, theirs, and so on."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read()
        except OSError:  # ended meanwhile
            continue
        parents[int(entry)] = int(fields[fields.rindex(")") + 2:].split()[1])
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, of in parents.items() if of == parent]
        found += children
        frontier += children
    return found


def process_names(pid):
    """The process's short name (cut to 15 characters) and its executable's
    file name; empty ones for a process that ended meanwhile."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "", ""
    return comm, exe


def window_program_pids(companion_pid):
    """The window programs that the companion started (and any program of
    ours below them)."""
    return [pid for pid in descendants(companion_pid)
            if any(name.startswith("ardvale-compani") for name in process_names(pid))]


def webkit_pids(companion_pid):
    """WebKit's helper processes anywhere below the companion."""
    return [pid for pid in descendants(companion_pid)
            if process_names(pid)[1].startswith("WebKit")]


def page_processes(pid):
    """The web processes that show the page of the program `pid`, whichever
    of its processes started them."""
    return [child for child in descendants(pid)
            if process_names(child)[0].startswith("WebKitWebProces")]


class VisitFeed:
    """Market visits for the program's --replay, given through a pipe a few
    at a time, as live capture sees them: the pipe stays open between them."""

    HEADER = 24  # a capture file's header; each packet then has 16 bytes of its own
    # The program reads a capture file in blocks of 256 KiB and waits for a
    # whole block, so visits in a pipe reach it only with a block's worth of
    # bytes after them: frames that carry no IP, which it passes over, as live
    # capture passes over other traffic.
    FILLER_BYTES = 320 << 10

    def __init__(self, case, visits):
        name = os.path.join(case.work, f"feed-{len(case.helpers)}-{id(self)}")
        recorded = name + ".pcap"
        subprocess.run([case.options.sample_capture, recorded, str(visits)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(recorded, "rb") as f:
            data = f.read()
        self.header, packets, at = data[:self.HEADER], [], self.HEADER
        while at < len(data):
            size = int.from_bytes(data[at + 8:at + 12], "little")
            packets.append(data[at:at + 16 + size])
            at += 16 + size
        check(len(packets) % visits == 0, f"{len(packets)} packets for {visits} visits")
        per_visit = len(packets) // visits
        self.visits = [b"".join(packets[i:i + per_visit]) for i in range(0, len(packets), per_visit)]
        frame = bytes(1500)
        no_ip = packets[-1][:8] + len(frame).to_bytes(4, "little") * 2 + frame
        self.filler = no_ip * (self.FILLER_BYTES // len(no_ip) + 1)
        self.sent = 0
        self.path = name + ".pipe"
        os.mkfifo(self.path)
        self.chunks = queue.Queue()
        self.chunks.put(self.header)
        threading.Thread(target=self._write, daemon=True).start()

    def _write(self):
        """Writes the chunks in order. A program that closes the pipe (its
        capture session ended, as at a logout) and opens it again reads a new
        stream: a capture header, then the chunks that did not reach the old
        session."""
        fd = os.open(self.path, os.O_WRONLY)  # waits for the program to open the pipe
        pending = None  # the chunk no reader has had yet
        try:
            while True:
                if self._reader_gone(fd):
                    fd = self._reopen(fd)
                if pending is None:
                    try:
                        pending = self.chunks.get(timeout=0.2)
                    except queue.Empty:
                        continue
                    if pending is None:
                        break
                if self._sent(fd, pending):
                    pending = None
                else:
                    fd = self._reopen(fd)
        except OSError:  # the program is gone
            pass
        finally:
            os.close(fd)

    @staticmethod
    def _reader_gone(fd):
        watch = select.poll()
        watch.register(fd, select.POLLERR)
        return bool(watch.poll(0))

    def _reopen(self, fd):
        """Closes the old stream at once, so that what its reader left unread
        goes with it, and starts a new one for the next reader."""
        os.close(fd)
        fd = os.open(self.path, os.O_WRONLY)
        os.write(fd, self.header)
        return fd

    @staticmethod
    def _sent(fd, chunk):
        """Whether the whole chunk went into the pipe before its reader left."""
        chunk = memoryview(chunk)
        try:
            while chunk:
                chunk = chunk[os.write(fd, chunk):]
            return True
        except BrokenPipeError:
            return False

    def send(self, visits):
        """The next `visits` visits of the capture."""
        check(self.sent + visits <= len(self.visits), "the feed has no more visits")
        for visit in self.visits[self.sent:self.sent + visits]:
            self.chunks.put(visit)
        self.chunks.put(self.filler)
        self.sent += visits

    def close(self):
        self.chunks.put(None)


def case_no_bus(case):
    """Without a session bus a lock keeps one program: a second launch shows
    the first one's window, says so and ends with 0, without loading
    anything; the lock and its socket are the user's alone."""
    case.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(case.work, "no-bus")
    first = case.launch()
    window = case.the_window()
    wait_for("the tray log line", lambda: TRAY_LOG in first.output(), 10)
    for name in ("ardvale-companion.lock", "ardvale-companion.socket"):
        mode = stat.S_IMODE(os.lstat(os.path.join(case.config, "ardvale", name)).st_mode)
        check(mode == 0o600, f"{name} has mode {mode:o}")

    # Hidden, as a desktop hides a window; the second launch brings it back.
    subprocess.run(["xdotool", "windowunmap", "--sync", str(window.id)], check=True)
    wait_for("the window to hide", lambda: not case.windows(), 10)
    second = case.launch()
    check(second.wait_exit(20) == 0, "a second launch did not end with status 0")
    check(ALREADY_RUNNING in second.output(), f"second launch said: {second.output()!r}")
    wait_for("the first window to come back", lambda: case.windows(), 20)
    check(len(case.windows(viewable_only=False)) == 1, "a second window exists")

    # A second launch loads nothing before it hands over, not even a
    # configuration that cannot be loaded.
    case.break_config()
    third = case.launch()
    check(third.wait_exit(20) == 0, "a second launch with a broken configuration did not end with 0")
    check(ALREADY_RUNNING in third.output(), f"third launch said: {third.output()!r}")
    check(first.proc.poll() is None, "the first program ended")

    # A program that died leaves its socket behind; the next launch is the
    # program again.
    first.proc.kill()
    first.proc.wait()
    # Its window, left without a companion, ends by itself.
    wait_for("the dead program's window to end", lambda: not case.windows(viewable_only=False), 20)
    case.write_config({})
    fourth = case.launch()
    window = case.the_window()
    check(fourth.proc.poll() is None, f"the launch after a dead program ended: {fourth.output()!r}")
    case.request_close(window)
    check(fourth.wait_exit(30) == 0, "closing the window did not end the program with 0")


def case_startup_error(case):
    """A start that cannot go on (a configuration that cannot be loaded, a
    single-instance lock that cannot be taken, so the launch cannot be sure it
    is alone): the error goes to standard error and into a dialog; closing the
    dialog ends the program with 1."""
    lock = os.path.join(case.config, "ardvale", "ardvale-companion.lock")
    causes = [("configuration", case.break_config, "ardvale-companion: "),
              ("lock", lambda: os.mkdir(lock),
               "ardvale-companion: could not check that Ardvale Companion is not already running, so it does not start: ")]
    for name, cause, log_line in causes:
        case.write_config({})
        if os.path.exists(lock):
            os.remove(lock)
        cause()
        program = case.launch()
        dialog = case.the_window()
        geometry = dialog.get_geometry()
        check((geometry.width, geometry.height) != (1180, 760), f"{name}: the main window opened")
        wait_for("the log line", lambda: log_line in program.output(), 10)
        pump(1)  # the dialog draws
        case.screenshot(f"startup-error-{name}.png")
        check(program.proc.poll() is None, f"{name}: the program ended before the dialog was answered")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog.id)], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        check(program.wait_exit(20) == 1, f"{name}: closing the dialog did not end the program with 1")
        check(len(case.windows(viewable_only=False)) == 0, f"{name}: a window is left")
    os.rmdir(lock)


def case_cli_running(case):
    """While `ardvale-cli run` captures for the user, a desktop start says so
    in its dialog and on standard error, captures nothing and ends with 1;
    once the run has ended the desktop program starts."""
    case.write_config({})
    fifo = os.path.join(case.work, "capture.fifo")
    os.mkfifo(fifo)
    # The run waits on the pipe for its capture, holding the lock.
    cli_log = open(os.path.join(case.work, "cli.log"), "w")
    cli = subprocess.Popen([case.options.cli, "run", "--replay", fifo], env=case.env,
                           stdin=subprocess.DEVNULL, stdout=cli_log, stderr=subprocess.STDOUT)
    case.helpers.append(cli)
    lock = os.path.join(case.config, "ardvale", "ardvale-companion.lock")

    def held_by_cli():
        try:
            with open(lock) as f:
                return f.read().startswith("cli ")
        except FileNotFoundError:
            return False

    wait_for("the command-line run to take the lock", held_by_cli, 20)
    program = case.launch()
    dialog = case.the_window()
    geometry = dialog.get_geometry()
    check((geometry.width, geometry.height) != (1180, 760), "the main window opened")
    wait_for("the log line", lambda: CLI_CAPTURING in program.output(), 10)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog.id)], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    check(program.wait_exit(20) == 1, "closing the dialog did not end the program with 1")
    check(cli.poll() is None and held_by_cli(), "the command-line run lost the lock")

    # An empty capture ends the run.
    open(fifo, "wb").close()
    cli.wait(30)
    cli_log.close()
    later = case.launch()
    window = case.the_window()
    check(later.proc.poll() is None, f"the start after the run ended: {later.output()!r}")
    case.request_close(window)
    check(later.wait_exit(30) == 0, "closing the window did not end the program with 0")


def case_bus_and_no_bus(case):
    """One program per user whichever launch has a session bus: a launch
    without one (and with another runtime folder, as after `su`) hands over to
    a program on the bus, and a launch on the bus hands over to a program
    without one."""
    with_bus = dict(case.env)
    other_runtime = os.path.join(case.work, "other-runtime")
    os.makedirs(other_runtime, mode=0o700)
    without_bus = dict(case.env, XDG_RUNTIME_DIR=other_runtime,
                       DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(case.work, "no-bus"))
    for first_env, second_env, order in ((with_bus, without_bus, "bus first"),
                                         (without_bus, with_bus, "no bus first")):
        first = Program(case, (), first_env)
        window = case.the_window()
        wait_for("the tray log line", lambda: TRAY_LOG in first.output(), 10)
        second = Program(case, (), second_env)
        check(second.wait_exit(20) == 0, f"{order}: a second launch did not end with status 0")
        check(ALREADY_RUNNING in second.output(), f"{order}: second launch said: {second.output()!r}")
        check(first.proc.poll() is None, f"{order}: the first program ended")
        check(len(case.windows(viewable_only=False)) == 1, f"{order}: a second window exists")
        case.request_close(window)
        check(first.wait_exit(30) == 0, f"{order}: closing the window did not end the program")


def window_picture(window):
    """The window's pixels as X has them (no compositor: what the user sees)."""
    geometry = window.get_geometry()
    return window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xffffffff).data


def differing_share(a, b):
    """The share of sampled pixels that differ between two pictures."""
    if len(a) != len(b):
        return 1.0
    step = 4 * 7  # every seventh pixel
    samples = range(0, len(a) - 3, step)
    return sum(1 for i in samples if a[i:i + 3] != b[i:i + 3]) / len(samples)


def colours(picture):
    return len({bytes(picture[i:i + 3]) for i in range(0, len(picture) - 3, 4 * 97)})


def find_colour(picture, width, rgb, box):
    """The centre of the pixels of colour `rgb` inside `box` (left, top,
    right, bottom), or None."""
    bgr = bytes(reversed(rgb))  # X keeps 24-bit pixels as blue, green, red, pad
    left, top, right, bottom = box
    xs, ys = [], []
    for y in range(top, bottom):
        for x in range(left, right):
            i = (y * width + x) * 4
            if picture[i:i + 3] == bgr:
                xs.append(x)
                ys.append(y)
    return ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2) if xs else None


LIGHT_ACCENT = (0x7b, 0x60, 0x18)  # the light theme's accent; the dark one differs


def case_page_crash(case):
    """A page process that dies is replaced once: the new page reads the
    program's state and answers clicks. Dying twice within a minute ends the
    window's program, which the companion starts again."""
    # The page draws dark until it has the program's state: the light theme
    # shows that the new page read it.
    case.write_config({"theme": "light"})
    program = case.launch()
    window = case.the_window()
    geometry = window.get_geometry()
    steps_box = (0, 0, 300, 300)  # the wizard's steps, the current one in the accent colour
    body_box = (300, 300, geometry.width, geometry.height)  # its main button

    def settled():
        first = window_picture(window)
        pump(1)
        second = window_picture(window)
        return second if colours(second) > 8 and differing_share(first, second) == 0 else None
    welcome = wait_for("the page to draw", settled, 30)
    first_step = find_colour(welcome, geometry.width, LIGHT_ACCENT, steps_box)
    check(first_step, "no current step in the light theme's accent colour")

    # WebKit may keep a spare web process beside the page's: all of them go.
    crashed = wait_for("the page's process", lambda: page_processes(program.proc.pid), 10)
    for pid in crashed:
        os.kill(pid, signal.SIGKILL)
    wait_for("the reload log line",
             lambda: "the page's process ended (it crashed); loading the page again"
             in program.output(), 20)
    replaced = wait_for("a new page process", lambda: [
        pid for pid in page_processes(program.proc.pid) if pid not in crashed], 20)

    # A dead page leaves its last picture in the window, so looking as before
    # is not enough: the page must move on to its next step when its button
    # is clicked.
    def next_step():
        picture = settled()
        if picture is None:
            return None
        step = find_colour(picture, geometry.width, LIGHT_ACCENT, steps_box)
        if step and step[1] > first_step[1] + 20:
            return picture
        button = find_colour(picture, geometry.width, LIGHT_ACCENT, body_box)
        if button:
            subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(button[0]),
                            str(button[1]), "click", "1"], check=True)
        return None
    wait_for("the new page to answer a click", next_step, 40)
    case.screenshot("page-after-crash.png")
    check(program.proc.poll() is None, "the program ended after one crash")

    # A second crash within the minute ends the window's program; the
    # companion lives on and opens the window afresh, once.
    windows_before = window_program_pids(program.proc.pid)
    for pid in page_processes(program.proc.pid):
        os.kill(pid, signal.SIGKILL)
    wait_for("the window's program to be started again",
             lambda: "the window ended (status 1); starting it again" in program.output(), 30)
    check("the page's process ended again within a minute (it crashed)" in program.output(),
          "no log line for the second crash")
    wait_for("a new window program", lambda: [
        pid for pid in window_program_pids(program.proc.pid) if pid not in windows_before], 20)
    case.the_window()
    check(program.proc.poll() is None, "the companion ended with its window")


def linked_with_close_to_tray(case):
    """A linked computer with close-to-tray on; gives a capture of one visit
    to replay."""
    start_keyring(case)
    case.write_config({"base_url": "http://127.0.0.1:9", "close_to_tray": True,
                       "token": "av_desktoptesttoken00000000000000000000000000"})
    capture = os.path.join(case.work, "visits.pcap")
    subprocess.run([case.options.sample_capture, capture, "1"], check=True,
                   stdout=subprocess.DEVNULL)
    return capture


def case_no_tray_host(case):
    """No notification-area host: with close-to-tray on, the settings page says
    closing ends the program, and closing does."""
    capture = linked_with_close_to_tray(case)
    driver = WebDriver(case, ["--replay", capture])
    try:
        wait_for("the scanner", lambda: driver.text_of(".page-scanner"), 30)
        wait_for("the tray log line", lambda: TRAY_LOG in driver.output(), 20)
        driver.execute("document.querySelector('[data-page=settings]').click()")
        wait_for("the sentence by the tray switch",
                 lambda: NO_TRAY_HINT in (driver.text_of("#tray-hint") or ""), 20)
        pump(2)  # the window paints what the page now holds
        driver.screenshot("settings-no-tray.png")
        case.request_close(case.the_window())
        check(driver.exit_status(30) == 0, "closing did not end the program with 0")
    finally:
        driver.quit()


def case_tray_host_later(case):
    """A watcher without a host shows no icon: the settings page says closing
    ends the program until a panel registers, then closing hides; once the
    last panel has left, closing ends the program."""
    capture = linked_with_close_to_tray(case)
    watcher = Watcher(host=False)
    driver = WebDriver(case, ["--replay", capture])
    try:
        item = wait_for("the icon's registration", lambda: (watcher.items or [None])[0], 20)
        wait_for("the scanner", lambda: driver.text_of(".page-scanner"), 30)
        wait_for("the tray log line", lambda: TRAY_LOG in driver.output(), 20)
        driver.execute("document.querySelector('[data-page=settings]').click()")
        hint = lambda: driver.text_of("#tray-hint") or ""  # noqa: E731
        wait_for("the sentence by the tray switch", lambda: NO_TRAY_HINT in hint(), 20)

        watcher.set_host(True)
        wait_for("the icon to be shown", lambda: TRAY_ADDED in driver.output(), 20)
        wait_for("the sentence to go", lambda: hint() and NO_TRAY_HINT not in hint(), 20)
        case.request_close(case.the_window())
        wait_for("the window to hide", lambda: not case.windows(), 20)
        check(driver.program.proc.poll() is None, "closing with a host ended the program")

        watcher.click(item, "Show Ardvale Companion")
        window = case.the_window()
        watcher.set_host(False)
        wait_for("the icon to be gone", lambda: TRAY_GONE in driver.output(), 20)
        case.request_close(window)
        check(driver.exit_status(30) == 0, "closing without a host did not end the program with 0")
    finally:
        driver.quit()


def case_quit_during_call(case):
    """Closing the window while a page call waits on a silent service: the
    program cancels the call and ends cleanly, long before the call would
    have timed out."""
    service = SilentServer()
    case.write_config({"base_url": service.url})
    driver = WebDriver(case, [])
    try:
        wait_for("the wizard", lambda: driver.text_of(".steps"), 30)
        driver.execute("window.ardvale.call('BeginDeviceLink').catch(() => {})")
        wait_for("the call to reach the service", lambda: service.asked("/device/code"), 10)
        case.request_close(case.the_window())
        check(driver.exit_status(8) == 0, "the program did not end cleanly and soon")
        output = driver.output()
        for sign in ("CRITICAL", "AddressSanitizer", "runtime error", "Assertion"):
            check(sign not in output, f"{sign!r} in the program's output:\n{output[-4000:]}")
    finally:
        driver.quit()
        service.close()


class StandIn:
    """A copy of the companion with the stand-in window program beside it,
    acting out `plan`, one step for each window program started."""

    def __init__(self, case, name, plan):
        folder = os.path.join(case.work, name)
        os.makedirs(folder)
        self.binary = os.path.join(folder, "ardvale-companion")
        shutil.copy2(case.binary, self.binary)
        shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in_window.py"),
                     os.path.join(folder, "ardvale-companion-window"))
        self.plan = os.path.join(folder, "plan.json")
        with open(self.plan, "w") as f:
            json.dump(plan, f)
        self.env = dict(case.env, STAND_IN_PLAN=self.plan)
        self.case = case

    def launch(self):
        return Program(self.case, (), self.env, binary=self.binary)

    def log(self):
        try:
            with open(self.plan + ".log") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def starts(self):
        return [entry for entry in self.log() if "start" in entry]


def case_hostile_window(case):
    """The companion against window programs that misbehave: one that calls
    faster than calls return (each call answered, past a few in flight at
    once with a refusal, a call it cannot read too), one that is shown again
    while it ends after being closed (a new window starts), one that resets
    its socket as it closes or as it is asked to quit (an end, not a fault),
    one of another version (said plainly, and capturing goes on)."""
    service = SilentServer()
    case.write_config({"base_url": service.url})
    try:
        flood = StandIn(case, "flood", ["flood"])
        program = flood.launch()
        check(program.wait_exit(20) == 0, "the program did not end after its window closed")
        replies = {entry["reply"]: entry for entry in flood.log() if "reply" in entry}
        refused = [i for i in range(1, 41) if i in replies and "too many calls" in (replies[i]["error"] or "")]
        check(len(refused) >= 24, f"only {len(refused)} of 40 calls were refused at once: {replies}")
        check(77 in replies and replies[77]["ok"] is False, f"the unreadable call was not answered: {replies}")
        check(all(replies[i]["bridge"] == "5a1d0e7c9b3f" for i in replies if i != 78),
              f"a reply did not name the caller's bridge: {replies}")
        check(78 in replies and replies[78]["error"] == "bad bridge id" and replies[78]["bridge"] is None,
              f"the call without a bridge id was not refused as such: {replies}")
        check(flood.starts()[0]["args"][1:2] == ["--protocol=3"], f"started with {flood.starts()[0]}")
    finally:
        service.close()

    # Shown again (a second launch) while the closed window lingers: a new
    # window is started once the old one has gone; that one resets its
    # socket as it closes, which ends it like any close.
    again = StandIn(case, "again", ["linger", "reset"])
    program = again.launch()
    wait_for("the window to say it was closed",
             lambda: any(entry.get("said") == "closed" for entry in again.log()), 20)
    second = again.launch()
    check(second.wait_exit(20) == 0, "the second launch did not hand over")
    check(program.wait_exit(30) == 0, "the program did not end after its second window closed")
    check(len(again.starts()) == 2, f"window programs started: {again.starts()}")
    check("ending the window" not in program.output(), f"a reset after a close was taken for a fault:\n{program.output()}")

    # Asked to end (here by SIGTERM, as at log-out), a window that resets
    # its socket as it goes has ended as asked: no fault, nothing forced.
    quits = StandIn(case, "reset-on-quit", ["reset-on-quit"])
    program = quits.launch()
    wait_for("the window program", lambda: quits.starts(), 20)
    pump(1)
    program.proc.terminate()
    check(program.wait_exit(20) == 0, f"the program did not end with 0:\n{program.output()}")
    check({"heard": "quit"} in quits.log(), f"the window was not asked to quit: {quits.log()}")
    for fault in ("ending the window", "the window did not end when asked"):
        check(fault not in program.output(),
              f"a reset after the quit was taken for a fault:\n{program.output()}")

    # A window program of another version says so and ends; the companion
    # goes on.
    other = StandIn(case, "other", ["other-version"])
    program = other.launch()
    wait_for("the log line", lambda: "the window program was updated while this program ran" in program.output(), 20)
    pump(2)
    check(program.proc.poll() is None, "the program ended with a window of another version")
    check(len(other.starts()) == 1, "a window of another version was started again")
    program.proc.terminate()
    check(program.wait_exit(10) == 0, "the program did not end when asked")


def first_frame(sock, timeout):
    """The first framed message (a big-endian length, then JSON) the window
    program sends on `sock`."""
    data = b""
    end = time.monotonic() + timeout
    while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise Failure(f"no whole message from the window program within {timeout} s: {data!r}")
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise Failure(f"the window program closed its socket after {data!r}")
        data += chunk
    return json.loads(data[4:4 + struct.unpack(">I", data[:4])[0]])


def case_window_other_version(case):
    """The real window program started by a companion of another version:
    it first says which version it speaks, then tells the user in a dialog
    that the program was updated while it ran, and never shows the page;
    closed, it ends."""
    window_program = os.path.join(os.path.dirname(case.binary), "ardvale-companion-window")
    ours, theirs = socket.socketpair()
    log_path = os.path.join(case.work, "window.log")
    with open(log_path, "w") as log:
        window = subprocess.Popen([window_program, f"--channel-fd={theirs.fileno()}",
                                   "--protocol=999"], env=case.env, pass_fds=(theirs.fileno(),),
                                  stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    case.helpers.append(window)
    theirs.close()
    try:
        ready = first_frame(ours, 30)
        check(ready == {"window": "ready", "protocol": 3}, f"its first message: {ready}")
        dialog = case.the_window()
        kinds = dialog.get_full_property(case.x.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM)
        check(kinds and case.x.intern_atom("_NET_WM_WINDOW_TYPE_DIALOG") in kinds.value,
              "the window shown is not the dialog")
        hints = dialog.get_wm_normal_hints()
        check((hints.min_width, hints.min_height) != (920, 620), "the page's window was shown")
        case.screenshot("window-other-version.png")
        pump(2)
        check(window.poll() is None, "the window program ended before its dialog was closed")
        check(len(case.windows(viewable_only=False)) == 1, "a window besides the dialog exists")
        case.request_close(dialog)
        end = time.monotonic() + 20
        while window.poll() is None and time.monotonic() < end:
            pump(0.1)
        with open(log_path) as f:
            said = f.read()
        check(window.poll() == 0, f"the window program did not end with 0 once closed:\n{said}")
    finally:
        ours.close()


def case_restarted_window_calls(case):
    """A window program that dies with every call it may make at once still
    waiting on a silent service: the window started after it has slots of
    its own, and its first Snapshot is answered."""
    service = SilentServer()
    case.write_config({"base_url": service.url})
    try:
        stand_in = StandIn(case, "dies-calling", ["calls-and-die", "snapshot-answered"])
        program = stand_in.launch()
        check(program.wait_exit(90) == 0, "the program did not end after its second window closed")
        replies = [entry for entry in stand_in.log() if "reply" in entry]
        check(len(stand_in.starts()) == 2, f"window programs started: {stand_in.starts()}")
        check(replies and replies[0]["ok"] is True,
              f"the second window's Snapshot was not answered: {replies}\n{program.output()[-4000:]}")
    finally:
        service.close()


def programs_under(folder):
    """The pids of running programs started from `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if folder.encode() + b"/" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def case_stuck_window(case):
    """A window program that hangs after saying it was closed is ended, and
    a show meanwhile is served by a new window; a first one that never says
    it is ready is ended, and the program ends with 1 rather than capture
    with no window."""
    hang = StandIn(case, "hang", ["closed-and-hang", "normal"])
    program = hang.launch()
    wait_for("the window to say it was closed",
             lambda: any(entry.get("said") == "closed" for entry in hang.log()), 20)
    check(hang.launch().wait_exit(20) == 0, "the second launch did not hand over")
    wait_for("a new window", lambda: len(hang.starts()) == 2, 30)
    check(program.wait_exit(30) == 0, "the program did not end after its new window closed")
    check("did not end within 5 s of saying it was closed" in program.output(),
          f"no word of the hung window:\n{program.output()[-4000:]}")

    never = StandIn(case, "never-ready", ["never-ready"])
    program = never.launch()
    check(program.wait_exit(60) == 1, "the program did not end with 1")
    output = program.output()
    check("did not say it was ready within 30 s" in output and
          "ardvale-companion: the window cannot be shown: " in output,
          f"no word of the window that never was ready:\n{output[-4000:]}")
    check(not programs_under(os.path.dirname(never.binary)), "the stuck window program still runs")


def case_flooding_window(case):
    """A window program that sends nothing but unreadable frames is ended
    as a broken one, started once more, and then left closed; the companion
    logs the unreadable frames once for each with a count, and still hears
    SIGTERM."""
    flood = StandIn(case, "garbage", ["garbage"])
    program = flood.launch()
    wait_for("the flooding windows ended and the window left closed",
             lambda: "it stays closed until shown again" in program.output(), 30)
    output = program.output()
    check(output.count("messages that could not be read") == 2 and len(flood.starts()) == 2,
          f"the flooding windows were not ended as broken:\n{output[-4000:]}")
    ignored = [line for line in output.splitlines() if "ignored a message from the window" in line]
    check(len(ignored) == 2, f"{len(ignored)} lines for the unreadable frames of two windows")
    check(re.search(r"ignored messages from the window … and \d+ more like it", output),
          f"no count of the unreadable frames:\n{output[-4000:]}")
    program.proc.terminate()
    check(program.wait_exit(20) == 0, "the program did not end when asked after the flood")


def startup_ids(window, x):
    """The launch tokens X holds for `window`: its own and its client
    leader's (GTK puts its program's launch token on the leader)."""
    atom = x.intern_atom("_NET_STARTUP_ID")
    found = []
    holders = [window]
    leader = window.get_full_property(x.intern_atom("WM_CLIENT_LEADER"), Xatom.WINDOW)
    if leader:
        holders.append(x.create_resource_object("window", leader.value[0]))
    for holder in holders:
        value = holder.get_full_property(atom, x.intern_atom("UTF8_STRING"))
        if value:
            found.append(value.value.decode())
    return found


def case_launch_token(case):
    """A launch's activation token reaches the window it shows, so that a
    desktop that prevents focus stealing brings it forward: the first launch's
    for the first window, a second launch's for the running window."""
    first = Program(case, (), dict(case.env, DESKTOP_STARTUP_ID="ardvale-first_TIME1000"))
    window = case.the_window()
    wait_for("the first launch's token", lambda: "ardvale-first_TIME1000" in startup_ids(window, case.x), 10)
    subprocess.run(["xdotool", "windowunmap", "--sync", str(window.id)], check=True)
    wait_for("the window to hide", lambda: not case.windows(), 10)
    second = Program(case, (), dict(case.env, DESKTOP_STARTUP_ID="ardvale-second_TIME2000"))
    check(second.wait_exit(20) == 0, "the second launch did not hand over")
    window = case.the_window()
    wait_for("the second launch's token",
             lambda: "ardvale-second_TIME2000" in startup_ids(window, case.x), 10)
    case.request_close(window)
    check(first.wait_exit(30) == 0, "closing the window did not end the program")


def case_window_keeps_failing(case):
    """A window program that keeps failing after it once showed stays closed,
    and the tray's tooltip says so until a window started again is ready;
    the tray's Quit still ends the program."""
    watcher = Watcher()
    stand_in = StandIn(case, "failing", ["crash", "crash", "wait-for-quit"])
    program = stand_in.launch()
    item = wait_for("the icon's registration", lambda: (watcher.items or [None])[0], 20)
    wait_for("the window to be given up", lambda: "stays closed until shown again" in program.output(), 30)
    check(len(stand_in.starts()) == 2, f"window programs started: {stand_in.starts()}")
    tooltip = watcher.item_properties(item)["ToolTip"]
    check("kept failing" in tooltip[3], f"the tooltip says {tooltip}")
    check(program.proc.poll() is None, "the program ended")
    watcher.activate(item, "Activate")
    wait_for("a window shown again", lambda: {"said": "ready"} in stand_in.log(), 20)
    wait_for("the tooltip to be back to normal",
             lambda: watcher.item_properties(item)["ToolTip"][2:] == (TITLE, ""), 10)
    check(len(stand_in.starts()) == 3, f"window programs started: {stand_in.starts()}")
    watcher.click(item, "Quit")
    check(program.wait_exit(20) == 0, "the tray's Quit did not end the program")


def case_window_cannot_start(case):
    """A window program that cannot start (here: no display) at the first
    start ends the program with 1 and says why, rather than leave it
    capturing unseen."""
    env = dict(case.env, DISPLAY=":97", WAYLAND_DISPLAY="")
    program = Program(case, (), env)
    check(program.wait_exit(30) == 1, "the program did not end with 1")
    check("ardvale-companion: the window cannot be shown: " in program.output(),
          f"no log line:\n{program.output()}")


def own_display(case, size="1280x800"):
    """An X server of the test's own, with a screen of `size` pixels, which it
    can end as a sign-out does."""
    number = 150
    while os.path.exists(f"/tmp/.X11-unix/X{number}"):
        number += 1
    server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", f"{size}x24", "-nolisten",
                               "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.helpers.append(server)
    wait_for("the test's X server", lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 10)
    return server, f":{number}"


def case_session_ends(case):
    """Signing out ends the X server. Without a session bus, and so without
    an icon, the companion ends once its window cannot come back, in order
    and with 0; with a bus, it ends with the bus."""
    for with_bus in (False, True):
        server, display = own_display(case)
        env = dict(case.env, DISPLAY=display, WAYLAND_DISPLAY="")
        bus = None
        if with_bus:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, text=True)
            case.helpers.append(bus)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(case.work, "no-bus")
        program = Program(case, (), env)
        wait_for("the window program started",
                 lambda: "ardvale-companion-window 0.64.0 started" in program.output(), 30)
        time.sleep(1)
        server.terminate()
        server.wait(10)
        if bus:
            bus.terminate()
        else:
            # The session manager's SIGTERM can come while the program already
            # ends in order: it must not cut that short.
            wait_for("the ending", lambda: "the session has ended" in program.output(), 30)
            while program.proc.poll() is None:
                program.proc.send_signal(signal.SIGTERM)
                time.sleep(0.002)
        status = program.wait_exit(30)
        check(status == 0, f"the program did not end with 0 but {status}:\n{program.output()}")
        if not with_bus:
            check("the session has ended; ardvale-companion ends" in program.output(),
                  f"no log line for the ended session:\n{program.output()}")


def own_host_name(case, name):
    """Gives the test, and every program it starts, a host name of its own
    (a UTS namespace; in a user namespace of the same user when not root)."""
    # xvfb-run keeps the display's cookie under the old host name: a copy for
    # any host (family ffff) still lets the programs in.
    cookies = subprocess.run(["xauth", "nlist", os.environ["DISPLAY"]], check=True,
                             capture_output=True, text=True).stdout
    xauthority = os.path.join(case.work, "Xauthority")
    subprocess.run(["xauth", "-q", "-f", xauthority, "nmerge", "-"], check=True, text=True,
                   input=re.sub(r"^[0-9a-f]{4}", "ffff", cookies, flags=re.M))
    # The test's own X clients (screenshots) and the programs it starts.
    os.environ["XAUTHORITY"] = case.env["XAUTHORITY"] = xauthority
    libc = ctypes.CDLL(None, use_errno=True)
    new_user, new_uts = 0x10000000, 0x04000000
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(new_uts if uid == 0 else new_user | new_uts) != 0:
        raise Failure(f"no host name of the test's own: {os.strerror(ctypes.get_errno())}")
    if uid != 0:
        for file, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"),
                           ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{file}", "w") as f:
                f.write(text)
    socket.sethostname(name.encode())


# A computer's name in each script a user may give it; the scripts the page
# ships a face of its own for (display, data) are drawn in that face.
COMPUTER_NAMES = [
    ("Polish", "Zażółć gęślą jaźń", {"display", "data"}),
    ("Czech", "Příliš žluťoučký kůň", {"display", "data"}),
    ("Vietnamese", "Máy tính của Nguyễn", {"display"}),
    ("Russian", "Компьютер Ивана", set()),
    ("Greek", "Υπολογιστής", set()),
    ("Chinese", "王小明的电脑", set()),
    ("Korean", "김철수의 컴퓨터", set()),
]
PAGE_FACES = [("display", "--face-display", "700"), ("body", "--face-body", "400"),
              ("data", "--face-data", "500")]


# The cuts of the page's faces, told apart by where their ranges begin.
FONT_CUTS = {"u+0-ff": "latin", "u+100-2ba": "latin-ext", "u+102-103": "vietnamese"}


def loaded_font_cuts(driver):
    """The page's own font files that the web view has fetched, as "face cut"."""
    faces = driver.execute("return [...document.fonts].filter((f) => f.status === 'loaded')"
                           "  .map((f) => [f.family, f.unicodeRange.split(',')[0].toLowerCase()])")
    return sorted(f"{family} {FONT_CUTS.get(first, first)}" for family, first in faces)


def case_names_in_every_script(case):
    """A computer named in Chinese shows its name in the sidebar, and names in
    Latin scripts, Cyrillic, Greek, Chinese and Korean draw in each of the
    page's faces with no missing-glyph box: in the page's own faces where it
    ships the script, else in the system's."""
    name = "王小明的电脑"
    own_host_name(case, name)
    start_keyring(case)
    case.write_config({"base_url": "http://127.0.0.1:9",
                       "token": "av_desktoptesttoken00000000000000000000000000"})
    driver = WebDriver(case, [])
    try:
        wait_for("the scanner", lambda: driver.text_of(".page-scanner"), 30)
        check(driver.text_of(".account-text") == f"Linked as {name}",
              f"sidebar: {driver.text_of('.account-text')!r}")
        driver.run_async("document.fonts.ready.then(() => arguments[0]())")
        # An English page fetches the latin cuts alone.
        english = loaded_font_cuts(driver)
        check(english == ["Bricolage Grotesque latin", "Spline Sans Mono latin"],
              f"an English page loaded {english}")
        # The heading in the display face, for the eye (the sheets below measure).
        driver.command("POST", "/execute/sync", {
            "script": "document.querySelector('h1.page-title').textContent = arguments[0]",
            "args": [COMPUTER_NAMES[1][1]]})
        pump(2)
        driver.screenshot("names-heading-and-sidebar.png")

        window = case.the_window()
        geometry = window.get_geometry()
        for face, token, weight in PAGE_FACES:
            layout = missing_glyphs.lay_out_sheet(driver, face, token, weight, COMPUTER_NAMES)
            check((layout["width"], layout["height"], layout["ratio"])
                  == (geometry.width, geometry.height, 1),
                  f"the page does not fill the window one to one: {layout}")
            check(layout["bottom"] <= layout["height"], "the sheet does not fit the window")
            driver.run_async("document.fonts.ready.then(() => arguments[0]())")
            pump(1)  # the window paints the sheet
            driver.screenshot(f"names-{face}-face.png")
            wrong = missing_glyphs.faults(window_picture(window), geometry.width, layout)
            check(not wrong, f"{face} face ({layout['stack']}):\n" + "\n".join(wrong))
        cuts = loaded_font_cuts(driver)
        check(cuts == ["Bricolage Grotesque latin", "Bricolage Grotesque latin-ext",
                       "Bricolage Grotesque vietnamese", "Spline Sans Mono latin",
                       "Spline Sans Mono latin-ext"], f"loaded for the names: {cuts}")
    finally:
        driver.quit()


def case_small_screen(case):
    """On a screen smaller than the window's usual size in device pixels (a
    scale of 2 on 1600 × 1000, 800 × 500 logical pixels), the first window
    opens no larger than the screen, with a minimum that fits it too."""
    width, height = 1600, 1000
    _, name = own_display(case, f"{width}x{height}")
    env = dict(case.env, DISPLAY=name, WAYLAND_DISPLAY="", GDK_SCALE="2")
    program = Program(case, (), env)
    x = display.Display(name)
    try:
        def window():
            for child in x.screen().root.query_tree().children:
                try:
                    if (child.get_wm_name() == TITLE
                            and child.get_attributes().map_state == X.IsViewable):
                        return child
                except Exception:  # gone meanwhile
                    pass
            return None
        shown = wait_for("the window on the small screen", window, 30)
        pump(3)  # the page draws
        geometry = shown.get_geometry()
        hints = shown.get_wm_normal_hints()
        subprocess.run(["import", "-display", name, "-window", "root",
                        os.path.join(case.artifacts, "small-screen-scale-2.png")], check=True)
        check(geometry.width <= width and geometry.height <= height,
              f"the window is {geometry.width}x{geometry.height} on a {width}x{height} screen")
        check(geometry.width >= width * 0.9 and geometry.height >= height * 0.9,
              f"the window is {geometry.width}x{geometry.height}: not fitted, only shrunk")
        check(hints.min_width <= width and hints.min_height <= height,
              f"its minimum {hints.min_width}x{hints.min_height} is larger than the screen")
    finally:
        x.close()
    program.stop()


# The window as a screen reader reads it ----------------------------------------

# The roles of what a user can press, switch or follow: each needs a name.
NAMED_ROLES = {"push button", "toggle button", "check box", "switch", "radio button", "link"}


def accessible_page(case):
    """The page's document in the window program's accessibility tree, read
    over AT-SPI as a screen reader reads it."""
    import pyatspi

    def document():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
            if app is None or app.name != "ardvale-companion-window":
                continue
            found = pyatspi.findDescendant(app, lambda node: node.getRoleName() == "document web")
            if found:
                return found
        return None
    return wait_for("the page's document over AT-SPI", document, 30)


def accessible_nodes(node):
    """`node` and everything below it: (role, name, attributes, text)."""
    found = []
    stack = [node]
    while stack:
        current = stack.pop()
        if current is None:
            continue
        try:
            current.clearCache()  # the page redraws: read the tree as it is now
            role, name = current.getRoleName(), current.name or ""
            attributes = current.getAttributes() or []
            try:
                text = current.queryText().getText(0, -1)
            except NotImplementedError:
                text = ""
            stack += [current.getChildAtIndex(i) for i in range(current.childCount)]
        except Exception:  # gone while it was read
            continue
        found.append((role, name, attributes, text))
    return found


def check_control_names(case, what):
    """Every button, switch, radio button and link of the page has a name."""
    nodes = accessible_nodes(accessible_page(case))
    controls = [(role, name) for role, name, _, _ in nodes if role in NAMED_ROLES]
    check(controls, f"{what}: no controls in the accessibility tree: {nodes[:40]}")
    nameless = [role for role, name in controls if not name.strip()]
    check(not nameless, f"{what}: controls without a name: {nameless} among {controls}")
    return nodes


def polite_texts(nodes):
    """The texts of the polite live regions."""
    return [text.strip() for _, _, attributes, text in nodes
            if {"container-live:polite", "live:polite"} & set(attributes)]


def may_capture():
    """Whether this process (and so the program it starts) holds the right to
    capture: CAP_NET_RAW among the effective capabilities."""
    with open("/proc/self/status") as f:
        mask = re.search(r"^CapEff:\s*([0-9a-f]+)", f.read(), re.M).group(1)
    return bool(int(mask, 16) >> 13 & 1)


def case_accessibility(case):
    """Over AT-SPI, the real window's controls all have names on each step of
    the first-run guide, on the scanner and on the settings page; a market
    visit delivered while the scanner is open is said in its polite live
    region."""
    del case.env["NO_AT_BRIDGE"]  # the window joins the session's accessibility bus
    service = DevService(case)
    start_keyring(case)
    case.write_config({"base_url": service.url})
    feed = VisitFeed(case, 2)
    driver = WebDriver(case, ["--replay", feed.path])
    try:
        current_step = ".step.is-current .step-name"
        wait_for("the guide", lambda: driver.text_of(current_step) == "Welcome", 30)
        check_control_names(case, "the guide's Welcome step")
        steps = ["Capture", "Connect", "Ready"]
        if not may_capture():
            print("accessibility: this machine lacks the capture right; the guide is read up to "
                  "its Capture step")
            steps = ["Capture"]
        for step in steps:
            if step != "Ready":
                driver.execute("document.querySelector('[data-action=onboarding-next]').click()")
            else:
                code = wait_for("the code", lambda: driver.text_of(".device-code"), 20)
                service.request("POST", "/device/approve",
                                form={"code": code, "decision": "approve"})
            wait_for(f"the {step} step", lambda: driver.text_of(current_step) == step, 30)
            if step == "Connect":
                wait_for("the code", lambda: driver.text_of(".device-code"), 20)
            check_control_names(case, f"the guide's {step} step")
            case.screenshot(f"accessibility-guide-{step.lower()}.png")
        if steps[-1] != "Ready":
            return

        driver.execute("document.querySelector('[data-action=finish-onboarding]').click()")
        wait_for("the scanner", lambda: driver.text_of("h1.page-title") == "Market scanner", 30)
        check_control_names(case, "the scanner")

        case.screenshot("accessibility-scanner.png")
        driver.execute("document.querySelector('[data-page=settings]').click()")
        wait_for("the settings page", lambda: driver.text_of("h1.page-title") == "Settings", 10)
        check_control_names(case, "the settings page")
        case.screenshot("accessibility-settings.png")

        # A market visit while the scanner is open is said once, politely.
        driver.execute("document.querySelector('[data-page=scanner]').click()")
        wait_for("the scanner again", lambda: driver.text_of("h1.page-title") == "Market scanner",
                 10)
        feed.send(1)
        newest_row = ("const done = arguments[0]; window.ardvale.call('Snapshot')"
                      ".then((s) => done((s.activity || [])[0] || null));")
        newest = wait_for("a delivered visit", lambda: driver.run_async(newest_row), 60)
        count = f"{newest.get('count', 0):,}".replace(",", "\u2009")  # as the page writes it
        said = f"Market visit sent: {count} prices."
        try:
            wait_for(f"the live region to say {said!r}",
                     lambda: said in polite_texts(accessible_nodes(accessible_page(case))), 10)
        except Failure as failure:
            raise Failure(f"{failure}; polite regions say "
                          f"{polite_texts(accessible_nodes(accessible_page(case)))}") from failure
        case.screenshot("accessibility-visit-said.png")
    finally:
        driver.quit()
        feed.close()


# The window's colours before its page has drawn ------------------------------

# The page's backgrounds and the surfaces that cover most of it, in each
# theme (tokens.css): --bg, --surface, --surface-2.
THEME_COLOURS = {"light": ("e9ecf0", "f6f7f9", "dfe3e9"),
                 "dark": ("11151b", "1a1f27", "0c0f14")}

PORTAL_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne">
    <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Read">
    <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>
"""


class SettingsPortal:
    """The desktop's settings portal on the private bus, saying what colour
    scheme the desktop prefers (`scheme`: a GLib.Variant as a portal sends
    it; 1 is dark, 2 light). It answers from a thread of its own, since the
    window asks while the test waits on other things."""

    def __init__(self, scheme):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.scheme = scheme
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()

        def serve():
            self.context.push_thread_default()
            info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
            self.object = self.bus.register_object("/org/freedesktop/portal/desktop", info,
                                                   self._call, None, None)
            self.name = Gio.bus_own_name_on_connection(
                self.bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                lambda *a: ready.set(), None)
            self.loop.run()
            self.context.pop_thread_default()

        threading.Thread(target=serve, daemon=True).start()
        check(ready.wait(10), "the portal's name was not granted")

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if tuple(params.unpack()) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
        elif method == "Read":  # the older method wraps the value once more
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", self.scheme),)))
        else:
            invocation.return_value(GLib.Variant("(v)", (self.scheme,)))

    def change(self, scheme):
        """The user switches the desktop's style."""
        self.scheme = scheme
        self.bus.emit_signal(None, "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", "SettingChanged",
                             GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                    scheme)))

    def leave(self):
        def unown():
            Gio.bus_unown_name(self.name)
            self.bus.unregister_object(self.object)
            self.bus.flush_sync(None)
            self.loop.quit()
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, unown)
        wait_for("the portal to leave", lambda: not self.loop.is_running(), 10)


def dominant_colour(picture):
    """The colour most of the sampled pixels have, as hex digits."""
    counts = {}
    for i in range(0, len(picture) - 3, 4 * 97):
        colour = bytes(reversed(picture[i:i + 3])).hex()  # X keeps blue, green, red
        counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get)


def theme_of(colour):
    return next((theme for theme, colours in THEME_COLOURS.items() if colour in colours), None)


class MapWatch:
    """Tells when a window titled like the program's is mapped, from the X
    server's own notice, so that its pictures can be taken from its very
    first frame."""

    def __init__(self, case):
        self.x = display.Display()  # a connection of its own, for its events
        self.x.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()

    def first_frames(self, seconds=3):
        """The dominant colour of each picture of the window, from the moment
        it maps until `seconds` later, in order and without repeats."""
        window = None
        end = time.monotonic() + 30
        while window is None:
            check(time.monotonic() < end, "no window was mapped within 30 s")
            while self.x.pending_events():
                event = self.x.next_event()
                if event.type == X.MapNotify and window is None:
                    try:
                        if event.window.get_wm_name() == TITLE:
                            window = event.window
                    except Exception:  # gone again
                        pass
            if window is None:
                time.sleep(0.002)
        colours = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                geometry = window.get_geometry()
                picture = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap,
                                           0xffffffff).data
            except Exception as err:
                raise Failure(f"the window went away while it was watched: {err}") from err
            colour = dominant_colour(picture)
            if not colours or colours[-1] != colour:
                colours.append(colour)
        return colours

    def close(self):
        self.x.close()


def check_first_frames(colours, theme, what):
    """The window's first picture is the theme's page background, and no
    picture after it shows another colour than the theme's."""
    check(colours[0] == THEME_COLOURS[theme][0],
          f"{what}: the first frame is #{colours[0]}, not the {theme} page's "
          f"#{THEME_COLOURS[theme][0]} (then {colours[1:]})")
    stray = [colour for colour in colours if theme_of(colour) != theme]
    check(not stray, f"{what}: frames of #{', #'.join(stray)} among {colours}")


def dark_desktop_settings(case):
    """GTK's own settings asking applications for their dark variant, as a
    desktop without a portal says it prefers dark."""
    folder = os.path.join(case.config, "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")


def case_theme_first_frame(case):
    """From the frame the window maps with to the page showing the state, the
    window is in the user's theme, never in the desktop's when it prefers the
    other one: "system" is the desktop's preference, the settings portal's
    where it has one, else GTK's own settings."""
    DARK, LIGHT = GLib.Variant("u", 1), GLib.Variant("u", 2)
    portal = SettingsPortal(DARK)
    cases = [("light on a dark desktop", "light", DARK, "light"),
             ("dark on a light desktop", "dark", LIGHT, "dark"),
             ("system on a desktop whose portal prefers dark", "system", DARK, "dark"),
             ("system on a desktop whose portal prefers light", "system", LIGHT, "light"),
             ("system, the portal saying nothing it defines", "system", GLib.Variant("s", "dark"),
              "light"),
             ("system on a desktop without a portal whose GTK prefers dark", "system", None,
              "dark")]
    for what, theme, scheme, shown in cases:
        if scheme is None:
            portal.leave()
            dark_desktop_settings(case)
        else:
            portal.scheme = scheme
        case.write_config({"theme": theme})
        watch = MapWatch(case)
        program = case.launch()
        try:
            colours = watch.first_frames()
        finally:
            watch.close()
        check_first_frames(colours, shown, what)
        check(colours[-1] in THEME_COLOURS[shown][1:],
              f"{what}: the page did not draw in {shown}: {colours}")
        case.screenshot(f"theme-{theme}-{shown}.png")
        case.request_close(case.the_window())
        check(program.wait_exit(30) == 0, f"{what}: closing did not end the program")


def case_theme_follows(case):
    """The open window follows the desktop's switch of style for "system",
    and the user's choice of another theme: the page's prefers-color-scheme
    with it, and a window started again opens in the new theme."""
    portal = SettingsPortal(GLib.Variant("u", 1))
    case.write_config({"theme": "system"})
    driver = WebDriver(case, [])
    prefers_dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
    try:
        wait_for("the wizard", lambda: driver.text_of(".steps"), 30)
        window = case.the_window()
        wait_for("the page in the dark theme",
                 lambda: theme_of(dominant_colour(window_picture(window))) == "dark", 10)
        check(driver.execute(prefers_dark) is True, "the page does not see the desktop's dark")

        portal.change(GLib.Variant("u", 2))
        wait_for("the page to follow the desktop to light",
                 lambda: theme_of(dominant_colour(window_picture(window))) == "light", 10)
        check(driver.execute(prefers_dark) is False, "the page still prefers dark")

        chosen = driver.run_async(
            "const done = arguments[0];"
            "window.ardvale.call('SetTheme', 'dark').then(() => done('ok'), (e) => done(e));")
        check(chosen == "ok", f"SetTheme: {chosen}")
        wait_for("the window to take the chosen dark theme", lambda: driver.execute(prefers_dark),
                 10)

        # A window program that ends is started again, in the theme chosen
        # since the companion started it.
        watch = MapWatch(case)
        try:
            for pid in window_program_pids(driver.program_pid()):
                os.kill(pid, signal.SIGKILL)
            colours = watch.first_frames()
        finally:
            watch.close()
        check_first_frames(colours, "dark", "the window started again")
    finally:
        driver.quit()


CASES = {"window": case_window, "unknown-switch": case_unknown_switch, "tray": case_tray,
         "page": case_page, "scanner": case_scanner, "no-bus": case_no_bus,
         "startup-error": case_startup_error, "page-crash": case_page_crash,
         "no-tray-host": case_no_tray_host, "quit-during-call": case_quit_during_call,
         "bus-and-no-bus": case_bus_and_no_bus, "hostile-window": case_hostile_window,
         "flooding-window": case_flooding_window,
         "restarted-window-calls": case_restarted_window_calls, "stuck-window": case_stuck_window,
         "window-other-version": case_window_other_version,
         "window-cannot-start": case_window_cannot_start, "tray-later": case_tray_later,
         "tray-host-later": case_tray_host_later, "launch-token": case_launch_token,
         "window-keeps-failing": case_window_keeps_failing, "cli-running": case_cli_running,
         "session-ends": case_session_ends, "names-in-every-script": case_names_in_every_script,
         "theme-first-frame": case_theme_first_frame, "theme-follows": case_theme_follows,
         "small-screen": case_small_screen, "accessibility": case_accessibility}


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
