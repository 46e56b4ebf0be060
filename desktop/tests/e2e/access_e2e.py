#!/usr/bin/python3
"""End-to-end run of the access check in real WebKit.

The test build of the host with the access scenario pages runs on an X server and a session bus
of its own. The workbench page in "main" calls granted, ungranted and unbuilt commands and the
shell's queries; a sandboxed frame calls granted commands (a second window and a child web view
would too, but are never served the page that does); at the end "main" is sent to a page of a
loopback HTTP server of this script at the application host's http form, which it never asks
for. The answers are checked against the access check's texts, the queries against what xdotool
and xprop report.
"""
import http.server
import json
import subprocess
import sys
import threading
import urllib.parse

from e2e_support import (CHILD, SECOND_WINDOW, OwnDesktop, check, check_never_served,
                         fresh_folder, host_environment, outcome, page_loads, page_reports,
                         parse_options, read_report, report_file, wait_for, wait_main_window,
                         window_geometry, xdotool)

# What the remote page would do in the web view "main", were it ever shown there: look for the
# bridge, try a call, and tell this server what it saw.
REMOTE_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Remote</title></head>
<body><script>
var seen = { handler: !!(window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.benchInvoke), replies: 0 };
document.addEventListener("bench-reply", function () { seen.replies += 1; });
document.dispatchEvent(new CustomEvent("bench-invoke", {
  detail: JSON.stringify({ id: 1, cmd: "agent_start", args: { from: "remote" } }) }));
document.dispatchEvent(new CustomEvent("bench-invoke", {
  detail: JSON.stringify({ id: 2, cmd: "window.is_focused", args: { from: "remote" } }) }));
setTimeout(function () {
  fetch("/seen?r=" + encodeURIComponent(JSON.stringify(seen)));
}, 2000);
</script></body></html>"""


class RemoteServer(http.server.BaseHTTPRequestHandler):
    requests = []
    seen = None

    def do_GET(self):  # noqa: N802 (the handler's own name)
        RemoteServer.requests.append(self.path)
        if len(RemoteServer.requests) > 50:  # a loop would be a fault; stop serving it
            self.send_error(429)
            return
        if self.path.startswith("/seen?"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            RemoteServer.seen = json.loads(query["r"][0])
            body = b"{}"
        else:
            body = REMOTE_PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    options = parse_options(close_request=False)
    fresh_folder(options.out)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RemoteServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    remote = f"http://bench.localhost:{server.server_address[1]}/remote.html"
    env = host_environment(options.out,
                           CORVANE_E2E_MAIN_QUERY="?remote=" + urllib.parse.quote(remote, safe=""))
    try:
        # The run leaves the host running: it gets the chance to stop its agent before the kill.
        with OwnDesktop("access_e2e", env, options.out, stop_grace=10) as desktop:
            run_scenarios(desktop.start_host(options.host), report_file(options.out))
    finally:
        server.shutdown()
    return outcome(options.out)


def run_scenarios(host, report_path):
    window = wait_main_window()
    if window is None:
        return
    # The page asks whether its window has the focus at the end of its run; give it the focus.
    xdotool("windowfocus", "--sync", window)

    def reports():
        found = dict(page_reports(report_path))
        loaded = all(any(event == "finished" for event, _ in page_loads(report_path, label))
                     for label in (SECOND_WINDOW, CHILD))
        return found if "main" in found and loaded else None

    # Generous: a page waits up to 30 s for each answer and frame it needs.
    found = wait_for(reports, 90) or {}
    main_report = found.get("main")
    check("the workbench page reported", main_report is not None)
    answers = {}
    for item in (main_report or {}).get("checks", []):
        if item["name"] == "queries":
            answers.update(item.get("detail") or {})
            continue
        if item["name"] == "focus":
            answers["window.is_focused"] = item.get("detail")
            continue
        check(f"main: {item['name']}", item.get("ok") is True, item.get("detail"))

    # The built queries answer what the real window shows.
    where = window_geometry(window)
    check("window.inner_position is the window's position",
          answers.get("window.inner_position") == {"x": where.get("X"), "y": where.get("Y")},
          (answers.get("window.inner_position"), where))
    check("window.inner_size is the window's size",
          answers.get("window.inner_size") == {"width": where.get("WIDTH"),
                                               "height": where.get("HEIGHT")},
          (answers.get("window.inner_size"), where))
    # No window manager here: the frame is the window itself, at scale 1.
    check("the outer rectangle is the inner one without a window manager",
          answers.get("window.outer_position") == answers.get("window.inner_position")
          and answers.get("window.outer_size") == answers.get("window.inner_size")
          and answers.get("window.scale_factor") == 1,
          (answers.get("window.outer_position"), answers.get("window.outer_size")))
    check("window.title is the window's name",
          answers.get("window.title") == xdotool("getwindowname", window),
          answers.get("window.title"))
    check("window.is_focused agrees with the X focus",
          answers.get("window.is_focused") is True and xdotool("getwindowfocus") == window,
          (answers.get("window.is_focused"), xdotool("getwindowfocus"), window))
    check("the main web view fills its window",
          answers.get("webview.size") == answers.get("window.inner_size")
          and answers.get("webview.position") == {"x": 0, "y": 0},
          (answers.get("webview.size"), answers.get("webview.position")))
    check("a child web view's position and size within its window",
          answers.get(f"webview.position {CHILD}") == {"x": 860, "y": 660}
          and answers.get(f"webview.size {CHILD}") == {"width": 320, "height": 140},
          (answers.get(f"webview.position {CHILD}"), answers.get(f"webview.size {CHILD}")))
    others = xdotool("search", "--onlyvisible", "--name", "^E2E second window$").split()
    other = window_geometry(others[0]) if len(others) == 1 else {}
    check("another window's size and title by its label",
          answers.get(f"window.inner_size {SECOND_WINDOW}")
          == {"width": other.get("WIDTH"), "height": other.get("HEIGHT")}
          and answers.get(f"window.title {SECOND_WINDOW}") == "E2E second window",
          (answers.get(f"window.inner_size {SECOND_WINDOW}"), other))
    check("window.list names both windows",
          sorted(answers.get("window.list") or []) == sorted(["main", SECOND_WINDOW]),
          answers.get("window.list"))
    check("webview.list names the three web views and their windows",
          sorted((v["label"], v["windowLabel"]) for v in answers.get("webview.list") or [])
          == sorted([("main", "main"), (SECOND_WINDOW, SECOND_WINDOW), (CHILD, "main")]),
          answers.get("webview.list"))
    monitors = answers.get("window.available_monitors") or []
    check("one monitor of the X screen's size",
          len(monitors) == 1 and monitors[0]["size"] == {"width": 1600, "height": 1200}
          and answers.get("window.current_monitor") == monitors[0], monitors)
    check("the window flags", [answers.get("window." + flag) for flag in
                               ("is_visible", "is_decorated", "is_resizable", "is_maximized",
                                "is_minimized", "is_fullscreen")]
          == [True, True, True, False, False, False], answers)
    check("the application's identity",
          (answers.get("application.name"), answers.get("application.version"),
           answers.get("application.identifier"))
          == ("Tarvik windows", "0.5.0", "com.corvane.tarvik.windows"), answers)
    wm_class = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True,
                              text=True).stdout.strip()
    check("the window class comes from the package identity",
          wm_class == 'WM_CLASS(STRING) = "corvane-windows", "Tarvik windows"', wm_class)

    # The web views that are not "main" never get an application page: its granted calls are
    # never even tried from there.
    check_never_served(report_path, found, (SECOND_WINDOW, CHILD))

    # "main" sent to a page this script serves at the application host's http form, which this
    # shell never serves: refused before any request. The page is sent there once its report has
    # gone, so the while watched here starts after the report.
    check("main never asks for the application host's http form on loopback",
          not wait_for(lambda: RemoteServer.requests, 5),
          (RemoteServer.requests, RemoteServer.seen))

    invokes = [line for line in read_report(report_path) if line.get("kind") == "invoke"]
    check("agent_start from the workbench page reached the dispatcher",
          any(i["command"] == "agent_start" and i["label"] == "main" for i in invokes), invokes)
    check("close_login from the workbench page reached the dispatcher",
          any(i["command"] == "close_login" and i["label"] == "main" for i in invokes), invokes)
    # Granted shell commands this shell does not build go on to the dispatcher, which declines.
    admitted = {"agent_start", "agent_stop", "close_login", "image.size", "menu.create",
                "tray.create", "window.internal_toggle_maximize",
                "webview.internal_toggle_devtools"}
    check("only the workbench page's admitted calls reached the dispatcher",
          all(i["label"] == "main" and i["args"].get("from") is None
              and i["command"] in admitted for i in invokes), invokes)
    check("the host is still running", host.poll() is None)


if __name__ == "__main__":
    sys.exit(main())
