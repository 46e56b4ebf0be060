// Checks for an update, downloads it while counting the progress events, installs it, reports
// all of that and then restarts the application, which should start the new executable.
import { invoke, listen } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

const progress = [];
await listen("updater:progress", ({ payload }) => progress.push(payload));
const checks = {};
checks.check = await settle(() => invoke("updater.check"), 30000);
if (checks.check.ok && checks.check.value) {
  const rid = checks.check.value.rid;
  checks.download = await settle(() => invoke("updater.download", { rid }), 60000);
  checks.progress = progress;
  checks.install = await settle(() => invoke("updater.install", { rid }), 30000);
}
report("update", checks);
// The report's navigation has been taken once the next one could start.
setTimeout(() => invoke("restart_app"), 1500);
