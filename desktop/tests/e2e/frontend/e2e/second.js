import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// Another web view of the app calls commands; the harness decides what the answers must be
// (a refusal by the access check, or no answer at all where the shell gives the view no bridge).
async function run() {
  const checks = [];
  for (const [cmd, args] of [["close_login", { from: "second" }],
                             ["preview_reset", { from: "second" }],
                             ["event.listen", { event: "kernel:exit" }]]) {
    const answer = await settle(() => invoke(cmd, args));
    checks.push({ cmd, answer });
  }
  report("second", checks);
}

run();
