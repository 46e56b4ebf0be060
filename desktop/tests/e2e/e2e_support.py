"""What every end-to-end harness of the host's test build needs, whatever its scenario.

A harness goes like this:

    options = parse_options()                      # --host, --out (and --close-request)
    fresh_folder(options.out)
    ... the scenario's own folders and servers ...
    env = host_environment(options.out, CORVANE_E2E_MAIN_PAGE="some.html")
    with OwnDesktop("some_e2e", env, options.out) as desktop:
        host = desktop.start_host(options.host)
        window = wait_main_window()
        ... the scenario's checks, with check(), wait_for(), page_reports() ...
        close_and_check_exit(options.close_request, [window], host)
        check_nothing_left(host)
    return outcome(options.out)

Each check prints one PASS or FAIL line; outcome() turns the failures into the exit status.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

# The test build's second window and the child web view of its main window (e2e_host_main.cpp),
# which ask for an application page that is served to "main" alone.
SECOND_WINDOW = "e2e-second"
CHILD = "browser-e2e-child"
failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"))
    if not ok:
        failures.append(name)


def print_host_log(out, lines=60):
    """The end of the host's own output, for a failure seen where the log is not kept. The session
    bus's lines about its own start say nothing about the host and are left out."""
    path = os.path.join(out, "host.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            kept = [line.rstrip("\n") for line in log if not line.startswith("dbus-daemon[")]
    except OSError:
        return
    print(f"--- the last {min(lines, len(kept))} of {len(kept)} lines of {path}")
    for line in kept[-lines:]:
        print(line)
    print("---")


def outcome(out):
    """The harness's exit status: 1 once any check failed."""
    if failures:
        print_host_log(out)
        print(f"{len(failures)} check(s) failed; host log: {out}/host.log")
        return 1
    return 0


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def parse_options(close_request=True):
    """--host and --out, and --close-request for a harness that closes windows as a user does."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    if close_request:
        parser.add_argument("--close-request", required=True)
    parser.add_argument("--out", required=True)
    return parser.parse_args()


def fresh_folder(out):
    """Every run starts from an empty output folder: nothing of an earlier run is read back."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)


def report_file(out):
    """Where the test build writes what its pages report and what reached the dispatcher."""
    return os.path.join(out, "report.jsonl")


def host_environment(out, **settings):
    """The host's environment: runtime, data and cache folders of the run's own and its report
    file, all under out, then settings on top. A setting of None removes that variable."""
    runtime = os.path.join(out, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
               XDG_DATA_HOME=os.path.join(out, "data"),
               XDG_CACHE_HOME=os.path.join(out, "cache"),
               CORVANE_E2E_REPORT=report_file(out))
    # The run's own X server asks for no authority.
    env.pop("XAUTHORITY", None)
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class OwnDesktop:
    """An X server and a session bus of the run's own, and the hosts started on them.

    On an X server of its own, other tests that open windows at the same time can neither take
    the focus nor show up in the window searches. Without a session bus of its own, GLib would
    autolaunch one that outlives the run. Leaving the block ends every host started here that is
    still running (with SIGTERM and stop_grace seconds first where stop_grace is set, else with
    SIGKILL) and all that is left in its session, then the bus and what it activated, then the X
    server. Where the X server does not start, entering exits the harness with status 1. Without
    session_bus there is no bus, as for a program run on a bare X server.
    """

    def __init__(self, name, env, out, stop_grace=0, session_bus=True):
        self.name = name
        self.env = env
        self.out = out
        self.stop_grace = stop_grace
        self.session_bus = session_bus
        self.hosts = []
        self.xvfb = None
        self.bus = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        # The display number arrives once the server takes connections. -noreset: by default the
        # server resets whenever its last client leaves, and a reset drops every connection that
        # is still in its handshake; a host that connects as an xdotool poll ends would then find
        # no display.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1600x1200x24", "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as display_number:
            display = display_number.readline().strip()
        if not display:
            print(f"{self.name}: Xvfb did not start", file=sys.stderr)
            self.xvfb.kill()
            self.xvfb.wait()
            raise SystemExit(1)
        # xdotool, xprop and import run by the harness look at the same server.
        os.environ["DISPLAY"] = self.env["DISPLAY"] = ":" + display
        os.environ.pop("XAUTHORITY", None)
        if not self.session_bus:
            return self
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, env=self.env,
                                    start_new_session=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        return self

    def start_host(self, program, *args, env=None, logged=True):
        """Starts the host in a session of its own, its output added to host.log unless logged
        is False; ended with the desktop if it is still running then."""
        log = open(os.path.join(self.out, "host.log"), "a") if logged else subprocess.DEVNULL
        host = subprocess.Popen([program, *args], env=self.env if env is None else env,
                                stdout=log, stderr=subprocess.STDOUT if logged else log,
                                start_new_session=True)
        if logged:
            log.close()
        self.hosts.append(host)
        return host

    def __exit__(self, *exc):
        for host in self.hosts:
            self._end_host(host)
        if self.bus is not None:
            self.bus.terminate()
            self.bus.wait()
            for pid in session_processes(self.bus.pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)
            self.bus.stdout.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        return False

    def _end_host(self, host):
        if host.poll() is None:
            if self.stop_grace:
                os.killpg(host.pid, signal.SIGTERM)
                try:
                    host.wait(timeout=self.stop_grace)
                except subprocess.TimeoutExpired:
                    os.killpg(host.pid, signal.SIGKILL)
                    host.wait()
            else:
                os.killpg(host.pid, signal.SIGKILL)
                host.wait()
        for pid in session_processes(host.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def main_windows():
    found = xdotool("search", "--onlyvisible", "--name", "^Tarvik windows")
    return [w for w in found.split() if w]


def wait_main_window(timeout=60):
    """The host's main window once it shows, checked to be the only one; None otherwise."""
    windows = wait_for(main_windows, timeout)
    check("the main window appears", len(windows) == 1, windows)
    return windows[0] if len(windows) == 1 else None


def window_geometry(window):
    """X, Y, WIDTH, HEIGHT and SCREEN of a window as xdotool reports them."""
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values


def geometry(window):
    """A window's (width, height)."""
    values = window_geometry(window)
    return values.get("WIDTH", 0), values.get("HEIGHT", 0)


def close_and_check_exit(close_request, windows, host, what="closing the window"):
    """Asks each window to close as a user would and checks that the host then ends with 0."""
    for window in windows:
        subprocess.run([close_request, window], check=False)
    try:
        code = host.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = None
    check(f"{what} ends the host with exit code 0", code == 0, f"exit {code}")
    return code


def check_nothing_left(host):
    left = wait_for(lambda: not session_processes(host.pid), 30)
    check("nothing of the host is left running", left, describe(session_processes(host.pid)))


def read_report(path):
    lines = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as report:
            for line in report:
                if line.strip():
                    lines.append(json.loads(line))
    return lines


def page_reports(path):
    """(web view label, data) of every report the pages handed over, in order."""
    return [(line.get("label"), line["data"]) for line in read_report(path)
            if line.get("kind") == "report" and isinstance(line.get("data"), dict)]


def outside_page(document, report, title="Outside page"):
    """A page from outside the workbench that frames a stored document (identifiers are
    sequential: any page can name one) and an application page, records the frames' loads and
    the messages posted to it, and once a frame of its own (added after the others) has spoken,
    hands what it saw to report, a path of its own server, as ?d=<JSON>. Framed itself, it passes
    each message on to the page that frames it."""
    return r"""<!doctype html><meta charset="utf-8"><title>%(title)s</title><body><script>
const seen = { loads: [], messages: [] };
const frame = (name, src) => {
  const element = document.createElement("iframe");
  element.onload = () => seen.loads.push(name);
  element.src = src;
  document.body.appendChild(element);
};
addEventListener("message", async (event) => {
  seen.messages.push(typeof event.data === "string" ? event.data : JSON.stringify(event.data));
  if (parent !== window) parent.postMessage(event.data, "*");
  if (event.data !== "control") return;
  await fetch("/settled").catch(() => {});  // one more round trip for anything on its way
  fetch(%(report)s + "?d=" + encodeURIComponent(JSON.stringify(seen)));
});
frame("document", "tarvik-preview://localhost/" + %(document)s);
frame("app page", "bench://localhost/frame.html");
frame("control", "data:text/html,<script>parent.postMessage('control', '*')<\/script>");
</script></body>""" % {"title": title, "report": json.dumps(report), "document": json.dumps(document)}


# What outside_page reports when nothing of the workbench reached it.
OUTSIDE_SAW_NOTHING = {"loads": ["control"], "messages": ["control"]}


def page_loads(path, label):
    """(event, url) of every page load the test build recorded for a web view other than main."""
    return [(line.get("event"), line.get("url")) for line in read_report(path)
            if line.get("kind") == "load" and line.get("label") == label]


def check_never_served(path, reports, labels):
    """The second window and the child web view asked for second.html, which the application's
    schemes serve to "main" alone: each load ended without their page ever reporting."""
    for label in labels:
        loads = page_loads(path, label)
        check(f"{label}: its request for the application page ended",
              any(event == "finished" for event, _ in loads), loads)
        check(f"{label}: the application page never ran there", label not in reports,
              reports.get(label))


def scenario_report(path, scenario):
    """The first report of the named scenario, or None."""
    return next((data for _, data in page_reports(path) if data.get("scenario") == scenario), None)


def check_page_results(prefix, report):
    """One check for each result in a page's report, under the page's own name for it."""
    for item in (report or {}).get("checks", []):
        check(f"{prefix}: {item['name']}", item.get("ok") is True, item.get("detail"))


def process_alive(pid):
    """Running, as opposed to gone or a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def session_processes(sid):
    result = subprocess.run(["pgrep", "-s", str(sid)], capture_output=True, text=True)
    return [int(pid) for pid in result.stdout.split()]


def describe(pids):
    if not pids:
        return ""
    return subprocess.run(["ps", "-o", "pid,ppid,stat,etime,cmd", "-p", ",".join(map(str, pids))],
                          capture_output=True, text=True).stdout
