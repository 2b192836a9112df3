"""The companion against window programs that misbehave, in figures: its
resident memory after a window program that floods it with page calls and
never reads a reply, against its figure after an ordinary window; and how
long it takes to end (SIGTERM, as at log-out) while a page call waits on a
service that never answers; its CPU, its log and its time to end under a
window program that sends nothing but unreadable frames; and how long a
window program that hangs after closing holds a show back.

Run from the source tree, in a headless X server and session bus:
  xvfb-run -a dbus-run-session -- /usr/bin/python3 \\
      bench/hostile_window_figures.py build/default/src/shell/ardvale-companion
The window program is the stand-in of the desktop tests, beside a copy of the
companion; a stand-in notification-area watcher keeps the companion running
in the tray between windows.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "shell", "linux"))
import desktop_test as d  # noqa: E402

ROUNDS = 5


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def after_windows(case, plan, settle=3):
    """The companion's resident memory once each window of `plan` has been
    shown (by a second launch) and closed."""
    stand_in = d.StandIn(case, f"memory-{len(case.programs)}", plan)
    program = stand_in.launch()
    figures = []
    for shown in range(len(plan)):
        if shown:
            again = stand_in.launch()
            d.check(again.wait_exit(20) == 0, "a second launch did not hand over")
        d.wait_for("the window to end", lambda: len(stand_in.starts()) == shown + 1 and
                   not d.window_program_pids(program.proc.pid), 120)
        d.pump(settle)
        figures.append(resident_kib(program.proc.pid))
    program.proc.terminate()
    program.wait_exit(20)
    for entry in stand_in.log():
        if "sent" in entry:
            print(f"the flooding window sent {entry['sent']} calls")
    return figures


def seconds_to_end(case):
    """SIGTERM while a page call waits on a silent service: the seconds to
    the companion's end."""
    service = d.SilentServer()
    case.write_config({"base_url": service.url, "close_to_tray": True})
    stand_in = d.StandIn(case, f"quit-{len(case.programs)}", ["call-and-wait"])
    program = stand_in.launch()
    d.wait_for("the call at the service", lambda: service.asked("/device/code"), 20)
    asked = time.monotonic()
    program.proc.terminate()
    program.wait_exit(30)
    service.close()
    return time.monotonic() - asked


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def under_flood(case, seconds=10):
    """A window program flooding the companion with unreadable frames: the
    companion's share of a core over `seconds`, the bytes it logged, and
    the seconds from SIGTERM to its end."""
    stand_in = d.StandIn(case, f"flood-{len(case.programs)}", ["garbage"])
    program = stand_in.launch()
    d.wait_for("the flood", lambda: "ignored a message from the window" in program.output(), 20)
    before, start = cpu_seconds(program.proc.pid), time.monotonic()
    time.sleep(seconds)
    share = (cpu_seconds(program.proc.pid) - before) / (time.monotonic() - start)
    asked = time.monotonic()
    program.proc.terminate()
    program.wait_exit(60)
    return share, os.path.getsize(program.log_path), time.monotonic() - asked


def show_held_by_a_hung_window(case):
    """A window program that hangs after saying it was closed: the seconds
    from a second launch's show to a new window program."""
    stand_in = d.StandIn(case, f"hang-{len(case.programs)}", ["closed-and-hang", "normal"])
    program = stand_in.launch()
    d.wait_for("the window closed", lambda: any(entry.get("said") == "closed"
                                               for entry in stand_in.log()), 20)
    asked = time.monotonic()
    stand_in.launch().wait_exit(20)
    d.wait_for("a new window", lambda: len(stand_in.starts()) == 2, 60)
    held = time.monotonic() - asked
    program.proc.terminate()
    program.wait_exit(30)
    return held


def main():
    case = d.Case(type("Options", (), {
        "binary": sys.argv[1], "artifacts": "figures", "cli": None, "dev_service": None,
        "sample_capture": None}))
    try:
        d.Watcher()
        case.write_config({"base_url": "http://127.0.0.1:9", "close_to_tray": True})
        ordinary = after_windows(case, ["normal"] * 3)
        hostile = after_windows(case, ["normal", "snapshot-flood", "normal"])
        ends = [seconds_to_end(case) for _ in range(ROUNDS)]
        print(f"resident KiB after ordinary windows: {ordinary}")
        print(f"resident KiB after an ordinary, a flooding, an ordinary window: {hostile}")
        base = ordinary[-1]
        print(f"after the flooding window: {hostile[1] / base - 1:+.1%} of the ordinary figure; "
              f"after the next ordinary one: {hostile[2] / base - 1:+.1%}")
        print(f"SIGTERM with a call in flight, s to the end: median {statistics.median(ends):.2f} "
              f"(min {min(ends):.2f}, max {max(ends):.2f}, n={len(ends)})")
        share, logged, to_end = under_flood(case)
        print(f"a window flooding unreadable frames for 10 s: the companion used {share:.0%} of a "
              f"core, logged {logged} bytes, and ended {to_end:.2f} s after SIGTERM")
        print(f"a window hung after closing held a show for {show_held_by_a_hung_window(case):.1f} s")
    finally:
        case.close()


if __name__ == "__main__":
    main()
