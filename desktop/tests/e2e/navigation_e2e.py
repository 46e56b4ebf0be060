#!/usr/bin/python3
"""End-to-end run of the host's windows and downloads under X.

The main window opens navigation.html, which (on a click) asks for new windows on a file, a data
address and a web page served here, downloads five files under awkward names, starts the agent
with a child and tries to leave the workbench for refused addresses. Checked: no request goes to
those; only the web page gets a window, and that window stays on web pages; every download lands
in the Downloads folder of the run under a plain name, nothing overwritten; closing the main
window ends the host with 0, takes the other windows with it and leaves no process.
"""
import http.server
import os
import sys
import threading

sys.dont_write_bytecode = True  # importing the shared helpers leaves nothing in the source tree
from e2e_support import (  # noqa: E402
    OwnDesktop, check, check_nothing_left, close_and_check_exit, fresh_folder, host_environment,
    outcome, parse_options, process_alive, report_file, scenario_report, wait_for,
    wait_main_window, xdotool)

POPUP = """<!doctype html><title>E2E popup</title><script>
// Every way off the web: none may load. The last request says the page is still here. Each step's
// timer is set once the step before has started: timers run in order, however busy the machine.
setTimeout(() => {
  location = "about:blank";
  setTimeout(() => {
    location = "bench://localhost/second.html";
    setTimeout(() => {
      location = "file:///etc/passwd";
      setTimeout(() => { fetch("/still-here"); }, 700);
    }, 500);
  }, 500);
}, 300);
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


def start_server(requests, downloads):
    before = set(os.listdir(downloads))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.add(self.path)
            if self.path == "/downloads":
                # How many downloads the host has taken: each claims its name as it starts.
                body = str(len({name for name in os.listdir(downloads)
                                if not name.endswith(".wkdownload")} - before)).encode()
            else:
                body = (POPUP if self.path == "/popup" else "<p>served</p>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            if self.path == "/downloads":
                self.send_header("Access-Control-Allow-Origin", "*")  # asked by the app's page
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    options = parse_options()
    fresh_folder(options.out)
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
    server = start_server(requests, downloads)
    env = host_environment(options.out, HOME=home, XDG_CONFIG_HOME=config,
                           CORVANE_E2E_MAIN_PAGE=f"navigation.html?port={server.server_address[1]}")
    try:
        with OwnDesktop("navigation_e2e", env, options.out) as desktop:
            run_scenario(options, desktop.start_host(options.host), report_file(options.out),
                         requests, server, downloads)
    finally:
        server.shutdown()
    return outcome(options.out)


def windows_named(pattern):
    return [w for w in xdotool("search", "--onlyvisible", "--name", pattern).split() if w]


def run_scenario(options, host, report_path, requests, server, downloads):
    window = wait_main_window()
    if window is None:
        return

    # The page opens its windows on a click, as a user's: a page may not open them by itself. A
    # click before the page is ready is lost, so it clicks until the web page window is there.
    popup_title = f"^http://127.0.0.1:{server.server_address[1]}/popup$"
    for _ in range(30):
        xdotool("mousemove", "--window", window, "300", "300", "click", "1")
        if wait_for(lambda: windows_named(popup_title), 2):
            break
    found = wait_for(lambda: scenario_report(report_path, "navigation"), 90) or {}
    check("the scenario page reported", bool(found))
    checks = {item["name"]: item for item in found.get("checks", [])}
    for name, item in checks.items():
        check(f"page: {name}", item.get("ok") is True, item.get("detail"))
    child = checks.get("child", {}).get("detail")
    check("refused navigations of the workbench sent no request",
          not any(path.startswith("/refused") for path in requests.paths), requests.paths)

    check("a web page opens in a window of its own",
          wait_for(lambda: windows_named(popup_title), 30))
    check("the web page window stays on web pages",
          wait_for(lambda: requests.seen("/still-here"), 30), requests.paths)
    check("no window shows a file", not windows_named("^file:"), windows_named("^file:"))
    check("no window shows a data address", not windows_named("^data:"), windows_named("^data:"))

    def landed():
        files = {}
        for name in os.listdir(downloads):
            if not name.endswith(".wkdownload"):
                with open(os.path.join(downloads, name), encoding="utf-8") as file:
                    files[name] = file.read()
        return files

    def written(files):
        # A download claims its name first and brings its content after: every one has been
        # written once each name holds something and no partial file is left.
        return set(files) == wanted and all(files.values()) and not any(
            name.endswith(".wkdownload") for name in os.listdir(downloads))

    wanted = set(EXPECTED_FILES) | NUMBERED_SAME
    files = wait_for(lambda: (lambda now: now if written(now) else None)(landed()), 30) \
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

    close_and_check_exit(options.close_request, [window], host, "closing the main window")
    check("the web page window closed with it", not windows_named(popup_title))
    check("the agent's child ended with the host",
          isinstance(child, int) and wait_for(lambda: not process_alive(child), 30), child)
    check_nothing_left(host)


if __name__ == "__main__":
    sys.exit(main())
