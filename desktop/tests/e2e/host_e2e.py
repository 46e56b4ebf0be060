#!/usr/bin/python3
"""End-to-end run of the host under X: scenario pages, window geometry, second start, close.

Runs on an X server and a session bus of its own. Starts the test build of the host with private
runtime and data directories, waits for the scenario pages' reports, checks the window with
xdotool, takes a screenshot, starts the program a second time, closes the window and checks that
the process ended with 0 and left nothing behind.
"""
import os
import signal
import subprocess
import sys
import time

from e2e_support import (CHILD, SECOND_WINDOW, OwnDesktop, check, check_never_served,
                         check_nothing_left, check_page_results, close_and_check_exit,
                         fresh_folder, geometry, host_environment, main_windows, outcome,
                         page_loads, page_reports, parse_options, process_alive, read_report,
                         report_file, wait_for, wait_main_window, xdotool)

TITLE = "Tarvik windows \u00b7 Tarvik AI"


def main():
    options = parse_options()
    fresh_folder(options.out)
    env = host_environment(options.out)
    with OwnDesktop("host_e2e", env, options.out) as desktop:
        run_scenarios(options, desktop, desktop.start_host(options.host),
                      report_file(options.out))
    return outcome(options.out)


def run_scenarios(options, desktop, host, report_path):
    window = wait_main_window()
    if window is None:
        return

    def reports():
        # The main page hands over two reports; the agent scenario's goes by its own name.
        found = {("agent" if data.get("scenario") == "agent" else label): data
                 for label, data in page_reports(report_path)}
        loaded = all(any(event == "finished" for event, _ in page_loads(report_path, label))
                     for label in (SECOND_WINDOW, CHILD))
        return found if {"main", "agent"} <= found.keys() and loaded else None

    # Generous: a page waits up to 30 s for each answer and frame it needs.
    found = wait_for(reports, 90) or {}
    main_report = found.get("main")
    check("the main page reported", main_report is not None)
    check_page_results("main", main_report)
    agent_report = found.get("agent")
    check("the agent scenario reported", agent_report is not None)
    check_page_results("agent", agent_report)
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
    # Another window of the app's own and a child web view never get an application page, so the
    # page that would try the commands from there never runs.
    check_never_served(report_path, found, (SECOND_WINDOW, CHILD))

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
    wait_for(lambda: geometry(window) in ((760, 600), (500, 400)), 30)
    check("the window does not shrink below 760 x 600", geometry(window) == (760, 600),
          geometry(window))
    xdotool("windowsize", window, "1000", "700")
    wait_for(lambda: geometry(window) == (1000, 700), 30)
    check("the window resizes above its minimum", geometry(window) == (1000, 700),
          geometry(window))
    xdotool("windowsize", window, "1200", "820")
    wait_for(lambda: geometry(window) == (1200, 820), 30)
    subprocess.run(["import", "-window", "root", os.path.join(options.out, "host-e2e.png")])

    # The second window goes first; the app keeps running with its main window.
    others = xdotool("search", "--onlyvisible", "--name", "^E2E second window$").split()
    check("the second window is open", len(others) == 1, others)
    for other in others:
        subprocess.run([options.close_request, other], check=False)
    check("closing another window leaves the host running",
          wait_for(lambda: not xdotool("search", "--onlyvisible", "--name",
                                       "^E2E second window$"), 30) and host.poll() is None)
    # Focus elsewhere first, so that the second start has something to do.
    root = xdotool("search", "--maxdepth", "0", "--name", "")
    if root:
        xdotool("windowfocus", root.split()[0])

    started = time.monotonic()
    second = desktop.start_host(options.host, logged=False)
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
          wait_for(lambda: xdotool("getwindowfocus") == window, 30),
          xdotool("getwindowfocus"))

    close_and_check_exit(options.close_request, [window], host)
    check("the agent's child ended with the host",
          not isinstance(children.get("running"), int)
          or wait_for(lambda: not process_alive(children["running"]), 30), children)
    check("the agent's grandchild in a new session ended with the host",
          not isinstance(children.get("running_grandchild"), int)
          or wait_for(lambda: not process_alive(children["running_grandchild"]), 30), children)
    check_nothing_left(host)


if __name__ == "__main__":
    sys.exit(main())
