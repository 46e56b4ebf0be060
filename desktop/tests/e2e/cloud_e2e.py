#!/usr/bin/python3
"""End-to-end run of the sign-in window and the account links in the real host, under X.

The maker's origins cannot be reached from this machine. The test build's host (maker_route.hpp)
sends its default profile's traffic through a local proxy run here, which answers CONNECT for the
maker's two hosts and GitHub's on port 443 only, with a TLS certificate made for this run that only
the test build trusts, and serves stand-in pages for them; every other request it refuses and
records.
The default browser is a recording handler registered for https addresses in the run's own
desktop folders.
"""
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
from urllib.parse import parse_qs, urlsplit

from e2e_support import (OUTSIDE_SAW_NOTHING, OwnDesktop, check, check_nothing_left,
                         check_page_results, close_and_check_exit, fresh_folder, geometry,
                         host_environment, main_windows, outcome, outside_page, parse_options,
                         report_file, scenario_report, wait_for, xdotool)

# The hosts the sign-in window may show; the stand-in answers for all three.
SITE_HOSTS = ("corvane.dev", "accounts.corvane.dev", "github.com")
AUTHORIZATION = "https://corvane.dev/api/cloud-auth/github"
DONE = "https://accounts.corvane.dev/github/done"
CALLBACK = "tarvik-cloud-result://callback/?data="

# The way a real sign-in goes: the maker's page, GitHub's, then the maker's accounts page posts
# the result. Each step also tries what must not work.
#
# The maker's authorization page: its opener stand-in ignores results that are not tokens, a
# callback the host refuses (a misspelt type) goes nowhere, then on to GitHub.
AUTHORIZATION_PAGE = """<!doctype html><title>Stand-in authorization</title>
<iframe src="/frame"></iframe>
<script>
const d = Object.getOwnPropertyDescriptor(window, "opener");
const facts = { origin: location.origin, type: typeof window.opener,
  configurable: !!(d && d.configurable), enumerable: !!(d && d.enumerable),
  writable: !!(d && d.writable), post: typeof (window.opener && window.opener.postMessage) };
fetch("/facts?d=" + encodeURIComponent(JSON.stringify(facts)));
window.opener.postMessage({ type: "other", provider: "github" });
window.opener.postMessage(null);
// The next navigation's timer is set once the one before has started: timers run in order.
setTimeout(() => {
  location.href = "%(callback)s" +
    encodeURIComponent(JSON.stringify({ type: "tarvik-cloud-tokens", provider: "github" }));
  setTimeout(() => {
    location.href = "https://github.com/login/oauth/authorize?client_id=1";
  }, 600);
}, 300);
</script>""" % {"callback": CALLBACK}
# GitHub's page: no opener stand-in here, and a callback from it is not accepted.
GITHUB_PAGE = """<!doctype html><title>Stand-in GitHub</title>
<script>
fetch("/github-facts?d=" + encodeURIComponent(JSON.stringify({ opener: window.opener })));
setTimeout(() => {
  location.href = "%(callback)s" + encodeURIComponent(JSON.stringify(
    { type: "tarvik-cloud-token", provider: "github", success: true, from: "github" }));
  setTimeout(() => { location.href = "%(done)s"; }, 600);
}, 300);
</script>""" % {"callback": CALLBACK, "done": DONE}
# The maker's accounts page posts the result, then checks in from where it stands: the callback
# must never have replaced it.
DONE_PAGE = """<!doctype html><title>Stand-in done</title>
<script>
window.opener.postMessage({ type: "tarvik-cloud-token", provider: "github", success: true,
  repository: "me/notes", accessToken: "tok", branch: "main", zeta: 1, alpha: { y: 1, x: 2 } });
setTimeout(() => fetch("/after?href=" + encodeURIComponent(location.href)), 1000);
</script>"""
# The later authorizations' page also tries the workbench's addresses from the sign-in window: the
# first document the page stores (it stores one that posts to its parent) and an application page.
QUIET_PAGE = outside_page("document-0", "/outside-facts", "Stand-in authorization")
FRAME_PAGE = """<!doctype html><script>
fetch("/frame-facts?d=" + encodeURIComponent(JSON.stringify({ opener: window.opener })));
</script>"""


class MakerSite:
    """The proxy and the stand-in pages behind it."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "maker-cert.pem")
        key = os.path.join(folder, "maker-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", key, "-out", self.cert, "-subj", "/CN=corvane.dev", "-addext",
                        "subjectAltName=DNS:corvane.dev,DNS:accounts.corvane.dev,DNS:github.com"],
                       check=True, capture_output=True)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(self.cert, key)
        self.lock = threading.Lock()
        self.requests = []  # (host, path, query) of every stand-in request
        self.refused = []   # every request line the proxy turned away
        self.pages_served = 0
        site = self

        class Page(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urlsplit(self.path)
                host = self.server_host
                with site.lock:
                    site.requests.append((host, url.path, parse_qs(url.query)))
                    body, status = None, 204
                    if host == "corvane.dev" and url.path == "/api/cloud-auth/github":
                        body = AUTHORIZATION_PAGE if site.pages_served == 0 else QUIET_PAGE
                        site.pages_served += 1
                    elif host == "github.com" and url.path == "/login/oauth/authorize":
                        body = GITHUB_PAGE
                    elif host == "accounts.corvane.dev" and url.path == "/github/done":
                        body = DONE_PAGE
                    elif url.path == "/frame":
                        body = FRAME_PAGE
                    elif url.path == "/favicon.ico":
                        status = 404
                if body is None:
                    self.send_response(status)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Proxy(socketserver.StreamRequestHandler):
            def handle(self):
                self.connection.settimeout(15)
                line = self.rfile.readline(8192).decode("latin-1").strip()
                while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                    pass
                method, _, rest = line.partition(" ")
                target = rest.partition(" ")[0]
                host, _, port = target.rpartition(":")
                if method != "CONNECT" or host not in SITE_HOSTS or port != "443":
                    with site.lock:
                        site.refused.append(line)
                    self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                try:
                    tls = site.tls.wrap_socket(self.connection, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                handler = type("HostPage", (Page,), {"server_host": host})
                try:
                    handler(tls, self.client_address, self.server)
                except OSError:
                    pass
                finally:
                    tls.close()

        socketserver.ThreadingTCPServer.daemon_threads = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Proxy)
        self.address = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def find(self, path):
        with self.lock:
            return [query for _, p, query in self.requests if p == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def install_browser(out):
    """A default browser for https addresses that only appends its argument to a file."""
    opened = os.path.join(out, "opened.txt")
    recorder = os.path.join(out, "record-address")
    with open(recorder, "w") as script:
        script.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(recorder, 0o700)
    os.makedirs(os.path.join(out, "data", "applications"))
    with open(os.path.join(out, "data", "applications", "address-recorder.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Address recorder\nExec={recorder} %u\n"
                "MimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    os.makedirs(os.path.join(out, "config"))
    with open(os.path.join(out, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=address-recorder.desktop\n")
    return opened


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def main():
    options = parse_options()
    fresh_folder(options.out)
    opened_path = install_browser(options.out)
    site = MakerSite(options.out)
    env = host_environment(options.out, XDG_CONFIG_HOME=os.path.join(options.out, "config"),
                           CORVANE_E2E_MAIN_PAGE="cloud.html",
                           CORVANE_E2E_MAKER_PROXY=site.address, CORVANE_E2E_MAKER_CERT=site.cert,
                           http_proxy=None, https_proxy=None, HTTP_PROXY=None, HTTPS_PROXY=None)
    try:
        with OwnDesktop("cloud_e2e", env, options.out) as desktop:
            run_scenario(options, desktop.start_host(options.host), report_file(options.out),
                         opened_path, site)
    finally:
        site.stop()
    return outcome(options.out)


def sign_in_windows():
    found = xdotool("search", "--onlyvisible", "--name", "^GitHub authorization$")
    return [w for w in found.split() if w]


def run_scenario(options, host, report_path, opened_path, site):
    def report(scenario):
        return scenario_report(report_path, scenario)

    found = wait_for(lambda: report("cloud"), 90)
    check("the cloud scenario reported", found is not None)
    check_page_results("page", found)

    facts = site.find("/facts")
    check("the stand-in page was loaded once with its script",
          len(facts) == 1 and site.pages_served >= 1, site.requests)
    facts = json.loads(facts[0]["d"][0]) if facts else {}
    check("on the maker's origin the page has an opener with postMessage",
          facts.get("origin") == "https://corvane.dev" and facts.get("type") == "object"
          and facts.get("post") == "function", facts)
    check("the opener is configurable, neither writable nor enumerable",
          facts.get("configurable") is True and facts.get("writable") is False
          and facts.get("enumerable") is False, facts)
    frame = site.find("/frame-facts")
    check("a frame of the maker's page gets no stand-in opener",
          [json.loads(q["d"][0]) for q in frame] == [{"opener": None}], frame)
    github = site.find("/github-facts")
    check("GitHub's page gets no stand-in opener",
          [json.loads(q["d"][0]) for q in github] == [{"opener": None}], github)
    after = wait_for(lambda: site.find("/after"), 30) or []
    check("the page that posted is still shown: no callback was loaded",
          [q["href"][0] for q in after] == [DONE], after)
    check("nothing but the maker's stand-in origins was asked for", site.refused == [],
          site.refused)

    check("the default browser was handed the normalised addresses",
          wait_for(lambda: sorted(read_lines(opened_path)) == [
              "https://accounts.corvane.dev/device?code=AB-12#x",
              "https://post.corvane.dev/compose#text=hi"], 10), read_lines(opened_path))

    # The page of the third authorization frames the workbench's document and page: nothing of
    # them reaches it.
    outside = wait_for(lambda: site.find("/outside-facts"), 20)
    check("a page in the sign-in window gets no load and no message from a stored document or "
          "an application page",
          bool(outside) and json.loads(outside[0]["d"][0]) == OUTSIDE_SAW_NOTHING,
          [json.loads(q["d"][0]) for q in outside or []])

    # The window of the third authorization: its settings, then the user closes it.
    windows = wait_for(sign_in_windows, 30)
    check("one sign-in window, titled GitHub authorization", len(windows) == 1, windows)
    for window in windows:
        check("the sign-in window opens at 540 x 660", geometry(window) == (540, 660),
              geometry(window))
        subprocess.run(["import", "-window", window, os.path.join(options.out, "sign-in.png")])
        subprocess.run([options.close_request, window], check=False)
    closed = wait_for(lambda: report("cloud-closed"), 30)
    check("the page reported the closing by hand", closed is not None)
    check_page_results("page", closed)
    check_page_results("page", wait_for(lambda: report("cloud-left-open"), 30))
    check("one sign-in window is open again", len(wait_for(sign_in_windows, 30)) == 1,
          sign_in_windows())

    # Only the main window is closed: the sign-in window and the test build's extra window close
    # with it, and the application ends.
    close_and_check_exit(options.close_request, main_windows(), host, "closing the main window")
    check("the sign-in window closed with the main window", not sign_in_windows())
    check_nothing_left(host)


if __name__ == "__main__":
    sys.exit(main())
