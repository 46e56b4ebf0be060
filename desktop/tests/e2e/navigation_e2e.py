#!/usr/bin/python3
"""End-to-end run of the host's windows and downloads under X.

The main window opens navigation.html, which (on a click) asks for new windows on a file, a data
address and a web page served here, downloads five files under awkward names, starts the agent
with a child and tries to leave the workbench for refused addresses. Checked: no request goes to
those; only the web page gets a window, and that window stays on web pages; every download lands
in the Downloads folder of the run under a plain name, nothing overwritten; closing the main
window ends the host with 0, takes the other windows with it and leaves no process.
"""
import argparse
import http.server
import os
import shutil
import signal
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # importing the shared helpers leaves nothing in the source tree
import host_e2e  # noqa: E402
from host_e2e import (  # noqa: E402
    check, describe, process_alive, read_report, session_processes, wait_for, xdotool)

POPUP = """<!doctype html><title>E2E popup</title><script>
// Every way off the web: none may load. The last request says the page is still here.
setTimeout(() => { location = "about:blank"; }, 300);
setTimeout(() => { location = "bench://localhost/second.html"; }, 800);
setTimeout(() => { location = "file:///etc/passwd"; }, 1300);
setTimeout(() => { fetch("/still-here"); }, 2000);
</script><p>popup</p>"""

# Suggested name -> the file it must become; "same.txt" exists before the run.
EXPECTED_FILES = {"x": "up", "hidden": "dot", "b.txt": "dir", "same.txt": "already here"}
NUMBERED_SAME = {"same (1).txt", "same (2).txt"}


class Requests:
    def __init__(self):
        self.paths = []
        self.lock = threading.Lock()

    def add(self, path):
        with self.lock:
            self.paths.append(path)

    def seen(self, path):
        with self.lock:
            return path in self.paths


def start_server(requests):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.add(self.path)
            body = (POPUP if self.path == "/popup" else "<p>served</p>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--close-request", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    shutil.rmtree(options.out, ignore_errors=True)
    os.makedirs(options.out)
    runtime = os.path.join(options.out, "runtime")
    os.makedirs(runtime, mode=0o700)
    home = os.path.join(options.out, "home")
    downloads = os.path.join(options.out, "Downloads")
    config = os.path.join(options.out, "config")
    for folder in (home, downloads, config):
        os.makedirs(folder)
    with open(os.path.join(config, "user-dirs.dirs"), "w", encoding="utf-8") as dirs:
        dirs.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
    with open(os.path.join(downloads, "same.txt"), "w", encoding="utf-8") as existing:
        existing.write("already here")
    requests = Requests()
    server = start_server(requests)
    report_path = os.path.join(options.out, "report.jsonl")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home, XDG_CONFIG_HOME=config,
               XDG_DATA_HOME=os.path.join(options.out, "data"),
               XDG_CACHE_HOME=os.path.join(options.out, "cache"),
               CORVANE_E2E_REPORT=report_path,
               CORVANE_E2E_MAIN_PAGE=f"navigation.html?port={server.server_address[1]}")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        display = display_number.readline().strip()
    if not display:
        print("navigation_e2e: Xvfb did not start", file=sys.stderr)
        return 1
    os.environ["DISPLAY"] = ":" + display
    os.environ.pop("XAUTHORITY", None)
    env["DISPLAY"] = os.environ["DISPLAY"]
    env.pop("XAUTHORITY", None)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    log = open(os.path.join(options.out, "host.log"), "w")
    host = subprocess.Popen([options.host], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        run_scenario(options, host, report_path, requests, server, downloads)
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        for pid in session_processes(host.pid):
            os.kill(pid, signal.SIGKILL)
        server.shutdown()
        bus.terminate()
        bus.wait()
        for pid in session_processes(bus.pid):
            os.kill(pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
        log.close()
    if host_e2e.failures:
        print(f"{len(host_e2e.failures)} check(s) failed; host log: {options.out}/host.log")
        return 1
    return 0


def windows_named(pattern):
    return [w for w in xdotool("search", "--onlyvisible", "--name", pattern).split() if w]


def run_scenario(options, host, report_path, requests, server, downloads):
    main = wait_for(lambda: windows_named("^Tarvik windows"), 30)
    check("the main window appears", len(main or []) == 1, main)
    if not main:
        return

    def scenario_report():
        for line in read_report(report_path):
            data = line.get("data")
            if line.get("kind") == "report" and isinstance(data, dict) \
                    and data.get("scenario") == "navigation":
                return data
        return None

    # The page opens its windows on a click, as a user's: a page may not open them by itself. A
    # click before the page is ready is lost, so it clicks until the web page window is there.
    popup_title = f"^http://127.0.0.1:{server.server_address[1]}/popup$"
    for _ in range(20):
        xdotool("mousemove", "--window", main[0], "300", "300", "click", "1")
        if wait_for(lambda: windows_named(popup_title), 1):
            break
    found = wait_for(scenario_report, 40) or {}
    check("the scenario page reported", bool(found))
    checks = {item["name"]: item for item in found.get("checks", [])}
    for name, item in checks.items():
        check(f"page: {name}", item.get("ok") is True, item.get("detail"))
    child = checks.get("child", {}).get("detail")
    check("refused navigations of the workbench sent no request",
          not any(path.startswith("/refused") for path in requests.paths), requests.paths)

    check("a web page opens in a window of its own",
          wait_for(lambda: windows_named(popup_title), 10))
    check("the web page window stays on web pages",
          wait_for(lambda: requests.seen("/still-here"), 10), requests.paths)
    check("no window shows a file", not windows_named("^file:"), windows_named("^file:"))
    check("no window shows a data address", not windows_named("^data:"), windows_named("^data:"))

    def landed():
        files = {}
        for name in os.listdir(downloads):
            if not name.endswith(".wkdownload"):
                with open(os.path.join(downloads, name), encoding="utf-8") as file:
                    files[name] = file.read()
        return files

    wanted = set(EXPECTED_FILES) | NUMBERED_SAME
    files = wait_for(lambda: (lambda now: now if set(now) == wanted else None)(landed()), 15) \
        or landed()
    check("the downloads land under plain names, nothing overwritten", set(files) == wanted,
          sorted(files))
    for name, text in EXPECTED_FILES.items():
        check(f"download {name} holds its own content", files.get(name) == text, files.get(name))
    check("the second and third same.txt are numbered",
          sorted(files.get(name) or "" for name in NUMBERED_SAME) == ["first", "second"],
          {name: files.get(name) for name in NUMBERED_SAME})
    check("nothing was written outside the Downloads folder",
          not os.listdir(os.path.join(options.out, "home")),
          os.listdir(os.path.join(options.out, "home")))

    subprocess.run([options.close_request, main[0]], check=False)
    try:
        code = host.wait(timeout=20)
    except subprocess.TimeoutExpired:
        code = None
    check("closing the main window ends the host with exit code 0", code == 0, f"exit {code}")
    check("the web page window closed with it", not windows_named(popup_title))
    check("the agent's child ended with the host",
          isinstance(child, int) and wait_for(lambda: not process_alive(child), 5), child)
    left = wait_for(lambda: not session_processes(host.pid), 10)
    check("nothing of the host is left running", left, describe(session_processes(host.pid)))


if __name__ == "__main__":
    sys.exit(main())
