// Drives the workbench's update corner: check, install (download with the progress bar, then
// install), samples the progress bar as the host's events move it, reports all of that and then
// restarts the application, which should start the new executable.
import { invoke } from "/e2e/bench.js";
import { report } from "/e2e/report.js";
import { wireUpdates } from "/e2e/workbench-update.js";

const $ = (id) => document.getElementById(id);
const statuses = [];
const progress = [];

function until(predicate, ms) {
  return new Promise((resolve) => {
    const started = Date.now();
    const poll = () => {
      if (predicate() || Date.now() - started > ms) resolve(predicate());
      else setTimeout(poll, 50);
    };
    poll();
  });
}

await wireUpdates({
  status: (text, kind) => statuses.push({ text, kind }),
  error: (action, error) => statuses.push({ action, error: String(error) }),
});
const bar = $("update-progress");
new MutationObserver(() => {
  progress.push({ hidden: bar.hidden, value: bar.value, max: bar.max });
}).observe(bar, { attributes: true });

$("update-check").click();
const offered = await until(() => !$("update-install").hidden, 30000);
const installLabel = $("update-install").textContent;
if (offered) {
  $("update-install").click();
  await until(() => statuses.some((s) => s.text?.startsWith("Installed") || s.error), 60000);
}
// The restart reaches the host once the report has left.
report("update", { offered, installLabel, statuses, progress }).then(() => invoke("restart_app"));
