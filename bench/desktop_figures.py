"""Memory, CPU and timing of the desktop program, its window program and their
WebKit helper processes.

Run from the source tree, in a headless X server and session bus:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- /usr/bin/python3 \
      bench/desktop_figures.py build/default/src/shell/ardvale-companion
The command-line tool, the dev service and the sample-capture tool are taken
from the same build folder. The program is linked to the dev service and
reads a short capture, then idles with capture running and no traffic. Prints,
per process (the program, its window program, the window's web and network
processes):
- PSS and private memory (smaps_rollup) 12 s after start, shown, and hidden
  to the tray (5 s after hiding, when the window program should be gone; the
  processes still there below the program are counted);
- CPU over 30 s with the window shown and focused, shown with another window
  focused, covered by another window, minimised
  (unmapped behind the program's back, as a window manager does) and hidden
  to the tray;
- start-up time from the process starting to the first painted page that
  shows the program's state, with where that time goes (when the window
  program and WebKit's processes started, when the window was mapped), and
  the time a hidden window takes to come back painted (medians).
The page draws dark until it has the program's state, so the bench uses the
light theme: its background colour in the window is the sign that the state
was drawn. Environment variables (WEBKIT_DISABLE_COMPOSITING_MODE, ...) pass
through to the program.
"""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "shell", "linux"))
import desktop_test as d  # noqa: E402
from Xlib import X  # noqa: E402

SETTLE_SECONDS = 12
IDLE_SECONDS = int(os.environ.get("ARDVALE_BENCH_IDLE_SECONDS", "30"))
STARTS = 3
RESHOWS = 10
TICKS = os.sysconf("SC_CLK_TCK")
LIGHT_BACKGROUND = bytes(reversed((0xe9, 0xec, 0xf0)))  # X keeps pixels as blue, green, red
KINDS = ("program", "window", "web", "network")


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return parents


def tree(root):
    """The process and all its descendants."""
    parents = children_of()
    found, frontier = [root], [root]
    while frontier:
        pid = frontier.pop()
        children = [p for p, parent in parents.items() if parent == pid]
        found += children
        frontier += children
    return found


def kind_of(pid, root):
    if pid == root:
        return "program"
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    if name.startswith("ardvale-compani"):  # the name cut to 15 characters
        return "window"
    if name.startswith("WebKitWebProc"):
        return "web"
    if name.startswith("WebKitNetwork"):
        return "network"
    return name


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def smaps_rollup(pid):
    """The process's memory figures by name (Pss, Pss_Anon, ...), in KiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


def rollup(pid):
    """PSS and private memory in KiB."""
    values = smaps_rollup(pid)
    return values["Pss"], values["Private_Clean"] + values["Private_Dirty"]


def per_kind(root, measure):
    """`measure(pid)` summed by kind of process; processes that end meanwhile
    are left out."""
    result = {}
    for pid in tree(root):
        try:
            kind = kind_of(pid, root)
            value = measure(pid)
        except (OSError, KeyError):
            continue
        if isinstance(value, tuple):
            old = result.get(kind, (0,) * len(value))
            result[kind] = tuple(a + b for a, b in zip(old, value))
        else:
            result[kind] = result.get(kind, 0) + value
    return result


def memory(root):
    return per_kind(root, rollup)


def cpu_over(root, seconds):
    """Per kind: the share of one core used over `seconds`."""
    pids = tree(root)
    before = {}
    for pid in pids:
        try:
            before[pid] = (kind_of(pid, root), cpu_seconds(pid))
        except OSError:
            pass
    d.pump(seconds)
    used = {}
    for pid, (kind, start) in before.items():
        try:
            used[kind] = used.get(kind, 0) + cpu_seconds(pid) - start
        except OSError:
            pass
    return {kind: 100 * value / seconds for kind, value in used.items()}


def painted_with_state(window):
    """The light page's background shows in a row across the window's lower
    part, where the page has no text."""
    try:
        geometry = window.get_geometry()
        y = geometry.height - 12
        row = window.get_image(0, y, geometry.width, 1, X.ZPixmap, 0xffffffff).data
    except Exception:  # not mapped (yet)
        return False
    return any(row[i:i + 3] == LIGHT_BACKGROUND for i in range(0, len(row) - 3, 4))


def wait_closely(what, predicate, timeout):
    """Like d.wait_for, but looks every 5 ms: timings need more than its
    tenth of a second."""
    end = time.monotonic() + timeout
    context = d.GLib.MainContext.default()
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        while context.iteration(False):
            pass
        time.sleep(0.005)
    raise d.Failure(f"timed out waiting for {what}")


def boot_clock():
    """Seconds since boot, the clock of a process's start time in /proc."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def started_at(pid):
    """When the process started, in seconds since boot (to a clock tick)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / TICKS


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def case_options(binary, artifacts):
    """A desktop test case's options for `binary`, with the command-line
    tool, the dev service and the sample-capture tool of its build folder."""
    build = os.path.normpath(os.path.join(os.path.dirname(binary), "..", ".."))

    class Options:
        pass
    Options.binary = binary
    Options.artifacts = os.path.join(build, artifacts)
    Options.cli = os.path.join(build, "src", "cli", "ardvale-cli")
    Options.dev_service = os.path.join(build, "tools", "dev-service", "dev-service")
    Options.sample_capture = os.path.join(build, "tools", "sample-capture", "sample-capture")
    return Options


class Bench:
    def __init__(self, binary):
        self.case = d.Case(case_options(binary, "figures"))
        self.figures = {}

    def link(self):
        case = self.case
        url = d.start_dev_service(case, "--auto-approve")
        d.start_keyring(case)
        subprocess.run([case.options.cli, "link", "--base-url", url], env=case.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        with open(case.config_path()) as f:
            config = json.load(f)
        config.update(close_to_tray=True, theme="light")
        case.write_config(config)

    def start(self):
        """Launches the program; gives it, its window, when it was launched
        and the seconds to its first painted page with the state, by step.
        It reads one visit from a pipe that stays open after it, so capture
        runs on with no traffic, as it does live between market visits."""
        feed = d.VisitFeed(self.case, 1)
        feed.send(1)
        started = time.monotonic()
        launched = boot_clock()
        program = self.case.launch("--replay", feed.path)
        window = wait_closely("the window", lambda: (self.case.windows() or [None])[0], 60)
        steps = {"window mapped": boot_clock() - launched}
        wait_closely("the page with the state", lambda: painted_with_state(window), 60)
        steps["page with the state"] = boot_clock() - launched
        root = program.proc.pid
        for pid in tree(root):
            try:
                kind = kind_of(pid, root)
                if kind != "program":
                    steps.setdefault(f"{kind} process started", started_at(pid) - launched)
            except OSError:
                pass
        return program, window, started, steps

    def run(self):
        case = self.case
        watcher = d.Watcher()
        self.link()
        startups = []
        for attempt in range(STARTS):
            program, window, launched, steps = self.start()
            startups.append(steps)
            if attempt + 1 < STARTS:
                program.stop()
                d.wait_for("the window to go", lambda: not case.windows(viewable_only=False), 20)
        item = d.wait_for("the icon's registration", lambda: (watcher.items or [None])[-1], 20)
        root = program.proc.pid
        d.pump(max(0, SETTLE_SECONDS - (time.monotonic() - launched)))
        case.screenshot("figures-shown.png")
        self.figures["memory shown"] = memory(root)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True)
        self.figures["CPU shown"] = cpu_over(root, IDLE_SECONDS)

        # Shown beside a game that has the focus: the page's motion rests a
        # few seconds after the window loses it.
        other = case.x.screen().root.create_window(0, 0, 40, 40, 0, case.x.screen().root_depth,
                                                   X.InputOutput, X.CopyFromParent)
        other.map()
        case.x.sync()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(other.id)], check=True)
        d.pump(5)
        self.figures["CPU unfocused"] = cpu_over(root, IDLE_SECONDS)
        other.destroy()
        case.x.sync()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True)

        cover = d.cover_screen(case)
        self.figures["CPU covered"] = cpu_over(root, IDLE_SECONDS)
        cover.destroy()
        case.x.sync()

        subprocess.run(["xdotool", "windowunmap", "--sync", str(window.id)], check=True)
        self.figures["CPU minimised"] = cpu_over(root, IDLE_SECONDS)
        watcher.activate(item, "Activate")
        d.wait_for("the window back", lambda: painted_with_state(window), 20)

        case.request_close(window)
        d.wait_for("the window to hide", lambda: not case.windows(), 20)
        d.pump(5)
        self.figures["left when hidden"] = d.window_program_pids(root) + d.webkit_pids(root)
        self.figures["memory hidden"] = memory(root)
        self.figures["CPU hidden"] = cpu_over(root, IDLE_SECONDS)

        reshows = []
        for _ in range(RESHOWS):
            asked = time.monotonic()
            watcher.activate(item, "Activate")
            # A window shown anew is a new X window of a new window program.
            window = case.the_window()
            wait_closely("the window back", lambda: painted_with_state(window), 20)
            reshows.append(time.monotonic() - asked)
            d.pump(1)
            case.request_close(window)
            d.wait_for("the window to hide", lambda: not case.windows(), 20)
            d.pump(1)
        self.figures["start-up"] = [steps["page with the state"] for steps in startups]
        self.figures["start-up steps"] = {
            step: statistics.median(steps[step] for steps in startups if step in steps)
            for step in sorted({step for steps in startups for step in steps},
                               key=lambda step: startups[-1].get(step, 99))}
        self.figures["re-show"] = reshows

    def report(self):
        f = self.figures
        print(f"load average at the end: {load_average()}  "
              f"(compositing mode env: {os.environ.get('WEBKIT_DISABLE_COMPOSITING_MODE', '-')})")
        kinds = list(KINDS) + sorted({k for key in f if key.startswith(("memory", "CPU"))
                                      for k in f[key] if k not in KINDS})
        print(f"{'':24}" + "".join(f"{k:>16}" for k in kinds) + f"{'total':>16}")
        for key in ("memory shown", "memory hidden"):
            row = f[key]
            cells = [row.get(k, (0, 0)) for k in kinds]
            total = (sum(c[0] for c in cells), sum(c[1] for c in cells))
            print(f"{key + ' PSS/priv MiB':24}"
                  + "".join(f"{c[0] / 1024:>9.0f} /{c[1] / 1024:>4.0f}" for c in cells + [total]))
        for key in ("CPU shown", "CPU unfocused", "CPU covered", "CPU minimised", "CPU hidden"):
            row = f[key]
            cells = [row.get(k, 0.0) for k in kinds]
            print(f"{key + ' % of a core':24}" + "".join(f"{c:>16.1f}" for c in cells)
                  + f"{sum(cells):>16.1f}")
        left = f["left when hidden"]
        print(f"window processes left 5 s after hiding: {len(left)}"
              + (f" ({', '.join(map(str, left))})" if left else ""))
        for key in ("start-up", "re-show"):
            values = f[key]
            print(f"{key} s: median {statistics.median(values):.3f} "
                  f"(min {min(values):.3f}, max {max(values):.3f}, n={len(values)})")
        print("start-up by step, s after launch (medians): "
              + ", ".join(f"{step} {seconds:.2f}" for step, seconds in f["start-up steps"].items()))

    def close(self):
        self.case.close()


def main():
    bench = Bench(sys.argv[1])
    try:
        bench.run()
        bench.report()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
