import { invoke } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The native-dialog plug-in from the workbench page. The harness answers each dialog with the
// keyboard once the page has reported that it is waiting; a dialog waits for it up to a minute.
const folder = new URLSearchParams(window.location.search).get("dir");
const forPerson = 60000;

async function refusals() {
  const checks = [];
  for (const cmd of ["dialog.message", "dialog.save"]) {
    const answer = await settle(() => invoke(cmd, { message: "Refused", title: "E2E refused" }));
    checks.push({ name: `${cmd} is refused by the access check`, answer });
  }
  const badFilters = await settle(() => invoke("dialog.open", {
    title: "E2E never shown", filters: [{ name: "Text", extensions: "txt" }] }));
  checks.push({ name: "filters that are not a list of extensions", answer: badFilters });
  const badKind = await settle(() => invoke("dialog.open", { title: "E2E never shown",
                                                             multiple: "several" }));
  checks.push({ name: "multiple that is not a boolean", answer: badKind });
  report("refusals", checks);
}

// Opens a dialog and, while it is open, makes a round trip through the event loop.
async function openWhilePinging(scenario, args) {
  let answered = false;
  const opened = settle(() => invoke("dialog.open", args), forPerson).then((answer) => {
    answered = true;
    return answer;
  });
  const ping = await settle(() => invoke("application.version"));
  report(`${scenario}-waiting`, { ping, answeredBeforePing: answered });
  report(scenario, await opened);
}

async function run() {
  await refusals();
  await openWhilePinging("open", {
    title: "E2E open a file", defaultPath: folder,
    filters: [{ name: "Text", extensions: ["txt"] }, { name: "All files", extensions: ["*"] }],
  });
  await openWhilePinging("cancel", { title: "E2E cancel", multiple: true, defaultPath: folder });
  await openWhilePinging("folder", { title: "E2E open a folder", directory: true,
                                     defaultPath: folder });
  report("done", {});
}

run();
