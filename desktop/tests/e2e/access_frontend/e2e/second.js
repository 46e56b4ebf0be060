import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The same granted commands from a web view that is not "main" (a second window of the app's own,
// a child web view of the main window), were the page served there. It is not: the application's
// schemes serve "main" alone, and the harness fails if this report ever arrives.
async function run() {
  report("second-ran", []);  // at once: that the page ran at all is the fault
  const checks = [];
  for (const cmd of ["window.is_focused", "window.inner_position", "agent_start",
                     "resources.close"]) {
    const answer = await settle(() => invoke(cmd, { from: "second", id: 1 }));
    checks.push({ cmd, answer });
  }
  report("second", checks);
}

run();
