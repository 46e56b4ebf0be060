#!/usr/bin/python3
"""End-to-end run of the native dialogs in real GTK.

The test build of the host shows dialog.html in "main" on an X server and a session bus of its
own, with no desktop portal in use, so GTK's own file chooser appears. The page asks for the
refused dialogs, then opens dialogs one after another; this script answers each with the
keyboard (a path pasted into the chooser, Escape), while the page checks that the event loop
still answers a command with the dialog open. The test build reports each chooser's state (focus,
folder read, focused entry's text), and every key waits for the state it needs. Paths are pasted,
not typed: the chooser's entry completes what it holds as it reads the folders it names, and on a
busy machine a completion that lands between typed keys garbles the path; xdotool also types a
character the keymap lacks (é) through a key it maps for a moment, which a busy host reads only
once the key is mapped back.
"""
import os
import subprocess
import sys
import urllib.parse

from e2e_support import (OwnDesktop, check, fresh_folder, host_environment, outcome, page_reports,
                         parse_options, read_report, report_file, wait_for, wait_main_window,
                         xdotool)


def main():
    options = parse_options(close_request=False)
    fresh_folder(options.out)
    files = os.path.join(options.out, "files")
    os.makedirs(os.path.join(files, "chosen folder"))
    with open(os.path.join(files, "notes é.txt"), "w", encoding="utf-8") as note:
        note.write("chosen\n")

    env = host_environment(options.out, XDG_CONFIG_HOME=os.path.join(options.out, "config"),
                           CORVANE_E2E_MAIN_PAGE="dialog.html",
                           CORVANE_E2E_MAIN_QUERY="?dir=" + urllib.parse.quote(files, safe=""),
                           CORVANE_E2E_WATCH_CHOOSERS="1",
                           # GTK's own chooser, never a portal that might answer from outside
                           # this run.
                           GTK_USE_PORTAL="0")
    # The run leaves the host running: it gets the chance to stop its agent before the kill.
    with OwnDesktop("dialog_e2e", env, options.out, stop_grace=10) as desktop:
        run_scenarios(desktop.start_host(options.host), report_file(options.out), files,
                      options.out)
    return outcome(options.out)


def main_reports(report_path):
    return {data.get("scenario"): data.get("checks")
            for label, data in page_reports(report_path) if label == "main"}


def wait_report(report_path, scenario, timeout=30):
    found = wait_for(lambda: scenario in main_reports(report_path), timeout)
    check(f"the page reported {scenario}", bool(found))
    return main_reports(report_path).get(scenario) if found else None


def dialog_window(title):
    found = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", f"^{title}$").split(),
                     20)
    check(f"the dialog \"{title}\" is shown", len(found or []) == 1, found)
    return found[0] if found else None


def to_clipboard(text):
    """Puts text on the clipboard of the run's X server, as copying it would."""
    # xclip stays to hand the text over until the X server ends; it holds none of our output.
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chooser_state(report_path, title):
    """The last state the test build reported for the chooser titled title, or {}."""
    states = [line for line in read_report(report_path)
              if line.get("kind") == "chooser" and line.get("title") == title]
    return states[-1] if states else {}


def answer_with_keys(report_path, window, title, folder, *steps):
    """Gives the dialog the keyboard; once it has it and has read folder, sends each step, an
    xdotool key command or ("paste", text), with the chooser state it must bring about (None: none
    to wait for, the dialog answers), each once the one before has brought its state about."""
    xdotool("windowfocus", "--sync", window)
    ready = wait_for(lambda: (lambda state: state.get("active") and state.get("loaded")
                              and state.get("folder") == folder)(
                                  chooser_state(report_path, title)), 30)
    check(f"the dialog \"{title}\" has the focus and has read its folder", ready,
          chooser_state(report_path, title))
    if not ready:
        return
    for command, arrived in steps:
        if command[0] == "paste":
            to_clipboard(command[1])
            command = ("key", "ctrl+v")
        xdotool(*command)
        if arrived is not None:
            reached = wait_for(lambda: arrived(chooser_state(report_path, title)), 30)
            check(f"{title}: {' '.join(command)} arrives", reached,
                  chooser_state(report_path, title))
            if not reached:
                return


def waited_with_loop_running(report_path, scenario, title):
    """The page's round trip while the dialog is open; answers the dialog's window."""
    waiting = wait_report(report_path, f"{scenario}-waiting")
    window = dialog_window(title)
    ping = (waiting or {}).get("ping") or {}
    check(f"{scenario}: the event loop answers a command while the dialog is open",
          ping.get("ok") is True and ping.get("value") == "0.5.0"
          and (waiting or {}).get("answeredBeforePing") is False, waiting)
    return window


def run_scenarios(host, report_path, files, out):
    if wait_main_window() is None:
        return

    refusals = wait_report(report_path, "refusals") or []
    answers = {item["name"]: item["answer"] for item in refusals}
    for command in ("dialog.message", "dialog.save"):
        answer = answers.get(f"{command} is refused by the access check", {})
        check(f"{command} is refused by the access check from the workbench page",
              answer.get("ok") is False
              and answer.get("error") == f"Command {command} not allowed by ACL", answer)
    answer = answers.get("filters that are not a list of extensions", {})
    check("filters that are not a list of extensions answer a clear error",
          answer.get("ok") is False and answer.get("error") ==
          "invalid args `filters` for command `dialog.open`: filter 1: expected `extensions`, "
          "a non-empty list of strings", answer)
    answer = answers.get("multiple that is not a boolean", {})
    check("a multiple that is not a boolean answers a clear error",
          answer.get("ok") is False and answer.get("error") ==
          "invalid args `multiple` for command `dialog.open`: expected a boolean", answer)
    check("no dialog appeared for the refused calls",
          not xdotool("search", "--name", "^E2E (refused|never shown)$"))

    chosen = os.path.join(files, "notes é.txt")
    window = waited_with_loop_running(report_path, "open", "E2E open a file")
    if window:
        subprocess.run(["import", "-window", "root", os.path.join(out, "open-dialog.png")],
                       capture_output=True)
        answer_with_keys(report_path, window, "E2E open a file", files,
                         (("key", "ctrl+l"), lambda state: state.get("entry") is not None),
                         (("paste", chosen), lambda state: state.get("entry") == chosen),
                         (("key", "Return"), None))
    opened = wait_report(report_path, "open") or {}
    check("a path pasted into the chooser answers that path",
          opened.get("ok") is True and opened.get("value") == chosen, opened)

    window = waited_with_loop_running(report_path, "cancel", "E2E cancel")
    if window:
        answer_with_keys(report_path, window, "E2E cancel", files, (("key", "Escape"), None))
    cancelled = wait_report(report_path, "cancel") or {}
    check("cancelling the dialog answers null",
          cancelled.get("ok") is True and cancelled.get("value") is None, cancelled)

    folder = os.path.join(files, "chosen folder")
    window = waited_with_loop_running(report_path, "folder", "E2E open a folder")
    if window:
        answer_with_keys(report_path, window, "E2E open a folder", files,
                         (("key", "ctrl+l"), lambda state: state.get("entry") is not None),
                         (("paste", folder + "/"),
                          lambda state: state.get("entry") == folder + "/"),
                         (("key", "Return"), None))
    chosen_folder = wait_report(report_path, "folder") or {}
    check("a folder dialog answers the folder",
          chosen_folder.get("ok") is True and chosen_folder.get("value") == folder,
          chosen_folder)

    wait_report(report_path, "done")
    left = xdotool("search", "--onlyvisible", "--name", "^E2E (open a file|cancel|open a folder)$")
    check("no dialog is left open", not left, left)
    check("the host is still running", host.poll() is None)


if __name__ == "__main__":
    sys.exit(main())
