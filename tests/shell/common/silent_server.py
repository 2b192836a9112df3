"""A service that hangs, for the desktop programs' tests of calls that wait
on it."""

import socket
import threading


class SilentServer:
    """An HTTP server on loopback that reads each request's first line and
    never answers, as a service that hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.request_lines = []
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)
            connection.settimeout(10)
            try:
                line = connection.makefile("rb").readline(4096)
            except OSError:
                continue
            self.request_lines.append(line.decode(errors="replace").strip())

    def asked(self, path):
        return any(f" {path} " in line for line in self.request_lines)

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()
