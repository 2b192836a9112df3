"""Memory and idle CPU of the desktop program with its WebKit helper processes.

Run from the build folder's tree, in a headless X server and session bus:
  xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/desktop_figures.py \
      build/default/src/shell/ardvale-companion
Prints the resident memory of the program and every process it started (the
web and network processes) with the window shown and hidden to the tray, and
the CPU they used over 60 s idle with the window hidden.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "shell"))
import desktop_test as d  # noqa: E402

IDLE_SECONDS = 60
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def tree(root):
    """The process and all its descendants, with their names."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = [root], [root]
    while frontier:
        pid = frontier.pop()
        children = [p for p, parent in parents.items() if parent == pid]
        found += children
        frontier += children
    return found


def stat_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
    rss_kib = int(fields[21]) * PAGE_KIB
    return name, cpu, rss_kib


def snapshot(root):
    result = {}
    for pid in tree(root):
        try:
            result[pid] = stat_of(pid)
        except OSError:
            pass
    return result


def report(label, snap):
    total = sum(rss for _, _, rss in snap.values())
    parts = ", ".join(f"{name} {rss / 1024:.0f}" for name, _, rss in snap.values())
    print(f"{label}: {total / 1024:.0f} MiB resident ({parts})")


def main():
    class Options:
        binary = sys.argv[1]
        artifacts = os.path.join(os.path.dirname(sys.argv[1]), "figures")

    case = d.Case(Options)
    try:
        case.write_config({"close_to_tray": True})
        program = case.launch()
        window = case.the_window()
        d.pump(10)  # the page loads and settles
        report("window shown", snapshot(program.proc.pid))
        case.request_close(window)
        d.wait_for("the window to hide", lambda: not case.windows(), 20)
        d.pump(5)
        before = snapshot(program.proc.pid)
        report("window hidden", before)
        time.sleep(IDLE_SECONDS)
        after = snapshot(program.proc.pid)
        used = sum(after[p][1] - before[p][1] for p in after if p in before)
        print(f"CPU over {IDLE_SECONDS} s idle, hidden: {used:.2f} s "
              f"({100 * used / IDLE_SECONDS:.2f} % of one core)")
    finally:
        case.close()


if __name__ == "__main__":
    main()
