#!/usr/bin/python3
"""End-to-end run of browser and document previews in the real host under X.

The host's test build opens its main window on the preview scenario page, which opens two
previews of pages that this script serves on 127.0.0.1 and counts. The script moves the scenario
on step by step through the phase its server answers, looks at the screen between the steps
(screenshots and pixel checks), clicks links inside a preview, and checks what reached the server,
what the page reported, what an outside page in a preview got of the workbench's documents and
pages, that a stored document nesting the application host's http form on the port of a plain
loopback server reaches nothing there, and what the previews' profile kept on disk.
"""
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse

from e2e_support import (OUTSIDE_SAW_NOTHING, OwnDesktop, check, check_nothing_left,
                         close_and_check_exit, fresh_folder, host_environment, outcome,
                         outside_page, parse_options, read_report, report_file, wait_for,
                         wait_main_window, window_geometry, xdotool)

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "preview_pages")
IDENTIFIER = "com.corvane.tarvik.windows"
# Where the scenario page places its previews (preview.js).
LINKS = (40, 200, 400, 320)
GREEN = (600, 300, 240, 180)
POLICY = ("default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http: blob: data:; "
          "style-src 'unsafe-inline' https: http: blob: data:; img-src https: http: blob: data:; "
          "media-src https: http: blob: data:; font-src https: http: blob: data:; connect-src "
          "https: http:; frame-src https: http: blob: data:; worker-src blob:; object-src 'none'; "
          "base-uri 'none'; form-action 'none'; sandbox allow-scripts")


class Scenario:
    """What the harness server shares with the checks: requests seen, reports, the phase."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (path, query, cookie header)
        self.reports = {}
        self.phase = "start"

    def hits(self, path):
        with self.lock:
            return [r for r in self.requests if r[0] == path]


class LoopbackRequests:
    """Every request the loopback server saw, as (method, Host header, path)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def all(self):
        with self.lock:
            return list(self.seen)


def make_loopback_handler(requests):
    """A plain server on 127.0.0.1, as a development server of the user's project would be: it
    records every request and answers any page that names a stored document with an outside page
    that frames it."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def parse_request(self):
            # Whatever the method, and even a request that does not parse, is one too many.
            parsed = super().parse_request()
            with requests.lock:
                requests.seen.append((self.command, self.headers.get("Host") if parsed else None,
                                      getattr(self, "path", self.requestline)))
            return parsed

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            document = urllib.parse.parse_qs(parsed.query).get("doc", [""])[0]
            body = outside_page(document, "/nested-seen").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def make_handler(scenario, port_holder):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="text/html; charset=utf-8", extra=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Cache-Control", "no-store")
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a page that moved on before the answer

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            name = self.path.rsplit("/", 1)[-1]
            with scenario.lock:
                scenario.reports[name] = json.loads(body or b"null")
            self.answer(204, b"", "text/plain")

        def do_GET(self):
            parsed = urllib.parse.urlsplit(self.path)
            if parsed.path == "/phase":
                with scenario.lock:
                    phase = scenario.phase
                return self.answer(200, phase, "text/plain")
            with scenario.lock:
                scenario.requests.append((parsed.path, parsed.query, self.headers.get("Cookie")))
            if parsed.path in ("/links.html", "/green.html"):
                with open(os.path.join(PAGES, parsed.path[1:]), encoding="utf-8") as page:
                    body = page.read().replace("{PORT}", str(port_holder[0]))
                extra = ()
                if parsed.path == "/links.html":
                    extra = (("Set-Cookie", "shared=from-links; Path=/; Max-Age=86400"),)
                return self.answer(200, body, extra=extra)
            if parsed.path == "/outside.html":
                document = urllib.parse.parse_qs(parsed.query).get("doc", [""])[0]
                return self.answer(200, outside_page(document, "/hit/outside-seen"))
            if parsed.path == "/hit/download.bin":
                return self.answer(200, b"\0" * 4096, "application/octet-stream",
                                   (("Content-Disposition", 'attachment; filename="saved.bin"'),))
            return self.answer(200, "<!doctype html><title>hit</title><p>hit</p>")

    return Handler


def pixel(png, x, y):
    """The (r, g, b) of one pixel, or None."""
    out = subprocess.run(["/usr/bin/convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "-type",
                          "TrueColor", "txt:-"], capture_output=True, text=True).stdout
    # "# ImageMagick pixel enumeration: ...\n0,0: (0,255,0)  #00FF00  srgb(0,255,0)"
    for line in out.splitlines():
        if line.startswith("0,0:") and "#" in line:
            hex_color = line.split("#", 1)[1][:6]
            try:
                return tuple(int(hex_color[i:i + 2], 16) for i in (0, 2, 4))
            except ValueError:
                return None
    return None


def is_green(color):
    return color is not None and color[0] < 40 and color[1] > 215 and color[2] < 40


def screenshot(out, name):
    path = os.path.join(out, name)
    subprocess.run(["import", "-window", "root", path], check=False)
    return path


def cookie_names(database):
    if not os.path.exists(database):
        return []
    with sqlite3.connect(database) as db:
        return [row[0] for row in db.execute("SELECT name FROM moz_cookies")]


def main():
    options = parse_options()
    fresh_folder(options.out)
    home = os.path.join(options.out, "home")
    os.makedirs(home)

    scenario = Scenario()
    port_holder = [0]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(scenario, port_holder))
    port_holder[0] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    loopback_requests = LoopbackRequests()
    loopback = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                               make_loopback_handler(loopback_requests))
    threading.Thread(target=loopback.serve_forever, daemon=True).start()

    page = f"preview.html?port={port_holder[0]}&loopback={loopback.server_address[1]}"
    env = host_environment(options.out, HOME=home,
                           XDG_DOWNLOAD_DIR=os.path.join(home, "Downloads"),
                           CORVANE_E2E_PAGE=page, http_proxy=None, HTTP_PROXY=None)
    try:
        with OwnDesktop("preview_e2e", env, options.out) as desktop:
            run_scenario(options, scenario, desktop.start_host(options.host), home,
                         loopback_requests)
    finally:
        server.shutdown()
        loopback.shutdown()
    return outcome(options.out)


def report(scenario, name, timeout=60):
    def found():
        with scenario.lock:
            return scenario.reports.get(name) or scenario.reports.get("failed")
    value = wait_for(found, timeout)
    check(f"the page reported {name}", value is not None and "error" not in (value or {}), value)
    return value or {}


def set_phase(scenario, name):
    with scenario.lock:
        scenario.phase = name


def run_scenario(options, scenario, host, home, loopback_requests):
    window = wait_main_window()
    if window is None:
        return
    where = window_geometry(window)
    ox, oy = where.get("X", 0), where.get("Y", 0)

    opened = report(scenario, "opened", 90)
    for key in ("reset", "openLinks", "openGreen"):
        check(f"{key} answered null", opened.get(key) == {"ok": True, "value": None},
              opened.get(key))
    check("both previews finished loading", opened.get("linksLoaded") and opened.get("greenLoaded"))
    states = opened.get("states", [])
    links_states = [s["payload"] for s in states if s["payload"]["id"] == opened.get("links")]
    check("preview:state arrives loading true, then loading false",
          [s["loading"] for s in links_states][:2] == [True, False], links_states)
    check("preview:state has the keys id, loading, url in this order",
          states and all(s["keys"] == ["id", "loading", "url"] for s in states), states)
    green_states = [s["payload"] for s in states if s["payload"]["id"] == opened.get("green")]
    check("the preview loads the address in its normal form",
          any(s["url"].startswith("http://127.0.0.1:") and s["url"].endswith("/green.html")
              for s in green_states), green_states)

    hidden_shot = screenshot(options.out, "preview-hidden.png")
    gx, gy, gw, gh = GREEN
    check("an opened preview is not visible before it is placed",
          not is_green(pixel(hidden_shot, ox + gx + gw // 2, oy + gy + gh // 2))
          and not is_green(pixel(hidden_shot, ox, oy)),
          pixel(hidden_shot, ox + gx + gw // 2, oy + gy + gh // 2))

    set_phase(scenario, "place")
    placed = report(scenario, "placed")
    check("preview_bounds answered null twice",
          placed.get("placed") == [{"ok": True, "value": None}] * 2, placed)
    inside = [(gx + 2, gy + 2), (gx + gw - 3, gy + gh - 3), (gx + gw // 2, gy + gh // 2)]
    outside = [(gx - 3, gy + gh // 2), (gx + gw + 2, gy + gh // 2), (gx + gw // 2, gy - 3),
               (gx + gw // 2, gy + gh + 2)]
    # The shell places and shows at once; the preview's first frame on screen follows.
    shot = screenshot(options.out, "preview-placed.png")
    for _ in range(60):
        if all(is_green(pixel(shot, ox + x, oy + y)) for x, y in inside):
            break
        time.sleep(0.5)
        shot = screenshot(options.out, "preview-placed.png")
    def sizes():
        with scenario.lock:
            return {path: query for path, query, _ in scenario.requests
                    if path.startswith("/hit/size-")}
    wanted = {"/hit/size-links": f"{LINKS[2]}x{LINKS[3]}", "/hit/size-green": f"{gw}x{gh}"}
    check("each placed preview's page has the size of its bounds",
          wait_for(lambda: sizes() == wanted, 30), sizes())
    check("the placed preview covers its bounds on screen",
          all(is_green(pixel(shot, ox + x, oy + y)) for x, y in inside),
          [pixel(shot, ox + x, oy + y) for x, y in inside])
    check("the placed preview ends at its bounds",
          not any(is_green(pixel(shot, ox + x, oy + y)) for x, y in outside),
          [pixel(shot, ox + x, oy + y) for x, y in outside])

    # Real clicks on the links of the other preview: row n is at y = 25 + 50 n.
    lx, ly, lw, lh = LINKS
    before_windows = xdotool("search", "--onlyvisible", "--name", ".")

    def click_row(row):
        xdotool("mousemove", str(ox + lx + 150), str(oy + ly + 25 + 50 * row))
        xdotool("click", "1")
        time.sleep(1.0)

    for row in range(5):
        click_row(row)
    time.sleep(1.0)
    after_windows = xdotool("search", "--onlyvisible", "--name", ".")
    click_row(5)  # the allowed link: proves that the clicks land
    check("a click on an allowed link navigates the preview",
          wait_for(lambda: scenario.hits("/hit/allowed"), 30), scenario.requests)
    check("links to the app host and the command host never reach the server",
                not scenario.hits("/hit/app-host") and not scenario.hits("/hit/ipc-host"),
                [r[0] for r in scenario.requests if r[0].endswith("-host")])
    check("a link with a new target opens nothing",
          not scenario.hits("/hit/new-window") and before_windows == after_windows,
          (before_windows, after_windows))
    saved = [os.path.join(d, f) for d, _, files in os.walk(options.out) for f in files
             if f.startswith("saved")]
    check("a download link starts no download", not saved, saved)

    set_phase(scenario, "hide")
    hidden = report(scenario, "hidden")
    check("preview_bounds with visible false answers null",
          hidden.get("hidden") == {"ok": True, "value": None}, hidden)
    shot = screenshot(options.out, "preview-hidden-again.png")
    for _ in range(60):
        if not is_green(pixel(shot, ox + gx + gw // 2, oy + gy + gh // 2)):
            break
        time.sleep(0.5)
        shot = screenshot(options.out, "preview-hidden-again.png")
    check("a hidden preview is gone from the screen",
          not is_green(pixel(shot, ox + gx + gw // 2, oy + gy + gh // 2)),
          pixel(shot, ox + gx + gw // 2, oy + gy + gh // 2))
    links_id = opened.get("links")
    urls = [s["url"] for s in hidden.get("states", []) if s["id"] == links_id]
    check("refused links produced no preview:state",
          not any(("/hit/" in u and not u.endswith("/hit/allowed")) or u.startswith("file:")
                  for u in urls), urls)
    check("the allowed link produced preview:state", any(u.endswith("/hit/allowed") for u in urls),
          urls)

    sees = scenario.hits("/hit/green-sees")
    query = urllib.parse.parse_qs(sees[0][1]) if sees else {}
    check("two previews share cookies", query.get("cookie") == ["shared=from-links"]
          and any(r[2] == "shared=from-links" for r in scenario.hits("/green.html")), sees)
    check("two previews share storage", query.get("storage") == ["from-links"], sees)
    main_hits = scenario.hits("/hit/main-page")
    check("the main page does not see the previews' cookie",
          main_hits and all(r[2] is None for r in main_hits), main_hits)

    set_phase(scenario, "documents")
    documents = report(scenario, "document", 120)
    seen = documents.get("seen") or {}
    check("the document was stored", documents.get("stored", {}).get("ok") is True, documents)
    check("the document's scripts run", seen.get("ran") is True and seen.get("evaluated") == 42,
          seen)
    check("the document is served as UTF-8 HTML",
          seen.get("contentType") == "text/html" and seen.get("text") == "caf\u00e9 \u2713", seen)
    check("the document runs under the 401-byte policy",
          seen.get("policy") == POLICY and len(POLICY) == 401, seen.get("policy"))
    check("the document runs in an opaque origin", seen.get("origin") == "null", seen)
    check("the document cannot reach the page bridge",
          seen.get("handler") is False and seen.get("replies") == 0, seen)
    check("the document cannot reach its parent",
          seen.get("parent") == "blocked" and seen.get("parentTitle") == "blocked", seen)
    check("closing the document answers null",
          documents.get("closed") == {"ok": True, "value": None}, documents)
    check("numbering goes on after a close",
          documents.get("next", {}).get("value") == "document-1", documents)
    invokes = [line for line in read_report(report_file(options.out))
               if line.get("kind") == "invoke"]
    check("nothing from the document reached the dispatcher",
          not any(i["args"].get("from") == "document" for i in invokes), invokes)

    # A stored document that posts to its parent: the workbench's own frame hears it, an outside
    # page in a browser preview that frames it (and an application page) gets nothing.
    check("the workbench's frame runs a stored document that posts to it",
          documents.get("spoke") == "stored document speaks", documents)
    # A stored document that nests the application host's http form on the loopback server's
    # port, where nothing of ours answers: the frame is refused before any request, and nothing
    # comes from it. The page reports once the frame has had its while after the document ran.
    nested = documents.get("nested") or {}
    check("the workbench's frame runs a stored document that nests the application host's "
          "http form", nested.get("ran") == "nesting document runs", nested)
    check("the nesting document hears nothing from its frame",
          nested.get("heard") == {"kind": "nesting-heard", "heard": []}, nested)
    check("the application host's http form sends no request to the loopback server",
          not loopback_requests.all(), loopback_requests.all())
    check("the preview went to the outside page",
          documents.get("outside") == {"ok": True, "value": None}, documents)
    outside = wait_for(lambda: scenario.hits("/hit/outside-seen"), 30)
    outside_saw = json.loads(urllib.parse.parse_qs(outside[0][1])["d"][0]) if outside else None
    check("an outside page in a browser preview gets no load and no message from a stored "
          "document or an application page", outside_saw == OUTSIDE_SAW_NOTHING, outside_saw)

    set_phase(scenario, "close")
    closed = report(scenario, "closed")
    check("closing both previews, and one twice, answers null",
          closed.get("closed") == [{"ok": True, "value": None}] * 3, closed)

    close_and_check_exit(options.close_request, [window], host)
    check_nothing_left(host)

    data = os.path.join(options.out, "data", IDENTIFIER)
    kept = cookie_names(os.path.join(data, "browser-profile", "webview-data", "cookies.sqlite"))
    check("the previews' profile keeps their cookie on disk", "shared" in kept, kept)
    main_kept = cookie_names(os.path.join(data, "webview-data", "cookies.sqlite"))
    check("the main profile does not hold it", "shared" not in main_kept, main_kept)


if __name__ == "__main__":
    sys.exit(main())
