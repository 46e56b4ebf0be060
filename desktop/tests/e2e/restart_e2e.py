#!/usr/bin/python3
"""End-to-end restart and signals of the host under X.

The main page (restart.html) starts the agent with a child, then calls restart_app once the
harness has noted every process of the first instance and clicked the page. The harness checks
that none of them is left once the new instance reports, zombies included; that the new instance
carries the program's own name and arguments and takes over the single-instance socket. Then
SIGTERM, SIGINT and SIGHUP each end a host with status 0 after stopping its agent.
"""
import os
import signal
import subprocess
import sys
import time

from e2e_support import (OwnDesktop, check, describe, fresh_folder, host_environment,
                         main_windows, outcome, page_reports, parse_options, read_report,
                         report_file, wait_for, xdotool)

ARGS = ["--kept-argument", "two words"]


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def descendants(root):
    """{pid: (start time, command name)} of every process below root."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields:
                parents[int(entry)] = int(fields[1])
    found = {}
    frontier = [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in found:
                fields = stat_fields(pid)
                if fields:
                    found[pid] = (fields[19], comm(pid))
                    frontier.append(pid)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as name:
            return name.read().strip()
    except OSError:
        return ""


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as line:
        return [arg.decode() for arg in line.read().split(b"\0")[:-1]]


def still_there(processes):
    """The noted processes that still exist, running or as zombies."""
    left = {}
    for pid, (started, name) in processes.items():
        fields = stat_fields(pid)
        if fields and fields[19] == started:
            left[pid] = (name, fields[0])
    return left


def restart_called(path):
    return any(line.get("kind") == "invoke" and line.get("command") == "restart_app"
               for line in read_report(path))


def restart_reports(path):
    return [data for _, data in page_reports(path)
            if str(data.get("scenario", "")).startswith("restart")]


def report_of(path, instance):
    return next((r for r in restart_reports(path)
                 if r["scenario"] == "restart" and r["checks"]["instance"] == instance), None)


def end_with_signal(host, signum, report_path, instance):
    """Sends signum once the instance has its agent running; checks the clean end."""
    name = signal.Signals(signum).name
    ready = wait_for(lambda: report_of(report_path, instance), 60)
    check(f"{name}: the instance reported", ready is not None)
    agent_ok = bool(ready) and ready["checks"]["agent"].get("ok") is True
    check(f"{name}: the agent runs with a child", agent_ok and ready["checks"]["child"], ready)
    before = descendants(host.pid)
    host.send_signal(signum)
    try:
        code = host.wait(timeout=60)
    except subprocess.TimeoutExpired:
        code = None
    check(f"{name}: the host ends with status 0", code == 0, f"exit {code}")
    # Agent and web processes end with the host; none is left running or unreaped for long.
    left = wait_for(lambda: not {pid: v for pid, v in still_there(before).items()
                                 if v[1] != "Z"}, 30)
    check(f"{name}: the agent and its child are gone", left, still_there(before))


def main():
    options = parse_options(close_request=False)
    fresh_folder(options.out)
    env = host_environment(options.out, CORVANE_E2E_MAIN_PAGE="restart.html",
                           CORVANE_E2E_INSTANCE=None)
    with OwnDesktop("restart_e2e", env, options.out) as desktop:
        run_scenarios(options, desktop, report_file(options.out))
    return outcome(options.out)


def run_scenarios(options, desktop, report_path):
    host = desktop.start_host(options.host, *ARGS)
    first = wait_for(lambda: report_of(report_path, 1), 60)
    check("the first instance reported", first is not None)
    if first is None:
        return
    check("the first instance runs the agent with a child",
          first["checks"]["agent"].get("ok") is True and first["checks"]["child"], first)
    old = descendants(host.pid)
    web = [pid for pid, (_, name) in old.items() if name.startswith("WebKit")]
    check("the first instance has web processes", len(web) >= 2, old)
    # Noted: a click on the page lets it restart. A click the page has not taken yet is given
    # again until the restart call reaches the host.
    windows = main_windows()
    for _ in range(10):
        if windows:
            xdotool("mousemove", "--window", windows[0], "300", "300", "click", "1")
        if wait_for(lambda: restart_called(report_path), 5):
            break
    check("the page asked for the restart once clicked", restart_called(report_path))

    second = wait_for(lambda: report_of(report_path, 2), 90)
    check("the restarted instance reported", second is not None)
    if second is None:
        return
    check("the restart runs in the same process", host.poll() is None)
    left = still_there(old)
    check("no process of the first instance is left, zombies included", not left,
          f"{left}\n{describe(list(left))}")
    # Killing is the last resort: a network process killed mid-write may lose the profile's data.
    with open(os.path.join(options.out, "host.log"), encoding="utf-8", errors="replace") as log:
        killed = [line for line in log if line.startswith("restart: killed")]
    check("the first instance's processes ended by themselves", not killed, killed)
    check("the restarted instance has the program's own name",
          comm(host.pid) == os.path.basename(options.host)[:15], comm(host.pid))
    check("the restarted instance has the program's arguments",
          cmdline(host.pid) == [options.host, *ARGS], cmdline(host.pid))
    check("restart_app was never answered",
          not any(r["scenario"] == "restart-answered" for r in restart_reports(report_path)),
          restart_reports(report_path))
    check("the restarted instance shows one main window", len(main_windows()) == 1,
          main_windows())
    check("the restarted instance runs the agent with a child",
          second["checks"]["agent"].get("ok") is True and second["checks"]["child"], second)

    started = time.monotonic()
    again = desktop.start_host(options.host, logged=False)
    try:
        code = again.wait(timeout=30)
    except subprocess.TimeoutExpired:
        code = None
    check("a later start hands over to the restarted instance and exits 0",
          code == 0 and host.poll() is None, f"exit {code} after {time.monotonic() - started:.1f} s")

    end_with_signal(host, signal.SIGTERM, report_path, 2)
    # Fresh hosts for the other signals; a high instance number keeps their page from restarting.
    for number, signum in ((11, signal.SIGINT), (21, signal.SIGHUP)):
        other = desktop.start_host(options.host, *ARGS,
                                   env=dict(desktop.env, CORVANE_E2E_INSTANCE=str(number - 1)))
        end_with_signal(other, signum, report_path, number)


if __name__ == "__main__":
    sys.exit(main())
