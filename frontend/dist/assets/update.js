// The update corner of the status bar: asks the host for a newer release, downloads it with a
// progress bar fed by the host's progress events, installs it and offers the restart.
import { invoke, listen } from "./bench.js";
import { closeResource } from "./window-state.js";

const $ = (id) => document.getElementById(id);

let found = null; // {rid, version, ...} of the update on offer
let busy = false;

function showProgress(received, total) {
  const bar = $("update-progress");
  bar.hidden = false;
  if (total) {
    bar.max = total;
    bar.value = received;
  } else {
    bar.removeAttribute("value"); // no length announced: an indeterminate bar
  }
}

async function forget() {
  if (found) {
    const rid = found.rid;
    found = null;
    await closeResource(rid);
  }
  $("update-install").hidden = true;
}

async function check(report) {
  if (busy) return;
  busy = true;
  try {
    await forget();
    const update = await invoke("updater.check");
    if (!update) {
      report.status("This is the newest version", "ok");
      return;
    }
    found = update;
    $("update-install").textContent = `Install ${update.version}`;
    $("update-install").hidden = false;
    report.status(`Version ${update.version} is available`, "ok");
  } catch (error) {
    report.error("Checking for updates", error);
  } finally {
    busy = false;
  }
}

async function install(report) {
  if (busy || !found) return;
  busy = true;
  $("update-install").disabled = true;
  try {
    report.status(`Downloading ${found.version}…`);
    showProgress(0, 0);
    await invoke("updater.download", { rid: found.rid });
    await invoke("updater.install", { rid: found.rid });
    report.status(`Installed ${found.version}; restart to use it`, "ok");
    await forget();
  } catch (error) {
    report.error("Updating", error);
  } finally {
    $("update-progress").hidden = true;
    $("update-install").disabled = false;
    busy = false;
  }
}

// `report` is {status(text, kind), error(action, error)} of the page's status line.
export async function wireUpdates(report) {
  $("update-check").addEventListener("click", () => check(report));
  $("update-install").addEventListener("click", () => install(report));
  await listen("updater:progress", ({ payload: progress }) => {
    if (found && progress.rid === found.rid) showProgress(progress.received, progress.total);
  });
}
