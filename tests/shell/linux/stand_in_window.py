#!/usr/bin/env python3
"""A window program for the desktop tests to put beside a copy of the
companion: it speaks the window's framed messages on descriptor 3 and acts out
one step of a plan, so that the companion can be tried against a window that
floods it, lingers after it was closed, resets its socket or is of another
version. Each start appends what it did and heard to the plan's log."""

import json
import os
import select
import signal
import socket
import struct
import sys
import time

PROTOCOL = 3
# The bridge id its calls carry, as the page's bridge gives one.
BRIDGE = "5a1d0e7c9b3f"


class Channel:
    def __init__(self):
        self.sock = socket.socket(fileno=3)
        self.buffer = b""

    def send(self, message):
        data = json.dumps(message, separators=(",", ":")).encode()
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def peek_quit(self):
        """Whether a quit command waits among the unread messages, which
        stay unread."""
        if not select.select([self.sock], [], [], 1)[0]:
            return False
        data = self.sock.recv(1 << 20, socket.MSG_PEEK)
        while len(data) >= 4:
            size = struct.unpack(">I", data[:4])[0]
            if len(data) < 4 + size:
                break
            if json.loads(data[4:4 + size]).get("command") == "quit":
                return True
            data = data[4 + size:]
        return False

    def read(self, seconds, first=False):
        """The messages that arrive within `seconds` (with `first`, as soon
        as there are any)."""
        messages = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0 and not (first and messages):
            if not select.select([self.sock], [], [], left)[0]:
                break
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                break
            self.buffer += chunk
            while len(self.buffer) >= 4:
                size = struct.unpack(">I", self.buffer[:4])[0]
                if len(self.buffer) < 4 + size:
                    break
                messages.append(json.loads(self.buffer[4:4 + size]))
                self.buffer = self.buffer[4 + size:]
        return messages


def main():
    plan_path = os.environ["STAND_IN_PLAN"]
    with open(plan_path) as f:
        plan = json.load(f)
    log_path = plan_path + ".log"
    open(log_path, "a").close()
    starts = [line for line in open(log_path) if '"start"' in line]
    step = plan[min(len(starts), len(plan) - 1)]

    def note(entry):
        with open(log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    note({"start": len(starts), "step": step, "args": sys.argv[1:]})
    channel = Channel()

    if step == "never-ready":
        # Started, and stuck before it could say so; deaf to SIGTERM.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(600)
        return 0

    if step == "other-version":
        channel.send({"window": "ready", "protocol": PROTOCOL + 998})
        time.sleep(0.5)
        return 0

    channel.send({"window": "ready", "protocol": PROTOCOL})
    if step == "flood":
        # More calls than may wait at once, against a service that never
        # answers, and calls the companion must refuse (one names no
        # bridge); each is answered.
        for call_id in range(1, 41):
            channel.send({"id": call_id, "bridge": BRIDGE, "name": "BeginDeviceLink", "args": "[]"})
        channel.send({"id": 77, "bridge": BRIDGE, "name": "", "args": "[]"})
        channel.send({"id": 78, "name": "Snapshot", "args": "[]"})
        for message in channel.read(5):
            if "id" in message:
                note({"reply": message["id"], "ok": message.get("ok"),
                      "error": message.get("error"), "bridge": message.get("bridge")})
        channel.send({"window": "closed"})
        note({"said": "closed"})
    elif step == "linger":
        # Closed by its user, this window takes its time to end.
        channel.send({"window": "closed"})
        note({"said": "closed"})
        time.sleep(3)
    elif step == "closed-and-hang":
        # Closed by its user, this window hangs as it ends, deaf to SIGTERM.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        channel.send({"window": "closed"})
        note({"said": "closed"})
        time.sleep(600)
    elif step == "crash":
        # Ready, then gone at once, as a window that fails on its page.
        return 1
    elif step == "normal":
        # A window as the page uses it: the state once, then closed.
        channel.send({"id": 1, "bridge": BRIDGE, "name": "Snapshot", "args": "[]"})
        channel.read(1)
        channel.send({"window": "closed"})
        note({"said": "closed"})
    elif step == "snapshot-flood":
        # Calls as fast as the socket takes them, no reply ever read, until
        # the companion gives up on this window or the count is reached.
        sent = 0
        try:
            for call_id in range(1, int(os.environ.get("STAND_IN_CALLS", "100000")) + 1):
                channel.send({"id": call_id, "bridge": BRIDGE, "name": "Snapshot", "args": "[]"})
                sent = call_id
            channel.send({"window": "closed"})
        except OSError:
            pass
        note({"sent": sent})
    elif step == "calls-and-die":
        # As many calls as may wait at once, against a service that never
        # answers, then gone with them all in flight.
        for call_id in range(1, 17):
            channel.send({"id": call_id, "bridge": BRIDGE, "name": "BeginDeviceLink", "args": "[]"})
        note({"said": "called"})
        time.sleep(0.5)
        return 1
    elif step == "snapshot-answered":
        # The state once, waiting for its answer as long as it takes.
        channel.send({"id": 1, "bridge": BRIDGE, "name": "Snapshot", "args": "[]"})
        asked = time.monotonic()
        while time.monotonic() - asked < 60:
            replies = [m for m in channel.read(1, first=True) if m.get("id") == 1]
            if replies:
                note({"reply": 1, "ok": replies[0].get("ok"), "error": replies[0].get("error"),
                      "seconds": round(time.monotonic() - asked, 2)})
                break
        channel.send({"window": "closed"})
        note({"said": "closed"})
    elif step == "garbage":
        # Frames that are no message, as fast as the socket takes them,
        # until this program is ended; asked to quit, it goes on.
        try:
            while True:
                channel.sock.sendall(struct.pack(">I", 8) + b"not json")
        except OSError:
            pass
    elif step == "call-and-wait":
        # One call to a service that never answers, then waiting with it.
        channel.send({"id": 1, "bridge": BRIDGE, "name": "BeginDeviceLink", "args": "[]"})
        note({"said": "called"})
        # Ends when asked, as the window does.
        while not any(m.get("command") == "quit" for m in channel.read(1, first=True)):
            pass
    elif step == "wait-for-quit":
        # A window that stays until the companion asks it to end.
        note({"said": "ready"})
        while not any(m.get("command") == "quit" for m in channel.read(1, first=True)):
            pass
    elif step == "reset-on-quit":
        # Asked to end, it goes at once with the quit still unread, so that
        # the companion's end of the socket is reset rather than closed.
        while not channel.peek_quit():
            time.sleep(0.05)
        note({"heard": "quit"})
        channel.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        channel.sock.close()
    elif step == "reset":
        # Closed with the companion's reply still unread: the socket is
        # reset as this program ends.
        channel.send({"id": 1, "bridge": BRIDGE, "name": "Snapshot", "args": "[]"})
        time.sleep(0.5)
        channel.send({"window": "closed"})
        note({"said": "closed"})
        channel.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        channel.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
