import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// Another web view of the app (a second window, a child web view) asks for this page. The
// application's schemes serve "main" alone, so it never runs there: the harness fails if this
// report ever arrives. Were it served, it would call commands from there.
async function run() {
  report("second-ran", []);  // at once: that the page ran at all is the fault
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
