"""The Windows program's window with its page, under Wine, over the WebView2
test host (webview2_host/README.md): the program loads the test loader beside
it, the host shows the page in Debian's Chromium, and the journeys read and
click the page through the host's CDP port (cdp_page.py), as they would a
real WebView2's. The journeys that only read and click the page are the Linux
journeys themselves (tests/shell/linux/journeys_test.py), given a journey
object for Windows; the cases here are the Windows window's own.

Run through run-window-test.sh, which sets up Wine (a throw-away prefix) and
a headless X server; see CMakeLists.txt for the arguments.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, os.path.join(here, "..", "linux"))
from cdp_page import CdpPage, Failure, wait_for  # noqa: E402
from dev_service import DevService  # noqa: E402
from silent_server import SilentServer  # noqa: E402
import journeys_test as shared  # noqa: E402


def pixel(path, x, y):
    """The colour of one pixel of a PNG file, as (r, g, b)."""
    out = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                          f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


# The page's background (--bg) in each theme.
DARK_BACKGROUND = (0x11, 0x15, 0x1B)
LIGHT_BACKGROUND = (0xE9, 0xEC, 0xF0)


def near(colour, expected):
    return all(abs(a - b) <= 3 for a, b in zip(colour[:3], expected))


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Host:
    """host.py with Chromium behind it, on ports of its own."""

    def __init__(self, case):
        work = os.path.join(case.work, "host")
        os.makedirs(work)
        ready = os.path.join(work, "ready.json")
        self.cdp_port = free_port()
        self.log = open(os.path.join(case.work, "host.out"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, case.options.host, "--port", "0", "--cdp-port", str(self.cdp_port),
             "--control-port", "0", "--chromium", case.options.chromium, "--work", work,
             "--ready-file", ready],
            stdout=self.log, stderr=subprocess.STDOUT)
        case.helpers.append(self.proc)

        def ports():
            try:
                with open(ready) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        self.ports = wait_for("the WebView2 test host", ports, 20)
        self.address = f"127.0.0.1:{self.ports['port']}"

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.ports['controlPort']}{path}", method=method,
            data=data if method == "POST" else None)
        with urllib.request.urlopen(request, timeout=10) as reply:
            body = reply.read()
        return json.loads(body) if body else None

    def state(self):
        return self.control("GET", "/state")

    def fail_next(self, op, hresult, count=1):
        """The next `count` creations of `op` fail with `hresult` ("hang":
        never complete)."""
        self.control("POST", "/fail-next", {"op": op, "hresult": hresult, "count": count})


class Case:
    def __init__(self, options):
        self.options = options
        self.work = tempfile.mkdtemp(prefix="ardvale-window-")
        os.makedirs(options.artifacts, exist_ok=True)
        self.helpers = []
        self.programs = []
        # The program, the DLLs it ships but the runtime's loader, and the
        # test loader in its place.
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        shutil.copy(options.program, self.bin)
        for name in os.listdir(options.dlls):
            if name.lower().endswith(".dll") and name != "WebView2Loader.dll":
                shutil.copy(os.path.join(options.dlls, name), self.bin)
        shutil.copy(options.loader, os.path.join(self.bin, "WebView2Loader.dll"))
        self.host = Host(self)
        profile = os.environ["wine_profile"]
        # A new user's: nothing the prefix's other tests left.
        self.config_dir = os.path.join(profile, "AppData", "Roaming", "ardvale")
        shutil.rmtree(self.config_dir, ignore_errors=True)
        os.makedirs(self.config_dir)
        self.log_dir = os.path.join(profile, "AppData", "Local", "ardvale", "logs")
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def config_path(self):
        return os.path.join(self.config_dir, "companion.json")

    def write_config(self, members):
        with open(self.config_path(), "w") as f:
            json.dump(members, f)

    def saved(self):
        with open(self.config_path()) as f:
            return json.load(f)

    def capture(self, visits):
        path = os.path.join(self.work, f"visits-{visits}.pcap")
        if not os.path.exists(path):
            subprocess.run([self.options.sample_capture, path, str(visits)], check=True,
                           stdout=subprocess.DEVNULL)
        return path

    def launch(self, *args, program=None):
        """The program (or another build of it, beside it) with `args`."""
        name = "ardvale-companion.exe"
        if program:
            name = os.path.basename(program)
            shutil.copy(program, self.bin)
        log = open(os.path.join(self.work, f"program-{len(self.programs)}.log"), "w")
        env = dict(os.environ, ARDVALE_WEBVIEW2_TEST_HOST=self.host.address)
        proc = subprocess.Popen(["wine", os.path.join(self.bin, name), *args],
                                env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        self.programs.append((proc, log))
        return proc

    def page(self):
        return CdpPage(self.host.cdp_port, self.options.artifacts)

    def control(self, *command):
        """window_control.exe: what Windows or the user does to the window."""
        done = subprocess.run(["wine", self.options.control, *command], capture_output=True,
                              text=True, timeout=60)
        check(done.returncode == 0, f"window_control {command}: {done.stdout}{done.stderr}")
        return done.stdout

    def show_again(self):
        """A second launch, which hands over to the running program."""
        second = self.launch()
        check(second.wait(60) == 0, "the second launch did not end with status 0")

    def browser_gone(self):
        return self.host.state()["browserProcesses"] == 0

    def output(self):
        text = ""
        for _, log in self.programs:
            with open(log.name, errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        for proc, log in self.programs:
            if proc.poll() is None:
                proc.terminate()
        subprocess.run(["wineserver", "-k"], check=False)
        for proc, log in self.programs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
            log.close()
        for helper in self.helpers:
            if helper.poll() is None:
                helper.send_signal(signal.SIGTERM)
                try:
                    helper.wait(10)
                except subprocess.TimeoutExpired:
                    helper.kill()
        shutil.rmtree(self.work, ignore_errors=True)


class WindowsPage(CdpPage):
    """A launch of the program and its page, as the shared journeys use it."""

    def __init__(self, journey, *args, binary=None):
        self.journey = journey
        self.program = journey.case.launch(*args, program=binary)
        journey.pages.append(self)
        super().__init__(journey.case.host.cdp_port, journey.case.options.artifacts)

    def reattach(self):
        self.attach()

    def output(self):
        return self.journey.case.output()

    def close(self):
        """Ends the program as the installer would, in order."""
        self.detach()
        if self.program.poll() is None:
            self.journey.case.control("quit")
            check(self.program.wait(30) == 0, "the program did not end with status 0")


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class WindowsJourney:
    """The calls the shared journeys make of their system (see Journey in
    journeys_test.py), for the Windows program under Wine."""

    def __init__(self, case):
        self.case = case
        self.pages = []

    def page(self, *args, binary=None):
        return WindowsPage(self, *args, binary=binary)

    def capture(self, visits):
        return windows_path(self.case.capture(visits))

    def saved(self):
        return self.case.saved()

    def program_log(self, page):
        """The program's log file, as support would ask for it."""
        with open(os.path.join(self.case.log_dir, "companion.log"), errors="replace") as f:
            return f.read()

    def log_file(self):
        """The log file's Windows path, as the program's diagnostics name it."""
        user = os.path.basename(os.environ["wine_profile"])
        return f"C:\\users\\{user}\\AppData\\Local\\ardvale\\logs\\companion.log"

    def support_logs(self, page):
        return [("the log file", self.program_log(page))]

    def linked_to(self, service, **members):
        self.case.write_config({"base_url": service.url, "token": shared.KNOWN_TOKEN, **members})

    def autostart_on(self):
        return subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", "Ardvale Companion"],
                              capture_output=True).returncode == 0

    def tray_panel(self):
        return None  # the taskbar's notification area is always there

    def break_autostart(self):
        return False  # Wine's registry refuses no write of the user's own

    def read_clipboard(self, page):
        """What the page put on Windows' clipboard, read as another program
        would."""
        page.command("Browser.grantPermissions", {"permissions": ["clipboardReadWrite"]},
                     session=False)
        return self.case.control("clipboard")

    def answer_save_dialog(self, title, path):
        self.case.control("save-as", title, windows_path(path))

    def save_dialog_open(self, title):
        return subprocess.run(["wine", self.case.options.control, "dialog-open", title],
                              capture_output=True).returncode == 0

    def close(self):
        for page in self.pages:
            page.detach()


# Cases --------------------------------------------------------------------

def case_window(case):
    """The page shows in the window and talks to the program: the wizard's
    steps, the program's state read through the bridge, the web view set up
    as the program asks."""
    case.write_config({"theme": "dark"})
    case.launch()
    page = case.page()
    wait_for("the wizard", lambda: page.count(".steps .step") == 4, 60)
    check(page.texts(".steps .step-name") == ["Welcome", "Npcap", "Connect", "Ready"],
          f"steps {page.texts('.steps .step-name')}")
    snapshot = page.call("Snapshot")
    check("preferences" in snapshot, f"Snapshot without preferences: {snapshot}")
    # A reply names the caller's bridge id. Calls the program refuses are
    # answered, not left waiting, with the bridge id where it can be read: a
    # nameless one, one too large to read and one without a bridge id.
    answered = page.evaluate("""
      Promise.all([
        JSON.stringify({id: 987653, bridge: 'journey0bridge', name: 'Snapshot', args: '[]'}),
        JSON.stringify({id: 987654, bridge: 'journey0bridge', name: '', args: '[]'}),
        JSON.stringify({id: 987655, bridge: 'journey0bridge', name: 'Snapshot', args: 'x'.repeat(2 << 20)}),
        JSON.stringify({id: 987656, name: 'Snapshot', args: '[]'}),
      ].map((text) => new Promise((resolve) => {
        const id = JSON.parse(text.slice(0, 20).replace(/,.*$/, '}')).id;
        const webview = window.chrome.webview;
        const heard = (e) => {
          if (e.data && e.data.id === id) { webview.removeEventListener('message', heard); resolve(e.data); }
        };
        webview.addEventListener('message', heard);
        webview.postMessage(text);
        setTimeout(() => resolve(null), 10000);
      })))""", awaited=True)
    reply = answered[0] or {}
    check(reply.get("bridge") == "journey0bridge" and reply.get("ok") is True
          and "preferences" in (reply.get("result") or {}), f"a call answered with {reply}")
    check(answered[1:] == [{"id": 987654, "bridge": "journey0bridge", "ok": False,
                            "error": "unknown operation"},
                           {"id": 987655, "bridge": "journey0bridge", "ok": False,
                            "error": "call too large"},
                           {"id": 987656, "ok": False, "error": "bad bridge id"}],
          f"refused calls answered with {answered[1:]}")
    state = case.host.state()
    settings = state.get("settings", {})
    for name in ("AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                 "AreBrowserAcceleratorKeysEnabled"):
        check(settings.get(name) is False, f"{name} left on: {settings}")
    check(state.get("browserProcesses", 0) > 0, f"no browser process: {state}")
    page.shoot("windows-first-run-welcome")
    # The new web view's first frame, before the page drew, is the page's
    # background in the user's theme, not white.
    first = state["firstFrames"][0]
    shutil.copy(first, os.path.join(case.options.artifacts, "windows-first-frame.png"))
    check(near(pixel(first, 20, 20), DARK_BACKGROUND), f"the first frame is not the dark theme's: {pixel(first, 20, 20)}")
    # Moving the window tells the web view, as WebView2 asks.
    case.control("move")
    wait_for("the web view told of the move", lambda: case.host.state()["positionChanges"] > 0, 10)
    # The check a tester runs against a real WebView2 works on this page too.
    checked = subprocess.run([sys.executable, os.path.join(here, "cdp_page.py"), "--port",
                              str(case.host.cdp_port), "--artifacts",
                              os.path.join(case.work, "cdp-check")],
                             capture_output=True, text=True, timeout=120)
    check(checked.returncode == 0, f"cdp_page.py: {checked.stdout}{checked.stderr}")


def case_first_run(case):
    """The wizard's steps in order up to the first delivered batch: without
    Npcap the Npcap step says so, offers the download and a new check, and
    goes no further; with Npcap's files in place the check moves on, the dev
    service's code is approved in the browser, and the finish starts the
    scanner, which delivers the capture replayed."""
    service = DevService(case)
    case.write_config({"base_url": service.url, "theme": "light"})
    case.launch("-replay", windows_path(case.capture(3)))
    page = case.page()
    wait_for("the wizard", lambda: page.count(".steps .step") == 4, 60)
    # A light theme starts light: no dark frame before the page draws.
    first = case.host.state()["firstFrames"][0]
    check(near(pixel(first, 20, 20), LIGHT_BACKGROUND), f"the first frame is not the light theme's: {pixel(first, 20, 20)}")
    check(page.texts(".step.is-current .step-name") == ["Welcome"], "first step")
    page.click("[data-action=onboarding-next]")
    page.wait_text(".step.is-current .step-name", "Npcap")
    page.wait_text(".check", "Npcap not found")
    check(page.count("[data-action=onboarding-next]") == 0, "the wizard goes on without Npcap")
    page.shoot("windows-first-run-npcap")
    check(service.batches() == [], "batches sent before an account was linked")

    # Npcap installed meanwhile: its files where its installer puts them.
    # Only their presence is looked at; a replayed capture needs no driver.
    npcap = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32", "Npcap")
    os.makedirs(npcap, exist_ok=True)
    try:
        for name in ("wpcap.dll", "Packet.dll"):
            with open(os.path.join(npcap, name), "wb") as f:
                f.write(b"MZ")
        # "Check again" finds it, ticks the step and asks for a code.
        page.click("[data-action=recheck-npcap]")
        page.wait_text(".step.is-current .step-name", "Connect")
        check(page.texts(".step.is-done .step-name") == ["Welcome", "Npcap"], "steps ticked")
        wait_for("the code", lambda: page.texts(".device-code"), 30)
        code = page.texts(".device-code")[0]
        page.shoot("windows-first-run-connect")

        # Approved in the browser; the wizard notices by itself.
        service.request("POST", "/device/approve", form={"code": code, "decision": "approve"})
        page.wait_text(".step.is-current .step-name", "Ready", timeout=40)
        # Reaching the last step starts scanning. The replayed capture may
        # have ended by the time the step is drawn: it says which is true.
        wait_for("the Ready step's scanner line",
                 lambda: page.texts(".listening strong") in (["Listening for Albion"], ["Scanning is off"]), 30)
        running = page.call("Snapshot")["capture"]["status"] == "running"
        check(page.texts(".listening strong") == (["Listening for Albion"] if running else ["Scanning is off"]),
              f"the Ready step says {page.texts('.listening strong')} while capture is {'running' if running else 'not running'}")
        page.shoot("windows-first-run-ready")
        page.click("[data-action=finish-onboarding]")
        page.wait_text("h1.page-title", "Market scanner", timeout=30)
        # "Check again" started capture too, which replayed the capture once
        # before the link: those batches waited for it and go as well.
        wait_for("the delivered batches", lambda: len(service.batches()) >= 3, 90)
        wait_for("their activity rows", lambda: page.count(".visit:not(.is-empty)") >= 3, 20)
        page.shoot("windows-first-run-scanner")
        saved = case.saved()
        check(saved.get("region") == "europe", f"region saved: {saved}")
        check(saved.get("protected_token", "").startswith("dpapi:"), f"token not kept with DPAPI: {saved}")
        check("token" not in saved, "the token saved in the clear")
    finally:
        shutil.rmtree(npcap, ignore_errors=True)


def scanning_program(case, visits):
    """A linked program replaying `visits` market visits, its page on the
    scanner once they are delivered."""
    service = DevService(case, "--token", shared.KNOWN_TOKEN)
    case.write_config({"base_url": service.url, "token": shared.KNOWN_TOKEN, "close_to_tray": True})
    program = case.launch("-replay", windows_path(case.capture(visits)))
    page = case.page()
    page.wait_text("h1.page-title", "Market scanner", timeout=60)
    wait_for("the delivered batches", lambda: len(service.batches()) == visits, 90)
    wait_for("the activity rows", lambda: page.count(".visit:not(.is-empty)") == visits, 20)
    # The token the configuration held in the clear is kept with DPAPI now.
    saved = case.saved()
    check(saved.get("protected_token", "").startswith("dpapi:"), f"token not kept with DPAPI: {saved}")
    check("token" not in saved, "the token still in the clear")
    return service, program, page


def page_back(case, rows):
    """The page of a web view made anew, showing the program's state."""
    start = time.monotonic()
    page = case.page()
    page.wait_text("h1.page-title", "Market scanner")
    wait_for("the activity rows", lambda: page.count(".visit:not(.is-empty)") == rows, 20)
    return page, time.monotonic() - start


def case_hide_and_show(case):
    """Closed with close-to-tray on, the window keeps no web view: no browser
    process is left while the program runs on; shown again, a new web view
    shows the state, with the keyboard's focus in the page. Minimised, the
    page is hidden."""
    service, program, page = scanning_program(case, 2)
    check(case.host.state()["focusMoves"] >= 1, "the page never had the keyboard's focus")
    case.control("minimise")
    wait_for("the page hidden while minimised", lambda: not case.host.state()["visible"], 10)
    bounds = case.host.state()["bounds"]
    check(bounds[2] > 0 and bounds[3] > 0, f"the web view shrunk to nothing while minimised: {bounds}")
    wait_for("the page hidden and its motion resting",
             lambda: page.evaluate("document.hidden && document.documentElement.classList"
                                   ".contains('motion-resting')"), 10)
    case.control("restore")
    wait_for("the page shown when restored", lambda: case.host.state()["visible"], 10)
    wait_for("the page visible again", lambda: page.evaluate("!document.hidden"), 10)
    # Alt+Tab away and back: the keyboard's focus is in the page again.
    case.control("focus-away-and-back")
    wait_for("the page's window focused", lambda: case.host.state()["pageFocused"], 10)
    check(page.evaluate("document.hasFocus()"), "the page has no focus after coming back")

    case.control("close")
    wait_for("no browser process", case.browser_gone, 5)
    time.sleep(1)
    check(program.poll() is None, "closing with close-to-tray on ended the program")
    check(case.host.state()["controllers"] == 0, "a controller is left open")

    focus_before = case.host.state()["focusMoves"]
    case.show_again()
    page, seconds = page_back(case, 2)
    print(f"shown again: the state painted {seconds:.2f} s after the show request was handed over")
    check(case.host.state()["focusMoves"] > focus_before, "no focus for the page shown again")
    check(len(service.batches()) == 2, "batches lost or sent twice")
    page.shoot("windows-shown-again")


def case_page_crash(case):
    """An unresponsive page is waited for; a page process that dies is
    replaced once; dying again closes the window while the program runs on,
    until another launch shows it."""
    service, program, page = scanning_program(case, 1)
    # A script that keeps the page busy for 8 s: WebView2 reports it
    # unresponsive every few seconds meanwhile.
    page.evaluate("setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end); }, 0)")
    wait_for("two reports of a busy page",
             lambda: case.host.state()["unresponsiveReports"] >= 2, 20)
    wait_for("the busy page answering again", lambda: page.evaluate("1") == 1, 20)
    check(case.host.state()["reloads"] == 0, "an unresponsive page was reloaded")
    check(page.call("Snapshot")["linked"], "the page stopped answering")
    check("not responding" in case.output(), "no log line for the unresponsive page")

    case.host.control("POST", "/crash-page")
    wait_for("the page reloaded", lambda: case.host.state()["reloads"] == 1, 10)
    page, _ = page_back(case, 1)
    check(program.poll() is None, "the program ended with the page's process")

    case.host.control("POST", "/crash-page")
    wait_for("the window closed", lambda: "ended twice within a minute" in case.output(), 20)
    wait_for("no browser process", case.browser_gone, 5)
    check(case.host.state()["reloads"] == 1, "the page was reloaded again")
    time.sleep(1)
    check(program.poll() is None, "the program ended after its page died twice")

    case.show_again()
    page, _ = page_back(case, 1)
    check(page.call("Snapshot")["session"]["uploaded"] == 25, "the state after showing again")


def case_browser_exit(case):
    """The browser process ending is no reason to end the program: the window
    closes while it runs on, and comes back when shown."""
    service, program, page = scanning_program(case, 1)
    case.host.control("POST", "/kill-browser")
    wait_for("the window closed", lambda: "browser process ended" in case.output(), 20)
    time.sleep(1)
    check(program.poll() is None, "the program ended with the browser process")
    case.show_again()
    page, _ = page_back(case, 1)


def case_end_session(case):
    """Signing out: the program agrees, ends the service in order before it
    answers WM_ENDSESSION, and ends without a box."""
    service, program, page = scanning_program(case, 1)
    answers = case.control("end-session")
    print(answers.strip())
    check(re.search(r"WM_QUERYENDSESSION answered 1", answers), f"sign-out refused: {answers}")
    check("WM_ENDSESSION answered" in answers and "timed out" not in answers,
          f"WM_ENDSESSION: {answers}")
    output = case.output()
    ending = output.find("Windows is ending the session")
    stopped = output.find("the service has stopped")
    check(0 <= ending < stopped, f"the service did not end in order:\n{output}")
    check(program.wait(30) == 0, "the program did not end with status 0 after sign-out")
    check("cannot start" not in output and "ardvale-companion:" not in output,
          f"an error at sign-out:\n{output}")


def case_closed_while_starting(case):
    """A window closed while its web view is still starting: hidden to the
    tray, the late web view is closed at once and no browser process stays;
    closed for good, the program ends quietly, without a box."""
    service = DevService(case, "--token", shared.KNOWN_TOKEN)
    case.write_config({"base_url": service.url, "token": shared.KNOWN_TOKEN, "close_to_tray": True})
    held = os.path.join(case.work, "host", "host.log")

    def controller_held():
        with open(held, errors="replace") as f:
            return f.read().count("createController held")

    case.host.control("POST", "/hold-controller")
    program = case.launch()
    wait_for("the web view starting", lambda: controller_held() == 1, 60)
    time.sleep(2)  # the notification-area icon settles
    case.control("close")
    time.sleep(1)
    case.host.control("POST", "/release-controller")
    wait_for("no browser process", case.browser_gone, 10)
    check(case.host.state()["controllers"] == 0, "the late web view was kept")
    check(program.poll() is None, "the program ended")
    case.show_again()
    page_back(case, 0)
    case.control("quit")
    check(program.wait(30) == 0, "the program did not end with status 0")

    # Without close-to-tray the close ends the program.
    case.write_config({"base_url": service.url, "token": shared.KNOWN_TOKEN})
    case.host.control("POST", "/hold-controller")
    program = case.launch()
    wait_for("the web view starting", lambda: controller_held() == 2, 60)
    case.control("close")
    time.sleep(1)
    case.host.control("POST", "/release-controller")
    check(program.wait(30) == 0, "the program did not end quietly with status 0")
    check("cannot start" not in case.output(), f"an error for the closed window:\n{case.output()}")


E_ACCESSDENIED = 0x80070005
E_ABORT = 0x80004004
E_UNEXPECTED = 0x8000FFFF
INVALID_STATE = 0x8007139F
RESOURCE_IN_USE = 0x800700AA  # the old browser still holds the data folder


def case_start_failures(case):
    """A web view that cannot start is tried again, a controller first and
    then a new environment, with a growing pause; one whose creation never
    completes counts as failed after a while. When every try fails the window
    closes while the program captures and delivers on, the icon says why,
    and showing the window tries afresh."""
    service = DevService(case, "--token", shared.KNOWN_TOKEN)
    case.write_config({"base_url": service.url, "token": shared.KNOWN_TOKEN, "close_to_tray": True})
    case.host.fail_next("createEnvironment", E_ACCESSDENIED, count=5)
    program = case.launch("-replay", windows_path(case.capture(1)))
    wait_for("the window given up", lambda: "the window could not open" in case.output(), 60)
    wait_for("the batch delivered without a window", lambda: len(service.batches()) == 1, 60)
    check(program.poll() is None, "a window that could not open ended the program")
    wait_for("the icon saying why", lambda: "the icon's tooltip: The window could not open"
             in case.output(), 10)
    output = case.output()
    check(output.count("trying again in") == 4, f"not four retries:\n{output}")
    check("cannot start" not in output, f"an error box:\n{output}")
    wait_for("no browser process", case.browser_gone, 10)
    case.show_again()
    page_back(case, 1)
    check("tooltip: Ardvale Companion" in case.output(), "the icon still says the window failed")

    # The old browser still shutting down: the controller is tried again.
    for op, failure, what in [("createController", RESOURCE_IN_USE, "trying again in 500 ms"),
                              ("createController", INVALID_STATE, "trying again in 500 ms"),
                              ("createEnvironment", E_UNEXPECTED, "trying again in 500 ms"),
                              ("createEnvironment", E_ABORT, "trying again in 500 ms"),
                              ("createController", "hang", "did not start within")]:
        case.control("close")
        wait_for("no browser process", case.browser_gone, 10)
        before = case.output().count(what)
        case.host.fail_next(op, failure)
        case.show_again()
        page_back(case, 1)
        check(case.output().count(what) > before, f"{op} {failure}: no '{what}'")
    # Shown again at once, while the browser just let go still holds the
    # user data folder: its "resource in use" is waited out.
    before = case.output().count("Resource in use")
    case.control("close-and-show")
    page_back(case, 1)
    wait_for("the folder in use met", lambda: case.output().count("Resource in use") > before, 10)
    check(program.poll() is None, "the program ended")
    check(len(service.batches()) == 1, "batches lost or sent twice")


def case_call_flood(case):
    """A page that calls faster than the calls return, against a service
    that never answers: past the calls that may wait at once, each is
    answered at once with a refusal, as on Linux."""
    service = SilentServer()
    try:
        case.write_config({"base_url": service.url})
        case.launch()
        page = case.page()
        wait_for("the wizard", lambda: page.count(".steps .step") == 4, 60)
        replies = page.evaluate("""
          new Promise((resolve) => {
            const webview = window.chrome.webview;
            const replies = {};
            webview.addEventListener('message', (e) => {
              if (e.data && e.data.id >= 900001 && e.data.id <= 900040) replies[e.data.id] = e.data;
            });
            for (let id = 900001; id <= 900040; ++id) {
              webview.postMessage(JSON.stringify({id, bridge: 'flood-test-bridge', name: 'BeginDeviceLink', args: '[]'}));
            }
            setTimeout(() => resolve(replies), 5000);
          })""", awaited=True)
        refusal = "too many calls at once; try again"
        refused = [reply for reply in replies.values()
                   if reply["ok"] is False and reply["error"] == refusal]
        check(len(refused) >= 24,
              f"only {len(refused)} of 40 calls were refused at once: {replies}")
    finally:
        service.close()


# The Windows window's own cases, given the case.
CASES = {"window": case_window, "first-run": case_first_run,
         "hide-and-show": case_hide_and_show, "page-crash": case_page_crash,
         "browser-exit": case_browser_exit, "end-session": case_end_session,
         "closed-while-starting": case_closed_while_starting,
         "start-failures": case_start_failures, "call-flood": case_call_flood}
# The Linux journeys that run unchanged on Windows, given a WindowsJourney.
SHARED = {"scanning": shared.journey_scanning, "offline": shared.journey_offline,
          "reconnect": shared.journey_reconnect, "region-conflict": shared.journey_region_conflict,
          "preferences": shared.journey_preferences,
          "about-developer": shared.journey_about_and_developer}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--dlls", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--keyed-binary", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--sample-capture", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("case", choices=sorted([*CASES, *SHARED]))
    options = parser.parse_args()
    case = Case(options)
    journey = WindowsJourney(case)
    try:
        if options.case in SHARED:
            SHARED[options.case](journey)
        else:
            CASES[options.case](case)
        # The program never closed or let go of a WebView2 object from inside
        # one of its handlers.
        violations = case.host.state()["violations"]
        check(not violations, f"WebView2's rules broken: {violations}")
    except (Failure, shared.Failure) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        print("== program output\n" + case.output(), file=sys.stderr)
        host_log = os.path.join(case.work, "host", "host.log")
        if os.path.exists(host_log):
            with open(host_log, errors="replace") as f:
                print("== host log (end)\n" + f.read()[-6000:], file=sys.stderr)
        return 1
    finally:
        journey.close()
        case.close()
    print(f"{options.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
