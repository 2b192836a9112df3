"""A long run of the desktop program with traffic, a failing service and a
window that is hidden and shown: does everything captured get delivered,
does memory stay put, and do hidden windows leave no processes behind?

Run from the source tree, in a headless X server and session bus:
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- /usr/bin/python3 \
      bench/desktop_soak.py build/default/src/shell/ardvale-companion [--minutes 30]
The command-line tool, the dev service and the sample-capture tool are taken
from the same build folder (as bench/desktop_figures.py does). The length
may also come from ARDVALE_SOAK_MINUTES. Not a test: it takes half an hour.

The program is linked to the dev service with close-to-tray on and a
notification area present. Market visits arrive through a pipe in bursts of
one to four every BURST_SECONDS. Meanwhile the service drops connections for
a while, answers 503 with and without Retry-After, and refuses the token
once, upon which the computer is linked again through the page's Reconnect.
The window is hidden and shown again through the tray's icon every few
minutes. At the end, with the service well again, the queue is given time to
drain; then the bench prints what was captured, delivered and held, the
program's memory every five minutes from the fifth, the window processes
left behind while hidden, and a verdict.

Memory is judged on the program's own memory (its anonymous pages, from
/proc/PID/smaps_rollup), sampled every MEMORY_SAMPLE_SECONDS: the slope of a
least-squares line through the second half of the run, in MiB per hour. A
leak climbs steadily to the end; the heap settling levels off before it. PSS
is printed beside it but not judged: it counts a share of every library page
the program maps, so it moves with how many other processes map them (the
same program weighs about 1.5 MiB more while its window program is not
running, without a byte changing). A run shorter than MEMORY_JUDGED_MINUTES
prints the figures without judging them.
"""

import argparse
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "shell", "linux"))
sys.path.insert(0, here)
import desktop_figures as figures  # noqa: E402
import desktop_test as d  # noqa: E402
import journeys_test as j  # noqa: E402

BURST_SECONDS = 20
ORDERS_PER_VISIT = 25  # what sample-capture writes
MEMORY_SAMPLE_SECONDS = 15
MEMORY_PRINT_EVERY = 20  # samples: one printed every five minutes
MEMORY_SLOPE_LIMIT = 1.0  # MiB per hour of own memory over the second half
MEMORY_SLOPE_SAMPLES = 6  # fewer in the second half tell no slope
# In a shorter run the heap is still settling in the second half.
MEMORY_JUDGED_MINUTES = 20
DRAIN_SECONDS = 180  # up to a back-off of 32 s, an idle tick of 30 s and a Retry-After


def minutes_wanted():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--minutes", type=float,
                        default=float(os.environ.get("ARDVALE_SOAK_MINUTES", "30")))
    return parser.parse_args()


def companion_memory(pid):
    """The program's own (anonymous) memory and its PSS, in KiB."""
    values = figures.smaps_rollup(pid)
    return {"own": values["Anonymous"], "PSS": values["Pss"]}


def slope(points):
    """The least-squares slope through (x, y) points."""
    mean_x = sum(x for x, _ in points) / len(points)
    mean_y = sum(y for _, y in points) / len(points)
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread


def mib_per_hour(samples, kind):
    """How fast `kind` memory moved through (seconds, companion_memory) samples."""
    return slope([(at / 3600, values[kind] / 1024) for at, values in samples])


class Soak:
    def __init__(self, binary, minutes):
        self.case = d.Case(figures.case_options(binary, "soak"))
        self.journey = j.Journey(self.case)
        self.seconds = minutes * 60
        self.problems = []
        self.left_when_hidden = []  # per hiding: the processes still below the program after 5 s
        self.shown = True
        self.feed = None
        # (seconds from start, companion_memory), every MEMORY_SAMPLE_SECONDS
        self.memory = []

    def say(self, what):
        print(f"[{time.monotonic() - self.started:7.1f} s] {what}", flush=True)

    # What happens during the run --------------------------------------------

    def schedule(self):
        """(seconds from start, what, action), in order."""
        at = lambda share: share * self.seconds  # noqa: E731
        service = self.service
        events = [
            (at(0.10), "the service drops every market call",
             lambda: service.request("POST", "/admin/faults",
                                     {"path": j.MARKET, "drop": True, "count": 0})),
            (at(0.20), "the service is back", service.clear_faults),
            (at(0.30), "three 503 answers with Retry-After: 15",
             lambda: service.request("POST", "/admin/faults", {
                 "path": j.MARKET, "status": 503, "retry_after": "15", "count": 3})),
            (at(0.50), "the token is refused; reconnecting", self.refused_token),
            (at(0.70), "two plain 503 answers", lambda: service.fault(503, count=2)),
            (at(0.85), "the service is well", service.clear_faults),
        ]
        visits = 1  # the one whose delivery meets the refused token
        for burst, moment in enumerate(range(BURST_SECONDS, int(at(0.9)), BURST_SECONDS)):
            count = burst % 4 + 1
            visits += count
            events.append((moment, f"{count} visit(s)", lambda count=count: self.feed.send(count)))
        hide_every = min(180, self.seconds / 4)
        moment = hide_every
        while moment + hide_every / 2 < self.seconds:
            events.append((moment, "hiding the window", self.hide))
            events.append((moment + min(60, hide_every / 2), "showing the window", self.show))
            moment += hide_every
        # Not said: there are many.
        for moment in range(MEMORY_SAMPLE_SECONDS, int(self.seconds), MEMORY_SAMPLE_SECONDS):
            events.append((moment, None, self.measure_memory))
        return sorted(events, key=lambda e: e[0]), visits

    def hide(self):
        self.case.request_close(self.case.the_window())
        d.wait_for("the window to hide", lambda: not self.case.windows(), 20)
        d.pump(5)
        left = d.window_program_pids(self.pid) + d.webkit_pids(self.pid)
        self.left_when_hidden.append(len(left))
        self.say(f"5 s after hiding: {len(left)} window process(es) left")
        self.shown = False

    def show(self):
        self.watcher.activate(self.item, "Activate")
        self.case.the_window()
        self.page.reattach()
        d.wait_for("the page's heading", lambda: self.page.texts("h1.page-title"), 30)
        self.shown = True

    def refused_token(self):
        """A refused token holds delivery until the page's Reconnect links
        the computer again."""
        if not self.shown:
            self.show()
        self.service.fault(401, count=1)
        self.feed.send(1)  # a delivery to refuse
        page = self.page
        page.wait_text("[data-action=reconnect]", "Reconnect", timeout=120)
        page.click("[data-action=reconnect]")
        # The logout ends the capture session, which notices that only between
        # the packets it reads from the pipe. Filler read before the logout has
        # reached it would leave it waiting for more, so filler keeps coming
        # until the page moves on.
        def moved_on():
            if self.feed.chunks.empty():
                self.feed.chunks.put(self.feed.filler)
            return "Connect" in page.texts(".step.is-current .step-name")
        d.wait_for("the first-run guide's Connect step", moved_on, 60)
        d.wait_for("the code", lambda: page.texts(".device-code"), 20)
        code = page.texts(".device-code")[0]
        self.service.request("POST", "/device/approve", form={"code": code, "decision": "approve"})
        page.wait_text(".step.is-current .step-name", "Ready")
        page.click("[data-action=finish-onboarding]")
        page.wait_text("h1.page-title", "Market scanner")
        self.say("linked again")

    def measure_memory(self):
        self.memory.append((time.monotonic() - self.started, companion_memory(self.pid)))

    # The run --------------------------------------------------------------------

    def run(self):
        case = self.case
        self.watcher = d.Watcher()
        self.service = j.DevService(case, "--token", j.KNOWN_TOKEN)
        self.journey.linked_to(self.service, close_to_tray=True, theme="light")
        self.started = time.monotonic()
        self.events, visits = self.schedule()
        self.feed = d.VisitFeed(case, visits)
        self.page = j.Page(self.journey, "--replay", self.feed.path)
        self.pid = self.page.program_pid()
        self.item = d.wait_for("the icon's registration", lambda: (self.watcher.items or [None])[0],
                               20)
        self.page.wait_text("h1.page-title", "Market scanner")
        for moment, what, action in self.events:
            d.pump(max(0, moment - (time.monotonic() - self.started)))
            if self.page.program.proc.poll() is not None:
                self.problems.append(f"the program ended ({self.page.program.proc.returncode})")
                return
            if what:
                self.say(what)
            try:
                action()
            except d.Failure as failure:
                self.problems.append(f"{what or 'measuring memory'}: {failure}")
                self.say(f"  failed: {failure}")
        d.pump(max(0, self.seconds - (time.monotonic() - self.started)))
        if not self.shown:
            self.show()
        self.say("draining")
        wanted = self.feed.sent
        try:
            d.wait_for("every batch delivered", lambda: len(self.service.batches()) >= wanted,
                       DRAIN_SECONDS)
        except d.Failure:
            pass
        if self.page.program.proc.poll() is None:
            self.measure_memory()

    def report(self):
        alive = self.page.program.proc.poll() is None
        state = self.page.call("Snapshot") if alive else {}
        delivery, session = state.get("delivery", {}), state.get("session", {})
        bodies = self.service.batches()
        statuses = {}
        for status in self.service.market_statuses():
            statuses[status] = statuses.get(status, 0) + 1
        captured = self.feed.sent
        delivered = len(bodies)
        held = delivery.get("queuedBatches", 0)
        dropped = delivery.get("droppedBatches", 0)
        print(f"batches captured (visits fed): {captured}  ({captured * ORDERS_PER_VISIT} orders)")
        print(f"batches delivered: {delivered}  "
              f"({sum(len(b['orders']) for b in bodies)} orders; the program counts "
              f"{session.get('uploaded')} uploaded, {session.get('quarantined')} quarantined)")
        print(f"batches held: {held}  (dropped {dropped}; last error {delivery.get('lastError')!r}; "
              f"{delivery.get('detail')!r})")
        print(f"market calls by status: {json.dumps(statuses, sort_keys=True)}")
        second_half = [(at, values) for at, values in self.memory if at >= self.seconds / 2]
        own_slope = None
        if len(second_half) >= MEMORY_SLOPE_SAMPLES and alive:
            if self.seconds >= MEMORY_JUDGED_MINUTES * 60:
                own_slope = mib_per_hour(second_half, "own")
            else:
                print(f"companion memory: not judged (a run under {MEMORY_JUDGED_MINUTES} "
                      "minutes ends while the heap settles)")
            (first_at, first), (end_at, end) = self.memory[0], self.memory[-1]
            for kind in ("own", "PSS"):
                print(f"companion {kind} memory: {first[kind] / 1024:.2f} MiB at {first_at:.0f} s, "
                      f"{end[kind] / 1024:.2f} MiB at {end_at:.0f} s; over the second half "
                      f"{mib_per_hour(second_half, kind):+.2f} MiB/hour")
            print("companion memory along the run (own / PSS): " + ", ".join(
                f"{values['own'] / 1024:.2f} / {values['PSS'] / 1024:.2f} MiB at {at:.0f} s"
                for at, values in self.memory[::MEMORY_PRINT_EVERY] + self.memory[-1:]))
        elif alive:
            print(f"companion memory: not judged ({len(second_half)} sample(s) in the second "
                  f"half, {MEMORY_SLOPE_SAMPLES} needed)")
        else:
            print("companion memory: not measured (the program ended)")
        print(f"window processes left 5 s after hiding: {self.left_when_hidden}")

        problems = list(self.problems)
        if not alive:
            problems.append("the program is not running")
        if delivered + held + dropped != captured:
            problems.append(f"{captured - delivered - held - dropped} batch(es) unaccounted for")
        if delivered != captured:
            problems.append(f"{captured - delivered} batch(es) not delivered")
        if own_slope is not None and own_slope > MEMORY_SLOPE_LIMIT:
            problems.append(f"its own memory climbed {own_slope:.2f} MiB/hour over the second "
                            f"half (limit {MEMORY_SLOPE_LIMIT})")
        if any(self.left_when_hidden):
            problems.append("window processes left while hidden")
        print("verdict: PASS" if not problems else f"verdict: FAIL ({'; '.join(problems)})")
        return not problems

    def close(self):
        if self.feed:
            self.feed.close()
        self.journey.close()
        self.case.close()


def main():
    options = minutes_wanted()
    soak = Soak(options.binary, options.minutes)
    try:
        soak.run()
        passed = soak.report()
    finally:
        soak.close()
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
