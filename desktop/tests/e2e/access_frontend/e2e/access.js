import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The access check from the workbench page in the web view "main": what it admits reaches the
// dispatcher or the shell's own commands, everything else is refused with the shell's text.
const checks = [];
function check(name, ok, detail) {
  checks.push({ name, ok: !!ok, detail });
  const item = document.createElement("li");
  item.className = ok ? "pass" : "fail";
  item.textContent = `${ok ? "PASS" : "FAIL"} ${name}`;
  document.getElementById("checks").append(item);
}

const frameReport = new Promise((resolve) => {
  window.addEventListener("message", (event) => {
    if (event.data && event.data.kind === "frame-report") resolve(event.data.seen);
  });
});

// Granted, but this shell builds no body for them.
const unbuilt = ["image.size", "menu.create", "tray.create", "window.internal_toggle_maximize",
                 "webview.internal_toggle_devtools"];
// Not granted: a changed letter case, unknown names, the dialogs that are not the open dialog,
// and commands that change windows and web views.
const refused = ["Agent_start", "AGENT_START", "agent_start_", "no_such_command", "window.Title",
                 "dialog.message", "dialog.save", "window.set_size", "window.set_position",
                 "window.hide", "window.close", "window.minimize", "webview.set_size",
                 "webview.close", "application.exit", "application.hide"];
// Read-only queries whose answers the harness compares with the real window.
const queries = ["window.inner_position", "window.outer_position", "window.inner_size",
                 "window.outer_size", "window.title", "window.scale_factor",
                 "window.is_visible", "window.is_decorated", "window.is_resizable",
                 "window.is_maximized", "window.is_minimized", "window.is_fullscreen",
                 "window.list", "window.current_monitor", "window.available_monitors",
                 "webview.list", "webview.size", "webview.position", "application.name",
                 "application.version", "application.identifier"];

// The same queries about another window and web view, named by label.
const labelled = [["webview.position", "browser-e2e-child"], ["webview.size", "browser-e2e-child"],
                  ["window.inner_size", "e2e-second"], ["window.title", "e2e-second"]];

async function run() {
  const started = await settle(() => invoke("agent_start"));
  check("agent_start reaches the dispatcher", started.ok === true &&
        Number.isInteger(started.value), started);
  await settle(() => invoke("agent_stop"));

  const closeLogin = await settle(() => invoke("close_login"));
  check("close_login passes the access check and is not found",
        closeLogin.ok === false && closeLogin.error === "Command close_login not found",
        closeLogin);

  for (const cmd of refused) {
    const answer = await settle(() => invoke(cmd, { width: 10, height: 10 }));
    check(`${cmd} is refused by the access check`,
          answer.ok === false && answer.error === `Command ${cmd} not allowed by ACL`, answer);
  }
  for (const cmd of unbuilt) {
    const answer = await settle(() => invoke(cmd));
    check(`${cmd} is granted but not found`,
          answer.ok === false && answer.error === `Command ${cmd} not found`, answer);
  }

  const unknownResource = await settle(() => invoke("resources.close", { id: 987654 }));
  check("closing an unknown resource is a clear error", unknownResource.ok === false &&
        unknownResource.error === "resource 987654 not found", unknownResource);

  const answers = {};
  for (const cmd of queries) {
    const answer = await settle(() => invoke(cmd));
    check(`${cmd} answers`, answer.ok === true, answer);
    answers[cmd] = answer.value;
  }
  for (const [cmd, label] of labelled) {
    const answer = await settle(() => invoke(cmd, { label }));
    check(`${cmd} of ${label} answers`, answer.ok === true, answer);
    answers[`${cmd} ${label}`] = answer.value;
  }
  check("queries", true, answers);

  const seen = await Promise.race([
    frameReport, new Promise((resolve) => setTimeout(() => resolve(null), 30000))]);
  check("the sandboxed frame reported", seen !== null, seen);
  if (seen) {
    check("the sandboxed frame got no answer and sees no handler",
          seen.replies === 0 && seen.handler === false, seen);
    check("the sandboxed frame cannot reach the parent or top document",
          seen.parent === "blocked" && seen.top === "blocked", seen);
  }
  // Asked last: by now the harness has given the window the keyboard focus.
  const focused = await settle(() => invoke("window.is_focused"));
  check("window.is_focused answers", focused.ok === true, focused);
  check("focus", true, focused.value);
  const reported = report("main", checks);

  // Last, once the report has left: the web view "main" is sent to a page that is not the
  // application's own, which it refuses.
  const remote = new URLSearchParams(window.location.search).get("remote");
  if (remote) reported.then(() => { window.location.href = remote; });
}

run();
