"""A timestamp authority for the signing test, on 127.0.0.1 only: it answers
each RFC 3161 query POSTed to it with `openssl ts -reply`, signed by the
test's own timestamp certificate, and ends when its parent's test ends.

    timestamp_server.py OPENSSL_CONFIG TSA_CERT TSA_KEY PORT_FILE
"""
import http.server
import os
import subprocess
import sys
import tempfile

config, cert, key, port_file = sys.argv[1:5]
MAX_QUERY = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if not 0 < length <= MAX_QUERY:
            self.send_error(400, "a query of 1 to 65536 bytes")
            return
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as out:
                out.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file,
                 "-signer", cert, "-inkey", key, "-out", reply_file],
                capture_output=True)
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_file, "rb") as reply_in:
                reply = reply_in.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".part", port_file)
server.serve_forever()
