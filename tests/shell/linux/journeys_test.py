"""A new user's first hour with the real program, driven through WebDriver.

Each journey starts the real desktop program (WebKitWebDriver attached to its
window's inspector server, in a
headless X server with a private session bus), the project's dev service on
127.0.0.1 and, where the journey needs an account, an unlocked keyring. The
journeys click the page as a user would and check what the page shows against
what the service really received. Screenshots of the key screens, in the
light and the dark theme, go to the artifacts folder.

Run through run-desktop-test.sh (see CMakeLists.txt for the arguments).
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402  (Gtk: the clipboard, as a desktop reads it)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dev_service import MARKET, DevService  # noqa: E402,F401  (the soak benchmark takes both from here)
from page_queries import PageQueries  # noqa: E402
from desktop_test import (Case, Failure, VisitFeed, Watcher, WebDriver, check,  # noqa: E402
                          may_capture, pump, read_log_file, start_keyring, wait_for, webkit_pids,
                          window_program_pids)

KNOWN_TOKEN = "av_journeystoken000000000000000000000000000000"
# The dev service's test release signer; its public key is built into the
# program the journeys use (keyed_release_key.cpp).
SIGNING_SEED = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="
NEWER_VERSION = "0.65.0"


# The page through WebDriver ----------------------------------------------------

class Page(PageQueries, WebDriver):
    """The real window's page, read and clicked through WebDriver."""

    failure = Failure
    wait_for = staticmethod(wait_for)
    pause = staticmethod(pump)

    def __init__(self, journey, *args, binary=None):
        super().__init__(journey.case, list(args), binary)
        self.journey = journey
        journey.pages.append(self)

    def script(self, body, *args):
        return self.command("POST", "/execute/sync", {"script": body, "args": list(args)})

    def take_screenshot(self, name):
        self.journey.case.screenshot(name)

    def click(self, selector, timeout=20):
        """Clicks the first element matching `selector` as a user would,
        waiting for it to appear and looking it up again if a redraw
        replaced it meanwhile."""
        end = time.monotonic() + timeout
        while True:
            try:
                found = self.command("POST", "/elements", {"using": "css selector", "value": selector})
                if found:
                    self.command("POST", f"/element/{found[0][self.ELEMENT]}/click", {})
                    return
            except Failure as failure:
                if "stale element" not in str(failure):
                    raise
            if time.monotonic() > end:
                raise Failure(f"nothing to click at {selector}")
            pump(0.1)

    def call(self, name, *args):
        """Calls the program through the page's bridge (for reading state and
        for the theme of the screenshots)."""
        reply = self.run_async(
            "const done = arguments[arguments.length - 1];"
            f"window.ardvale.call({json.dumps(name)}, ...{json.dumps(list(args))})"
            ".then((v) => done({ ok: v ?? null }), (e) => done({ err: String(e) }));")
        if "err" in reply:
            raise Failure(f"{name}: {reply['err']}")
        return reply["ok"]

    def close(self):
        """Ends the session and the program, and waits until it has left the
        bus, so that the next launch is a first instance again."""
        self.quit()
        self.driver.terminate()
        self.driver.wait(20)
        self.program.stop()
        # Whatever else holds the program's name (a launch of the journey's
        # own) ends too.
        for pid in program_pids():
            os.kill(pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not program_pids(), 30)


def program_pids():
    """The processes of running programs, found by the application name they
    hold on the session bus."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def ask(method, args, reply):
        return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", method, args, GLib.VariantType(reply),
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    pids = []
    for name in ask("ListNames", None, "(as)"):
        if name.startswith("com.ardvale.Companion"):
            try:
                pids.append(ask("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)"))
            except GLib.Error:  # gone meanwhile
                pass
    return pids


# Journeys --------------------------------------------------------------------

class Journey:
    """What a journey needs of the system it runs on. The journeys that only
    read and click the page take any object with these calls: this one, for
    the Linux program in WebKit; window_journeys.py's, for the Windows program
    over the WebView2 test host."""

    def __init__(self, case):
        self.case = case
        self.pages = []
        self.capture_files = {}

    def page(self, *args, binary=None):
        """Starts the program with `args` and returns its page."""
        return Page(self, *args, binary=binary)

    def autostart_on(self):
        return os.path.exists(self.autostart_entry())

    def autostart_entry(self):
        return os.path.join(self.case.config, "autostart", "ardvale-companion.desktop")

    def tray_panel(self):
        """A desktop whose panel shows no icons yet, which the journey can
        then let show them; None where the system always has one."""
        return Watcher(host=False)

    def break_autostart(self):
        """Makes the next start-at-sign-in change fail (the autostart folder
        a file); False where the system offers no such way."""
        os.rmdir(os.path.dirname(self.autostart_entry()))
        with open(os.path.dirname(self.autostart_entry()), "w") as f:
            f.write("not a folder")
        return True

    def read_clipboard(self, page):
        return read_clipboard()

    def answer_save_dialog(self, title, path):
        answer_save_dialog(title, path)

    def save_dialog_open(self, title):
        return bool(dialog_windows(title))

    def capture(self, visits):
        if visits not in self.capture_files:
            path = os.path.join(self.case.work, f"visits-{visits}.pcap")
            subprocess.run([self.case.options.sample_capture, path, str(visits)], check=True,
                           stdout=subprocess.DEVNULL)
            self.capture_files[visits] = path
        return self.capture_files[visits]

    def config_path(self):
        return os.path.join(self.case.config, "ardvale", "companion.json")

    def program_log(self, page):
        """The program's log: its standard error."""
        return page.program.output()

    def log_file(self):
        """Where the program keeps its log, as its diagnostics name it."""
        return self.case.log_file()

    def support_logs(self, page):
        """Each place the program's log lines go, by name."""
        return [("standard error", self.program_log(page)), ("the log file", read_log_file(self.case))]

    def saved(self):
        with open(self.config_path()) as f:
            return json.load(f)

    def linked_to(self, service, **members):
        """A configuration linked to `service` with a token the journey knows."""
        start_keyring(self.case)
        self.case.write_config({"base_url": service.url, "token": KNOWN_TOKEN, **members})

    def close(self):
        for page in self.pages:
            try:
                page.close()
            except Exception:  # already gone
                pass


def visit_rows(page):
    return page.texts(".visit:not(.is-empty)")


def journey_first_run(journey):
    """Wizard steps in order, capture readiness as this machine has it, the
    dev service's code, approval in the browser moving on by itself, and the
    finish starting the scanner."""
    service = DevService(journey.case)
    start_keyring(journey.case)
    journey.case.write_config({"base_url": service.url})
    page = journey.page("--replay", journey.capture(3))

    wait_for("the wizard", lambda: page.count(".steps .step") == 4, 30)
    check(page.texts(".steps .step-name") == ["Welcome", "Capture", "Connect", "Ready"],
          f"steps {page.texts('.steps .step-name')}")
    check(page.texts(".step.is-current .step-name") == ["Welcome"], "first step")
    page.shoot("first-run-welcome")

    page.click("[data-action=onboarding-next]")
    page.wait_text(".step.is-current .step-name", "Capture")
    allowed = may_capture()
    check(page.count(".check.is-fresh" if allowed else ".check.is-aging") == 1,
          f"capture readiness shown as {page.texts('.check')} while the right is "
          f"{'held' if allowed else 'missing'}")
    page.shoot("first-run-capture")
    if not allowed:
        check(page.count(".command-text") == 1, "no command to grant the right")
        print("first-run: this machine lacks the capture right; the journey ends at the "
              "Capture step")
        return

    page.click("[data-action=onboarding-next]")
    page.wait_text(".step.is-current .step-name", "Connect")
    wait_for("the code", lambda: page.texts(".device-code"), 20)
    code = page.texts(".device-code")[0]
    verification = service.request("GET", "/device?code=" + urllib.parse.quote(code))
    check('id="state">pending' in verification, f"the service does not know code {code!r}")
    page.shoot("first-run-connect")

    # Approved in the browser; the wizard notices by itself.
    service.request("POST", "/device/approve", form={"code": code, "decision": "approve"})
    page.wait_text(".step.is-current .step-name", "Ready", timeout=30)
    check(page.count("#onboard-autostart") == 1, "no start-at-sign-in switch on the Ready step")
    # Reaching the last step starts scanning, and it says so only once it
    # does: the player may leave the window here and go to play.
    wait_for("three batches delivered from the Ready step", lambda: len(service.batches()) == 3, 60)
    # The replayed capture has ended by then, and the step says so.
    page.wait_text(".listening strong", "Scanning is off", timeout=30)
    page.shoot("first-run-ready")

    page.click("[data-action=finish-onboarding]")
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("three activity rows", lambda: len(visit_rows(page)) == 3, 20)
    check(journey.saved().get("region") == "europe", f"region saved: {journey.saved()}")
    check(journey.saved().get("protected_token"), "no token saved")
    check("token" not in journey.saved(), "the token saved in the clear")


# WebDriver's key values (the WebDriver specification's table of keys).
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Space": "\ue00d", "Escape": "\ue00c",
        "Shift": "\ue008"}


def press(page, key, shift=False):
    """Presses one key, with Shift held when asked, as a keyboard would."""
    strokes = [{"type": "keyDown", "value": KEYS[key]}, {"type": "keyUp", "value": KEYS[key]}]
    if shift:
        strokes = ([{"type": "keyDown", "value": KEYS["Shift"]}] + strokes
                   + [{"type": "keyUp", "value": KEYS["Shift"]}])
    page.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard",
                                                   "actions": strokes}]})


def focused(page):
    """The focused element: its action or key, tag and text, and whether it
    draws a focus ring."""
    return page.script(
        "const el = document.activeElement; const style = getComputedStyle(el);"
        "return { action: el.dataset.action || '', key: el.dataset.key || '',"
        " page: el.dataset.page || '',"
        " tag: el.tagName, text: el.textContent.trim().replace(/\\s+/g, ' '),"
        " ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };")


def expect_focus(page, what, matches, timeout=20):
    """Waits until the focused element is `what` (the redraw after an action
    follows the program's answer) and checks that it shows its ring."""
    try:
        wait_for(what, lambda: matches(focused(page)), timeout)
    except Failure:
        raise Failure(f"focus is on {focused(page)}, not {what}")
    check(focused(page)["ring"], f"{what} has focus but no focus ring: {focused(page)}")


def tab_to(page, what, matches, limit=15, shift=False):
    """Tabs (or Shift+Tabs) until `what` has focus, as a keyboard user would;
    every control passed on the way shows its ring too."""
    for _ in range(limit):
        press(page, "Tab", shift)
        now = focused(page)
        check(now["ring"] or now["tag"] == "BODY", f"Tab reached {now} without a focus ring")
        if matches(now):
            return
    raise Failure(f"{limit} presses of {'Shift+' if shift else ''}Tab never reached {what}; "
                  f"focus is on {focused(page)}")


def heading(text):
    return lambda f: f["tag"] == "H1" and text in f["text"]


def action(name):
    return lambda f: f["action"] == name


def journey_keyboard(journey):
    """The first run, a pause and resume and the log-out question with keys
    only: after each key the expected control (or the new step's heading)
    has focus and shows its ring."""
    service = DevService(journey.case)
    start_keyring(journey.case)
    journey.case.write_config({"base_url": service.url})
    # Capture on the machine's own adapters: it keeps running until paused,
    # where a replayed file would end by itself.
    page = journey.page()
    wait_for("the wizard", lambda: page.count(".steps .step") == 4, 30)

    tab_to(page, "Set up the scanner", action("onboarding-next"))
    press(page, "Enter")
    page.wait_text(".step.is-current .step-name", "Capture")
    expect_focus(page, "the Capture step's heading", lambda f: f["tag"] == "H1")
    if not may_capture():
        print("keyboard: this machine lacks the capture right; the journey ends at the "
              "Capture step")
        return

    tab_to(page, "Continue", action("onboarding-next"))
    press(page, "Space")
    page.wait_text(".step.is-current .step-name", "Connect")
    expect_focus(page, "the Connect step's heading", lambda f: f["tag"] == "H1")
    wait_for("the code", lambda: page.texts(".device-code"), 20)
    code = page.texts(".device-code")[0]
    page.shoot("keyboard-connect")
    # Approved in the browser; the wizard moves on by itself, and focus with it.
    service.request("POST", "/device/approve", form={"code": code, "decision": "approve"})
    page.wait_text(".step.is-current .step-name", "Ready", timeout=30)
    expect_focus(page, "the Ready step's heading", lambda f: f["tag"] == "H1")
    check(page.script("return document.querySelector('.steps').innerText;").count("✓") == 3
          and page.script("return [...document.querySelectorAll('.step.is-done')]"
                          ".every((s) => s.textContent.includes('done'));"),
          "the done steps do not say that they are done")
    page.shoot("keyboard-ready")

    tab_to(page, "Open the scanner", action("finish-onboarding"))
    press(page, "Enter")
    page.wait_text("h1.page-title", "Market scanner")
    expect_focus(page, "the scanner's heading", heading("Market scanner"))
    # Whichever of the Ready step and its button started capture, it runs now.
    wait_for("capture running", lambda: page.call("Snapshot")["capture"]["status"] == "running", 30)
    page.wait_text("[data-key=header-action]", "Pause scanning")

    tab_to(page, "Pause scanning", lambda f: f["key"] == "header-action")
    press(page, "Enter")
    expect_focus(page, "the same button saying Resume",
                 lambda f: f["key"] == "header-action" and f["action"] == "resume")
    check(page.call("Snapshot")["capture"]["status"] == "paused", "not paused")
    page.shoot("keyboard-paused")
    # Every text the polite region takes from here on.
    page.script("window.journeySaid = []; const el = document.getElementById('announcer');"
                "new MutationObserver(() => window.journeySaid.push(el.textContent))"
                ".observe(el, { childList: true, characterData: true, subtree: true });")
    press(page, "Space")
    expect_focus(page, "the same button saying Pause",
                 lambda f: f["key"] == "header-action" and f["action"] == "pause")
    wait_for("capture running again",
             lambda: page.call("Snapshot")["capture"]["status"] == "running", 20)
    said = lambda: page.script("return window.journeySaid;")  # noqa: E731
    try:
        wait_for("the return to scanning said", lambda: "Scanning resumed." in said(), 10)
    except Failure:
        raise Failure(f"the announcer said {said()}, not that scanning resumed")

    # Shift+Tab back into the sidebar, to the settings page.
    tab_to(page, "the Settings item", lambda f: f["page"] == "settings", shift=True)
    press(page, "Enter")
    page.wait_text("h1.page-title", "Settings")
    tab_to(page, "Log out this computer", action("ask-logout"), limit=20)
    press(page, "Enter")
    expect_focus(page, "the question's Cancel", action("cancel-logout"))
    page.shoot("keyboard-logout-question")
    press(page, "Escape")
    expect_focus(page, "Log out this computer again", action("ask-logout"))
    check(page.count("[data-action=logout]") == 0, "Escape left the question open")
    press(page, "Enter")
    expect_focus(page, "the question's Cancel", action("cancel-logout"))
    press(page, "Enter")
    expect_focus(page, "Log out this computer after Cancel", action("ask-logout"))
    press(page, "Enter")
    expect_focus(page, "the question's Cancel", action("cancel-logout"))
    tab_to(page, "the question's Log out", action("logout"), shift=True, limit=3)
    press(page, "Enter")
    page.wait_text(".step.is-current .step-name", "Welcome")
    expect_focus(page, "the welcome step's heading", lambda f: f["tag"] == "H1")
    wait_for("logged out", lambda: page.call("Snapshot")["linked"] is False, 20)
    check("protected_token" not in journey.saved(), f"a token kept: {journey.saved()}")


def journey_scanning(journey):
    """The scanner shows the region and one row per delivered batch, with its
    counts; the service holds exactly those batches."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service)
    page = journey.page("--replay", journey.capture(4))
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("four delivered batches", lambda: len(service.batches()) == 4, 60)
    wait_for("four activity rows", lambda: len(visit_rows(page)) == 4, 20)
    page.wait_text(".page-header .section-label", "urope")
    check(any("urope" in fact for fact in page.texts(".fact")), f"facts {page.texts('.fact')}")

    # Each row says how many orders its batch had; the service got those batches.
    sent = sorted(len(body["orders"]) for body in service.batches())
    shown = sorted(int(re.search(r"(\d+) accepted", row).group(1)) for row in visit_rows(page))
    check(shown == sent, f"rows count {shown}, the service received {sent}")
    session = page.call("Snapshot")["session"]
    check(session["uploaded"] == sum(sent), f"session {session}, sent {sum(sent)}")
    page.shoot("scanner")
    # Support is told where the log file is.
    diagnostics = json.loads(page.call("CopyDiagnostics"))
    check(diagnostics.get("logFile") == journey.log_file(),
          f"the diagnostics name {diagnostics.get('logFile')!r} as the log file")

    # Ended, the program has told support the run in a few lines, never the
    # token, on standard error and in its log file alike.
    page.close()
    for name, log in journey.support_logs(page):
        for line in ("ardvale-companion ", " started on ", "capture started: capture file",
                     "region detected: europe", "region saved: europe", "ardvale-companion ended"):
            check(line in log, f"no {line!r} in {name}:\n{log}")
        summed = sum(int(n) for n in re.findall(r"deliveries: (\d+) batch\(es\) delivered", log))
        check(summed == 4, f"{name}: the delivery summaries count {summed} batches, not 4:\n{log}")
        check(KNOWN_TOKEN not in log, f"the token in {name}")


def journey_offline(journey):
    """The service failing for a while: the state goes offline and back and
    nothing is lost."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service)
    service.fault(503)
    page = journey.page("--replay", journey.capture(3))
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("the offline state", lambda: page.call("Snapshot")["phase"] == "offline", 30)
    wait_for("the batches waiting", lambda: page.call("Snapshot")["delivery"]["queuedBatches"] == 3,
             30)
    page.wait_text(".notice", "prices waiting")
    page.shoot("scanner-offline")
    failures = service.market_statuses().count(503)
    # The service is back; the queue tries again at its next idle tick.
    service.clear_faults()
    # Up to a back-off of 32 s and an idle tick of 30 s.
    wait_for("every batch delivered", lambda: len(service.batches()) == 3, 150)
    # The replay has ended by now, so the program is ready rather than scanning.
    wait_for("online again", lambda: page.call("Snapshot")["phase"] == "ready", 30)
    delivery = page.call("Snapshot")["delivery"]
    check(delivery["queuedBatches"] == 0 and delivery["lastError"] == "", f"delivery {delivery}")
    check(service.market_statuses().count(503) == failures, f"statuses {service.market_statuses()}")
    wait_for("three activity rows", lambda: len(visit_rows(page)) == 3, 20)
    check(page.count(".notice") == 0, f"notices left: {page.texts('.notice')}")


def journey_reconnect(journey):
    """A refused token: the page offers to reconnect, and reconnecting links
    the computer anew and delivers again."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service)
    service.fault(401)
    page = journey.page("--replay", journey.capture(2))
    page.wait_text("[data-action=reconnect]", "Reconnect", timeout=60)
    page.shoot("scanner-reconnect")
    service.clear_faults()

    page.click("[data-action=reconnect]")
    page.wait_text(".step.is-current .step-name", "Connect")
    wait_for("the code", lambda: page.texts(".device-code"), 20)
    code = page.texts(".device-code")[0]
    service.request("POST", "/device/approve", form={"code": code, "decision": "approve"})
    page.wait_text(".step.is-current .step-name", "Ready")
    page.click("[data-action=finish-onboarding]")
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("batches delivered with the new token",
             lambda: service.market_statuses().count(200) >= 2, 60)
    check("token" not in journey.saved(), "the refused token is still saved in the clear")
    check(journey.saved().get("protected_token"), "no new token saved")


def journey_region_conflict(journey):
    """A saved region that the game contradicts: uploads wait, the confirm
    action appears, and confirming delivers what was held."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service, region="west")
    page = journey.page("--replay", journey.capture(3))
    page.wait_text("[data-action=confirm-region]", "Use", timeout=60)
    pump(2)
    check(service.batches() == [], "batches delivered during the conflict")
    page.shoot("scanner-region-conflict")

    page.click("[data-action=confirm-region]")
    wait_for("the held batches", lambda: len(service.batches()) == 3, 60)
    wait_for("the conflict to end", lambda: page.count("[data-action=confirm-region]") == 0, 20)
    check(journey.saved().get("region") == "europe", f"region saved: {journey.saved()}")


def journey_preferences(journey):
    """Theme, close-to-tray and start-at-sign-in survive a restart; a refused
    change springs back with its banner."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service)
    capture = journey.capture(1)
    panel = journey.tray_panel()
    page = journey.page("--replay", capture)
    page.click("[data-page=settings]")
    page.wait_text("h1.page-title", "Settings")
    if panel:
        # Without a notification area, closing ends the program: the switch
        # is off and cannot be turned on until a panel shows the icon.
        page.wait_text("#tray-hint", "This desktop shows no tray icon")
        check(page.script("return document.getElementById('tray').disabled;") is True,
              "the tray switch can be turned on without a tray")
        panel.set_host(True)
    page.wait_text("#tray-hint", "Closing this window leaves the scanner running.")
    page.click("label.radio:has(input[value=dark])")
    page.click("#tray")
    page.click("#autostart")
    wait_for("the saved preferences", lambda: journey.saved().get("theme") == "dark"
             and journey.saved().get("close_to_tray") and journey.saved().get("start_with_windows"),
             20)
    check(journey.autostart_on(), "not started at sign-in")
    page.shoot("settings")
    page.close()

    page = journey.page("--replay", capture)
    page.click("[data-page=settings]")
    page.wait_text("h1.page-title", "Settings")
    check(page.checked("input[name=theme][value=dark]") is True, "theme not kept")
    check(page.script("return document.documentElement.dataset.theme;") == "dark", "page not dark")
    check(page.checked("#tray") is True, "close-to-tray not kept")
    check(page.checked("#autostart") is True, "start at sign-in not kept")

    # Switched off, then refused on.
    page.click("#autostart")
    wait_for("start at sign-in removed", lambda: not journey.autostart_on(), 20)
    if not journey.break_autostart():
        return
    page.click("#autostart")
    page.wait_text(".banner", "did not work")
    wait_for("the switch to spring back", lambda: page.checked("#autostart") is False, 10)
    check(not journey.saved().get("start_with_windows"), "refused change saved")
    page.shoot("settings-refused")


def read_clipboard():
    clipboard = Gtk.Clipboard.get_default(Gtk.Window().get_display())
    return clipboard.wait_for_text()


def dialog_windows(title):
    """The visible windows named `title`."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                          capture_output=True, text=True).stdout.split()


def answer_save_dialog(title, path):
    """Types a full path into the program's save dialog and saves, as a user
    would."""
    window = wait_for(f"the dialog {title!r}", lambda: (dialog_windows(title) or [None])[0], 20)
    pump(1)  # the dialog finishes drawing and takes the keyboard
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    subprocess.run(["xdotool", "key", "--window", window, "ctrl+a"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", path], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)


def journey_about_and_developer(journey):
    """The update check finds the newer signed release (and a build without a
    key says so); seven clicks unlock the developer page; diagnostics are
    copied and exported without the account's label or token."""
    service = DevService(journey.case, "--token", KNOWN_TOKEN, "--signing-key", SIGNING_SEED,
                         "--release-version", NEWER_VERSION, "--release-url",
                         f"https://ardvale.example/download/ardvale-companion-{NEWER_VERSION}",
                         "--release-sha256", "ab" * 32)
    journey.linked_to(service)
    capture = journey.capture(1)

    # A build without a release key says once that it cannot check, and
    # offers no check that could never succeed.
    page = journey.page("--replay", capture)
    page.click("[data-page=about]")
    page.wait_text(".update-row", "This build cannot check for updates")
    check(page.count(".update-row [data-action]") == 0, "a check offered that cannot succeed")
    page.close()

    page = journey.page("--replay", capture, binary=journey.case.options.keyed_binary)
    page.click("[data-page=about]")
    page.wait_text(".update-row", "Updates not checked yet")
    check("latest version" not in " ".join(page.texts(".update-row")), "latest before any check")
    page.click("[data-action=check-updates]")
    page.wait_text(".update-row", f"Version {NEWER_VERSION} is ready")
    page.shoot("about-update")

    # The unlock lasts until the program's next state, which carries its own
    # developer flag (off without the switch): no state changes meanwhile.
    check(page.count("[data-page=developer]") == 0, "developer page shown before unlocking")
    for _ in range(7):
        page.click(".build-number")
    page.wait_text("h1.page-title", "Developer tools")

    label = page.call("Snapshot")["accountLabel"]
    page.click("[data-action=copy-diagnostics]")
    copied = wait_for("copied diagnostics", lambda: (journey.read_clipboard(page) or "").strip(), 20)
    check(json.loads(copied), "the copy is not diagnostics")
    check(KNOWN_TOKEN not in copied, "the token was copied")

    export_dir = os.path.join("/tmp", f"ardvale-journey-{os.getpid()}")
    os.makedirs(export_dir, exist_ok=True)
    exported = os.path.join(export_dir, "diagnostics.json")
    try:
        # An existing file: the dialog asks nothing, the program refuses it
        # and leaves it as it was.
        existing = os.path.join(export_dir, "existing.json")
        with open(existing, "w") as f:
            f.write("kept")
        page.click("[data-action=export-diagnostics]")
        journey.answer_save_dialog("Export Ardvale diagnostics", existing)
        page.wait_text(".banner", "refusing to overwrite an existing diagnostics file")
        check(not journey.save_dialog_open("Export Ardvale diagnostics"), "the save dialog is still open")
        with open(existing) as f:
            check(f.read() == "kept", "the existing file was changed")
        page.click("[data-action=dismiss-error]")

        page.click("[data-action=export-diagnostics]")
        journey.answer_save_dialog("Export Ardvale diagnostics", exported)
        wait_for("the exported file", lambda: os.path.exists(exported)
                 and os.path.getsize(exported) > 0, 20)
        with open(exported) as f:
            text = f.read()
        check(json.loads(text), "the export is not diagnostics")
        check(KNOWN_TOKEN not in text and "journeystoken" not in text, "the token was exported")
        check(not label or label not in text, f"the account label {label!r} was exported")
        check(not label or label not in copied, f"the account label {label!r} was copied")
    finally:
        subprocess.run(["rm", "-rf", export_dir])

    def reopen_developer_page():
        page.click("[data-page=about]")
        page.click(".build-number")  # past the threshold, one click opens it
        page.wait_text("h1.page-title", "Developer tools")
    page.shoot("developer", after_theme=reopen_developer_page)


def journey_second_launch(journey):
    """With close-to-tray on and a notification area, a closed window hides;
    launching the program again brings it back, page and all."""
    Watcher()  # the desktop's notification-area host
    service = DevService(journey.case, "--token", KNOWN_TOKEN)
    journey.linked_to(service, close_to_tray=True)
    page = journey.page("--replay", journey.capture(1))
    page.wait_text("h1.page-title", "Market scanner")
    journey.case.request_close(journey.case.the_window())
    wait_for("the window to hide", lambda: not journey.case.windows(), 20)
    second = journey.case.launch()
    check(second.wait_exit(20) == 0, "the second launch did not end with status 0")
    wait_for("the window to come back", lambda: journey.case.windows(), 20)
    check(len(journey.case.windows(viewable_only=False)) == 1, "a second window exists")
    page.reattach()  # the window came back in a program of its own
    page.wait_text("h1.page-title", "Market scanner")
    page.shoot("scanner-after-second-launch")


def window_gone(companion):
    """No window program and no WebKit process is left under the companion."""
    return not window_program_pids(companion) and not webkit_pids(companion)


def journey_hide_and_show(journey):
    """With close-to-tray on and a notification area, closing the window ends
    the window's processes while the program captures and delivers on; the
    tray's icon brings the window back showing what happened meanwhile."""
    case = journey.case
    watcher = Watcher()
    service = DevService(case, "--token", KNOWN_TOKEN)
    journey.linked_to(service, close_to_tray=True)
    feed = VisitFeed(case, 3)
    page = journey.page("--replay", feed.path)
    feed.send(1)
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("one delivered batch", lambda: len(service.batches()) == 1, 60)
    wait_for("one activity row", lambda: len(visit_rows(page)) == 1, 20)
    item = wait_for("the icon's registration", lambda: (watcher.items or [None])[0], 20)
    case.screenshot("hide-and-show-before.png")

    companion = page.program_pid()
    case.request_close(case.the_window())
    wait_for("the window's processes to end", lambda: window_gone(companion), 5)
    # The X server drops a window once it has read its program's end, a
    # moment after the program has gone.
    wait_for("the window to go from the screen", lambda: not case.windows(), 5)
    check(page.program.proc.poll() is None, "closing with close-to-tray on ended the program")

    # Hidden, the program goes on capturing and delivering.
    feed.send(2)
    wait_for("three delivered batches", lambda: len(service.batches()) == 3, 60)
    watcher.activate(item, "Activate")
    case.the_window()
    page.reattach()
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("three activity rows", lambda: len(visit_rows(page)) == 3, 20)
    sent = sum(len(body["orders"]) for body in service.batches())
    session = page.call("Snapshot")["session"]
    check(session["uploaded"] == sent, f"session {session}, sent {sent}")
    case.screenshot("hide-and-show-after.png")
    feed.close()


ENDED_ONCE = re.compile(r"the window ended \(.*\); starting it again")
ENDED_AGAIN = "the window ended again within a minute; it stays closed until shown again"


def journey_window_restarted(journey):
    """A window that dies is started again once, with a page that works; one
    that dies again within a minute stays closed while the program runs on,
    until a second launch shows it."""
    case = journey.case
    service = DevService(case, "--token", KNOWN_TOKEN)
    journey.linked_to(service)
    page = journey.page("--replay", journey.capture(1))
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("one delivered batch", lambda: len(service.batches()) == 1, 60)
    companion = page.program_pid()

    def kill_window():
        killed = wait_for("the window program", lambda: window_program_pids(companion), 20)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        return killed

    killed = kill_window()
    wait_for("the restart's log line", lambda: ENDED_ONCE.search(page.program.output()), 20)
    wait_for("a new window program",
             lambda: [pid for pid in window_program_pids(companion) if pid not in killed], 20)
    check(page.program.proc.poll() is None, "the program ended with its window")
    page.reattach()
    page.wait_text("h1.page-title", "Market scanner")
    state = page.call("Snapshot")
    check(state["linked"] and state["session"]["uploaded"] == 25, f"state after restart {state}")
    check(len(visit_rows(page)) == 1, f"activity after restart {visit_rows(page)}")
    case.screenshot("window-restarted.png")

    kill_window()
    wait_for("the second log line", lambda: ENDED_AGAIN in page.program.output(), 20)
    pump(3)  # no third window comes
    check(window_gone(companion), "a window program runs after dying twice")
    check(not case.windows(), "a window is shown after dying twice")
    check(page.program.proc.poll() is None, "the program ended after its window died twice")

    second = case.launch()
    check(second.wait_exit(20) == 0, "the second launch did not end with status 0")
    case.the_window()
    page.reattach()
    page.wait_text("h1.page-title", "Market scanner")
    check(len(visit_rows(page)) == 1, f"activity after showing again {visit_rows(page)}")


JOURNEYS = {"first-run": journey_first_run, "scanning": journey_scanning,
            "offline": journey_offline, "reconnect": journey_reconnect,
            "region-conflict": journey_region_conflict, "preferences": journey_preferences,
            "about-developer": journey_about_and_developer,
            "second-launch": journey_second_launch, "hide-and-show": journey_hide_and_show,
            "keyboard": journey_keyboard,
            "window-restarted": journey_window_restarted}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--keyed-binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--cli")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--sample-capture", required=True)
    parser.add_argument("journey", choices=sorted(JOURNEYS))
    options = parser.parse_args()
    options.artifacts = os.path.join(options.artifacts, options.journey)
    case = Case(options)
    journey = Journey(case)
    started = time.monotonic()
    try:
        JOURNEYS[options.journey](journey)
    except Failure as failure:
        print(f"journey {options.journey}: FAILED: {failure}", file=sys.stderr)
        for page in journey.pages[-1:]:
            try:
                print(f"--- the program's last state\n{json.dumps(page.call('Snapshot'))}",
                      file=sys.stderr)
            except Exception as err:  # the program is gone
                print(f"--- no state: {err}", file=sys.stderr)
        for page in journey.pages[-1:]:
            print(f"--- program and webdriver output\n{page.output()[-6000:]}", file=sys.stderr)
        return 1
    finally:
        journey.close()
        case.close()
    print(f"journey {options.journey}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
