#!/usr/bin/python3
"""End-to-end run of a self-update under X.

A copy of the test host runs from a folder of its own, its updater pointed at a loopback HTTPS
server (certificate and signing key made here, trusted only by this run). update.html drives the
workbench's update corner: check, then install release 0.6.0 (download with the progress bar,
install), whose artifact is a small script; then it restarts the application. Checked: the corner
offered the update, its progress bar reached the artifact's size, the install was reported; the
installed file is the artifact; the restart ran the new executable; the server got one request
for the description and one for the artifact.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # importing the shared helpers leaves nothing in the source tree
import e2e_support  # noqa: E402
from e2e_support import check, read_report, session_processes, wait_for  # noqa: E402

NEW_BUILD = """#!/bin/sh
# The "new version": it records that it was started, by the restart, and ends.
printf '{"kind":"updated","pid":%s}\\n' "$$" >> "$CORVANE_E2E_REPORT"
"""


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    shutil.rmtree(options.out, ignore_errors=True)
    os.makedirs(options.out)
    out = options.out
    for folder in ("home", "config", "site", "install"):
        os.makedirs(os.path.join(out, folder))
    runtime = os.path.join(out, "runtime")
    os.makedirs(runtime, mode=0o700)

    # The installed host: a copy, so that the update replaces the copy.
    installed = os.path.join(out, "install", "tarvik-host")
    shutil.copy2(options.host, installed)

    site = os.path.join(out, "site")
    artifact = os.path.join(site, "tarvik-0.6.0")
    with open(artifact, "w", encoding="utf-8") as f:
        f.write(NEW_BUILD)
    public_key = os.path.join(out, "release.pub")
    secret_key = os.path.join(out, "release.key")
    run("minisign", "-G", "-W", "-f", "-p", public_key, "-s", secret_key)
    # Signed as what it is: release 0.6.0 for this target, as the description offers it.
    run("minisign", "-S", "-s", secret_key, "-m", artifact, "-x", artifact + ".minisig",
        "-t", "tarvik-release version=0.6.0 target=linux-x86_64")
    certificate = os.path.join(out, "server.crt")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
        "-keyout", os.path.join(out, "server.key"), "-out", certificate)
    requests_log = os.path.join(out, "requests")
    server = subprocess.Popen(
        [sys.executable, options.server, site, certificate, os.path.join(out, "server.key"),
         requests_log], stdout=subprocess.PIPE, text=True, start_new_session=True)
    port = int(server.stdout.readline())
    with open(artifact + ".minisig", encoding="utf-8") as f:
        signature = f.read()
    with open(os.path.join(site, "latest.json"), "w", encoding="utf-8") as f:
        json.dump({"version": "0.6.0", "notes": "e2e", "date": "2026-12-13",
                   "platforms": {"linux-x86_64": {
                       "url": f"https://127.0.0.1:{port}/files/tarvik-0.6.0",
                       "signature": signature}}}, f)
    with open(public_key, "rb") as f:
        encoded_key = base64.b64encode(f.read()).decode()

    report_path = os.path.join(out, "report.jsonl")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=os.path.join(out, "home"),
               XDG_CONFIG_HOME=os.path.join(out, "config"),
               XDG_DATA_HOME=os.path.join(out, "data"),
               XDG_CACHE_HOME=os.path.join(out, "cache"),
               CORVANE_E2E_REPORT=report_path, CORVANE_E2E_MAIN_PAGE="update.html",
               CORVANE_E2E_UPDATE_ENDPOINT=f"https://127.0.0.1:{port}/files/latest.json",
               CORVANE_E2E_UPDATE_PUBKEY=encoded_key, CORVANE_E2E_UPDATE_CA=certificate)
    read_end, write_end = os.pipe()
    # -noreset: a reset as the last client leaves would drop the restarted host's connection.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        display = display_number.readline().strip()
    if not display:
        print("update_e2e: Xvfb did not start", file=sys.stderr)
        return 1
    env["DISPLAY"] = ":" + display
    env.pop("XAUTHORITY", None)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    log = open(os.path.join(out, "host.log"), "w")
    host = subprocess.Popen([installed], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        updated = wait_for(lambda: [line for line in read_report(report_path)
                                    if line.get("kind") == "updated"], 90)
        check("the restart starts the installed update", bool(updated))
        check("the update ran in the host's own process",
              bool(updated) and updated[0]["pid"] == host.pid, updated)
        check("the host's process ends with the new executable",
              wait_for(lambda: host.poll() is not None, 30) and host.returncode == 0,
              host.returncode)
        reports = [line["data"] for line in read_report(report_path)
                   if line.get("kind") == "report" and line["data"].get("scenario") == "update"]
        data = reports[0]["checks"] if reports else {}
        check("the update corner offers 0.6.0",
              data.get("offered") and data.get("installLabel") == "Install 0.6.0", data)
        size = len(NEW_BUILD)
        shown = [p for p in data.get("progress", []) if not p["hidden"]]
        check("the progress bar follows the download's events",
              any(p["value"] == size and p["max"] == size for p in shown), data.get("progress"))
        statuses = [s.get("text") for s in data.get("statuses", [])]
        check("the page reports the install",
              statuses[-1:] == ["Installed 0.6.0; restart to use it"], data.get("statuses"))
        with open(installed, encoding="utf-8", errors="replace") as f:
            check("the installed file is the new build", f.read() == NEW_BUILD)
        check("nothing else is left beside it", os.listdir(os.path.dirname(installed)) ==
              ["tarvik-host"], os.listdir(os.path.dirname(installed)))
        with open(requests_log, encoding="utf-8") as f:
            requests = f.read().split()
        check("one request for the description and one for the artifact",
              requests == ["/files/latest.json", "/files/tarvik-0.6.0"], requests)
    finally:
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        for pid in session_processes(host.pid):
            os.kill(pid, signal.SIGKILL)
        server.terminate()
        server.wait()
        bus.terminate()
        bus.wait()
        for pid in session_processes(bus.pid):
            os.kill(pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
        log.close()
    return e2e_support.outcome(out)


if __name__ == "__main__":
    sys.exit(main())
