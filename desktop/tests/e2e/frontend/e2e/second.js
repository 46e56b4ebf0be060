import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// A second web view of the app: whatever it calls, the access check refuses it.
async function run() {
  const checks = [];
  for (const [cmd, args] of [["close_login", { from: "second" }],
                             ["preview_reset", { from: "second" }],
                             ["event.listen", { event: "kernel:exit" }]]) {
    const answer = await settle(() => invoke(cmd, args));
    checks.push({
      name: `${cmd} from a second web view is refused`,
      ok: answer.ok === false && answer.error === `Command ${cmd} not allowed by ACL`,
      detail: answer,
    });
  }
  report("second", checks);
}

run();
