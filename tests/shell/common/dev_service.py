"""The project's dev service on 127.0.0.1, as the desktop journeys of both
systems use it: started for one case, asked what it received, told to fail."""

import json
import os
import re
import subprocess
import time
import urllib.parse
import urllib.request

MARKET = "/client/v2/market"


class DevService:
    def __init__(self, case, *args):
        """Started with `case.options.dev_service`, logging into `case.work`;
        `case.helpers` ends it with the case."""
        log_path = os.path.join(case.work, f"service-{len(case.helpers)}.log")
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([case.options.dev_service, "--port", "0", *args],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        case.helpers.append(self.proc)
        end = time.monotonic() + 10
        self.url = None
        while not self.url:
            with open(log_path) as f:
                match = re.search(r"http://127\.0\.0\.1:[0-9]+", f.read())
            if match:
                self.url = match.group(0)
            elif time.monotonic() > end or self.proc.poll() is not None:
                raise RuntimeError(f"the dev service did not start; its log is {log_path}")
            else:
                time.sleep(0.05)

    def request(self, method, path, body=None, form=None):
        data, headers = None, {}
        if body is not None:
            data, headers = json.dumps(body).encode(), {"Content-Type": "application/json"}
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers = {"Content-Type": "application/x-www-form-urlencoded"}
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.read().decode()

    def batches(self):
        return [record["body"] for record in json.loads(self.request("GET", "/admin/market"))]

    def fault(self, status, count=0):
        self.request("POST", "/admin/faults", {"path": MARKET, "status": status, "count": count})

    def clear_faults(self):
        self.request("DELETE", "/admin/faults")

    def market_statuses(self):
        return [r["status"] for r in json.loads(self.request("GET", "/admin/requests"))
                if r["path"] == MARKET]
