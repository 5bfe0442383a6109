"""A real browser for tests: Debian's headless Chromium, driven through its
chromedriver by the W3C WebDriver protocol (JSON over HTTP), both inside a
network namespace, so the pages it loads come from that namespace only."""

import contextlib
import http.client
import json
import socket
import subprocess
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class Browser:
    """One browser session in `ns`; `host_rules` maps host names to addresses
    (Chromium's --host-resolver-rules), as a captive network's DNS would."""

    PORT = 9515  # the namespace's own loopback

    def __init__(self, ns, tmp_path, host_rules=""):
        self.ns = ns
        self.log = open(tmp_path / "chromedriver.log", "wb")  # noqa: SIM115 - closed in close()
        self.driver = subprocess.Popen(
            ns.command([CHROMEDRIVER, f"--port={self.PORT}"]), stdout=self.log, stderr=subprocess.STDOUT
        )
        self.session = None
        deadline = time.monotonic() + 20
        while True:
            with ns.entered(), contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", self.PORT), timeout=1).close()
                break
            if time.monotonic() > deadline or self.driver.poll() is not None:
                self.close()
                raise AssertionError("chromedriver did not start")
            time.sleep(0.1)
        args = [
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-proxy-server",
            "--disable-features=HttpsUpgrades",
            f"--user-data-dir={tmp_path / 'chromium-profile'}",
        ]
        if host_rules:
            args.append(f"--host-resolver-rules={host_rules}")
        caps = {"browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}
        try:
            self.session = self._call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})["sessionId"]
        except BaseException:
            self.close()
            raise

    def _call(self, method, path, body=None):
        # The connection is made inside the namespace, where the driver listens.
        with self.ns.entered():
            conn = http.client.HTTPConnection("127.0.0.1", self.PORT, timeout=60)
            try:
                payload = json.dumps(body) if body is not None else None
                conn.request(method, path, payload, {"Content-Type": "application/json"})
                reply = json.loads(conn.getresponse().read() or b"{}")
            finally:
                conn.close()
        value = reply.get("value")
        if isinstance(value, dict) and "error" in value:
            raise AssertionError(f"webdriver {method} {path}: {value['error']}: {value.get('message')}")
        return value

    def _session_call(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def open(self, url):
        self._session_call("POST", "/url", {"url": url})

    def run(self, script, *args):
        return self._session_call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def url(self):
        return self._session_call("GET", "/url")

    def text(self):
        return self.run("return document.body ? document.body.innerText : '';")

    def wait_for_url(self, ending, timeout=20):
        deadline = time.monotonic() + timeout
        while not self.url().endswith(ending):
            if time.monotonic() > deadline:
                raise AssertionError(f"the browser stayed at {self.url()}")
            time.sleep(0.1)
        self.run("return document.readyState;")

    def close(self):
        if self.session is not None:
            with contextlib.suppress(Exception):
                self._session_call("DELETE", "")
            self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.log.close()
