#!/usr/bin/python3
"""End-to-end run of the host under X: scenario pages, window geometry, second start, close.

Runs on an X server and a session bus of its own. Starts the test build of the host with private runtime and data directories, waits for the
scenario pages' reports, checks the window with xdotool, takes a screenshot, starts the program a
second time, closes the window and checks that the process ended with 0 and left nothing behind.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

TITLE = "Tarvik windows \u00b7 Tarvik AI"
SECOND_WINDOW = "e2e-second"
CHILD = "browser-e2e-child"
failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"))
    if not ok:
        failures.append(name)


def wait_for(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def main_windows():
    found = xdotool("search", "--onlyvisible", "--name", "^Tarvik windows")
    return [w for w in found.split() if w]


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))


def read_report(path):
    lines = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as report:
            for line in report:
                if line.strip():
                    lines.append(json.loads(line))
    return lines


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
    report_path = os.path.join(options.out, "report.jsonl")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime,
               XDG_DATA_HOME=os.path.join(options.out, "data"),
               XDG_CACHE_HOME=os.path.join(options.out, "cache"),
               CORVANE_E2E_REPORT=report_path)
    # An X server of the run's own: other tests that open windows at the same time can neither
    # take the focus nor show up in the window searches.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        display = display_number.readline().strip()
    if not display:
        print("host_e2e: Xvfb did not start", file=sys.stderr)
        return 1
    os.environ["DISPLAY"] = ":" + display
    os.environ.pop("XAUTHORITY", None)
    env["DISPLAY"] = os.environ["DISPLAY"]
    env.pop("XAUTHORITY", None)

    # A session bus of the run's own, as a desktop session has one; without it GLib would
    # autolaunch a bus that outlives the run. It and what it activates are ended below.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    log = open(os.path.join(options.out, "host.log"), "w")
    host = subprocess.Popen([options.host], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        run_scenarios(options, env, host, report_path)
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        for pid in session_processes(host.pid):
            os.kill(pid, signal.SIGKILL)
        bus.terminate()
        bus.wait()
        for pid in session_processes(bus.pid):
            os.kill(pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
        log.close()
    if failures:
        print(f"{len(failures)} check(s) failed; host log: {options.out}/host.log")
        return 1
    return 0


def run_scenarios(options, env, host, report_path):
    windows = wait_for(main_windows, 30)
    check("the main window appears", len(windows) == 1, windows)
    if len(windows) != 1:
        return
    window = windows[0]

    def reports():
        # The main page hands over two reports; the agent scenario's goes by its own name.
        found = {("agent" if line["data"].get("scenario") == "agent" else line["label"]):
                 line["data"] for line in read_report(report_path)
                 if line.get("kind") == "report" and isinstance(line.get("data"), dict)}
        return found if {"main", "agent", SECOND_WINDOW, CHILD} <= found.keys() else None

    found = wait_for(reports, 40) or {}
    main_report = found.get("main")
    check("the main page reported", main_report is not None)
    for item in (main_report or {}).get("checks", []):
        check(f"main: {item['name']}", item.get("ok") is True, item.get("detail"))
    agent_report = found.get("agent")
    check("the agent scenario reported", agent_report is not None)
    for item in (agent_report or {}).get("checks", []):
        check(f"agent: {item['name']}", item.get("ok") is True, item.get("detail"))
    children = next((item["detail"] for item in (agent_report or {}).get("checks", [])
                     if item["name"] == "children"), {}) or {}
    check("the stopped run's child is gone", isinstance(children.get("stopped"), int)
          and not process_alive(children["stopped"]), children)
    check("the running run's child still runs", isinstance(children.get("running"), int)
          and process_alive(children["running"]), children)
    check("the stopped run's grandchild in a new session is gone",
          isinstance(children.get("stopped_grandchild"), int)
          and not process_alive(children["stopped_grandchild"]), children)
    check("the running run's grandchild in a new session still runs",
          isinstance(children.get("running_grandchild"), int)
          and process_alive(children["running_grandchild"]), children)
    # A second window of the app's own has the bridge; the access check refuses its label.
    second_report = found.get(SECOND_WINDOW)
    check("the second window reported", second_report is not None)
    for item in (second_report or {}).get("checks", []):
        answer = item["answer"]
        check(f"second window: {item['cmd']} is refused by the access check",
              answer.get("ok") is False
              and answer.get("error") == f"Command {item['cmd']} not allowed by ACL", answer)
    # A child web view has no bridge at all: no answer, or a refusal, but never a value.
    child_report = found.get(CHILD)
    check("the child web view reported", child_report is not None)
    for item in (child_report or {}).get("checks", []):
        answer = item["answer"]
        check(f"child web view: {item['cmd']} gets no answer or a refusal",
              answer.get("timeout") is True or answer.get("ok") is False, answer)

    invokes = [line for line in read_report(report_path) if line.get("kind") == "invoke"]
    check("close_login from the main page reached the dispatcher",
          any(i["command"] == "close_login" and i["label"] == "main"
              and i["args"].get("extra") == [1, 2] for i in invokes), invokes)
    check("agent_stop from the main page reached the dispatcher",
          any(i["command"] == "agent_stop" and i["label"] == "main" for i in invokes), invokes)
    check("only the main web view's calls reached the dispatcher",
          all(i["label"] == "main" for i in invokes), invokes)
    check("nothing from the sandboxed frame or the other web views reached the dispatcher",
          not any(i["args"].get("from") in ("iframe", "second") for i in invokes), invokes)
    check("an ungranted name never reached the dispatcher",
          not any(i["command"] == "agent_sendx" for i in invokes), invokes)

    check("the window title", xdotool("getwindowname", window) == TITLE,
          xdotool("getwindowname", window))
    check("the window opens at 1200 x 820", geometry(window) == (1200, 820), geometry(window))
    xdotool("windowsize", window, "500", "400")
    # The clamp answers the request asynchronously: wait for the settled size, not for any change.
    wait_for(lambda: geometry(window) in ((760, 600), (500, 400)), 10)
    check("the window does not shrink below 760 x 600", geometry(window) == (760, 600),
          geometry(window))
    xdotool("windowsize", window, "1000", "700")
    wait_for(lambda: geometry(window) == (1000, 700), 10)
    check("the window resizes above its minimum", geometry(window) == (1000, 700),
          geometry(window))
    xdotool("windowsize", window, "1200", "820")
    wait_for(lambda: geometry(window) == (1200, 820), 10)
    time.sleep(0.5)
    subprocess.run(["import", "-window", "root", os.path.join(options.out, "host-e2e.png")])

    # The second window goes first; the app keeps running with its main window.
    others = xdotool("search", "--onlyvisible", "--name", "^E2E second window$").split()
    check("the second window is open", len(others) == 1, others)
    for other in others:
        subprocess.run([options.close_request, other], check=False)
    check("closing another window leaves the host running",
          wait_for(lambda: not xdotool("search", "--onlyvisible", "--name",
                                       "^E2E second window$"), 5) and host.poll() is None)
    # Focus elsewhere first, so that the second start has something to do.
    root = xdotool("search", "--maxdepth", "0", "--name", "")
    if root:
        xdotool("windowfocus", root.split()[0])

    started = time.monotonic()
    second = subprocess.Popen([options.host], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        code = second.wait(timeout=10)
    except subprocess.TimeoutExpired:
        code = None
        os.killpg(second.pid, signal.SIGKILL)
        second.wait()
    elapsed = time.monotonic() - started
    check("a second start exits 0 quickly", code == 0 and elapsed < 5,
          f"exit {code} after {elapsed:.1f} s")
    check("the first instance keeps running", host.poll() is None)
    check("a second start opens no window", len(main_windows()) == 1, main_windows())
    check("a second start focuses the main window",
          wait_for(lambda: xdotool("getwindowfocus") == window, 10),
          xdotool("getwindowfocus"))

    subprocess.run([options.close_request, window], check=False)
    try:
        code = host.wait(timeout=20)
    except subprocess.TimeoutExpired:
        code = None
    check("closing the window ends the host with exit code 0", code == 0, f"exit {code}")
    check("the agent's child ended with the host",
          not isinstance(children.get("running"), int)
          or wait_for(lambda: not process_alive(children["running"]), 5), children)
    check("the agent's grandchild in a new session ended with the host",
          not isinstance(children.get("running_grandchild"), int)
          or wait_for(lambda: not process_alive(children["running_grandchild"]), 5), children)
    left = wait_for(lambda: not session_processes(host.pid), 10)
    check("nothing of the host is left running", left, describe(session_processes(host.pid)))


if __name__ == "__main__":
    sys.exit(main())
