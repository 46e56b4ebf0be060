import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The same granted commands from a web view that is not "main": a second window of the app's
// own (it has the bridge, the access check refuses it) and a child web view of the main window.
async function run() {
  const checks = [];
  for (const cmd of ["window.is_focused", "window.inner_position", "agent_start",
                     "resources.close"]) {
    const answer = await settle(() => invoke(cmd, { from: "second", id: 1 }));
    checks.push({ cmd, answer });
  }
  report("second", checks);
}

run();
