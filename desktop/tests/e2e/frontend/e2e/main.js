import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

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

async function run() {
  // Granted but without a handler: it reaches the dispatcher, which leaves it to the shell.
  const closeLogin = await settle(() => invoke("close_login", { extra: [1, 2] }));
  check("close_login reaches the dispatcher and is not found",
        closeLogin.ok === false && closeLogin.error === "Command close_login not found",
        closeLogin);

  // A command with a body: stopping an agent that does not run answers null.
  const stop = await settle(() => invoke("agent_stop"));
  check("agent_stop runs and answers null", stop.ok === true && stop.value === null, stop);

  // Not granted at all: the access check refuses it before the dispatcher.
  const unknown = await settle(() => invoke("agent_sendx", {}));
  check("an ungranted name is refused by the access check",
        unknown.ok === false && unknown.error === "Command agent_sendx not allowed by ACL",
        unknown);

  // The shell's own event commands answer the main page.
  const listener = await settle(() => invoke("event.listen", { event: "kernel:exit" }));
  check("the shell's event commands answer", listener.ok === true &&
        typeof listener.value === "number", listener);

  const seen = await Promise.race([
    frameReport, new Promise((resolve) => setTimeout(() => resolve(null), 30000))]);
  check("the sandboxed frame reported", seen !== null, seen);
  if (seen) {
    check("the sandboxed frame got no answer", seen.replies === 0, seen);
    check("the sandboxed frame sees no message handler", seen.handler === false, seen);
    check("the sandboxed frame cannot reach the parent document",
          seen.parent_document === "blocked" && seen.top_dispatch === "blocked", seen);
  }
  report("main", checks);
}

run();
