import { invoke, listen } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The sign-in window through the real page and host. The pages it shows are stand-ins served by
// the harness (cloud_e2e.py): two callbacks the host refuses, then a token result.
const checks = [];
function check(name, ok, detail) {
  checks.push({ name, ok: !!ok, detail });
  const item = document.createElement("li");
  item.textContent = `${ok ? "PASS" : "FAIL"} ${name}`;
  document.getElementById("checks").append(item);
}

function authorizationId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const results = [];
const waiters = [];
function until(predicate, ms = 20000) {
  return new Promise((resolve) => {
    const deadline = Date.now() + ms;
    const test = () => {
      const found = predicate();
      if (found || Date.now() > deadline) return resolve(found || null);
      waiters.push(test);
      setTimeout(test, 50);
    };
    test();
  });
}
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const resultsFor = (id) => results.filter((payload) => payload.id === id);
const closing = (id) => JSON.stringify({
  data: { error: "Authorization window closed", provider: "github", success: false,
          type: "tarvik-cloud-token" },
  id,
});

async function run() {
  await listen("cloud:result", (event) => {
    results.push(event.payload);
    for (const waiter of waiters.splice(0)) waiter();
  });

  // Eight opens at once: exactly one window.
  const ids = Array.from({ length: 8 }, authorizationId);
  const opens = await Promise.all(
    ids.map((id) => settle(() => invoke("cloud_open", { id }), 30000)));
  const won = opens.filter((answer) => answer.ok && answer.value === null).length;
  const refused = opens.filter((answer) => answer.ok === false &&
                               answer.error === "Another cloud authorization is active").length;
  check("overlapping opens leave one window", won === 1 && refused === 7, opens);
  const id = ids[Math.max(0, opens.findIndex((answer) => answer.ok))];
  const losers = ids.filter((other) => other !== id);
  const again = await settle(() => invoke("cloud_open", { id }));
  check("opening the same identity again is refused",
        again.error === "Another cloud authorization is active", again);

  const posted = await until(() => resultsFor(id).find((payload) => payload.data.success));
  check("the posted result arrives as cloud:result", posted !== null, results);
  check("its keys arrive sorted and its content unchanged", JSON.stringify(posted) ===
        JSON.stringify({
          data: { accessToken: "tok", alpha: { x: 2, y: 1 }, branch: "main", provider: "github",
                  repository: "me/notes", success: true, type: "tarvik-cloud-token", zeta: 1 },
          id,
        }), posted);
  await pause(2500);  // the stand-in page checks in after this
  check("refused callbacks (a misspelt type, one from GitHub's page) sent nothing",
        resultsFor(id).length === 1, results);
  check("nothing arrives for the refused identities",
        losers.every((other) => resultsFor(other).length === 0), results);

  const closed = await settle(() => invoke("cloud_close", { id }));
  check("cloud_close answers null", closed.ok && closed.value === null, closed);
  const closedResult = await until(() => resultsFor(id).find((payload) => !payload.data.success));
  check("the window's end arrives as the closing result",
        JSON.stringify(closedResult) === closing(id), closedResult);
  await pause(500);
  const closeAgain = await settle(() => invoke("cloud_close", { id }));
  check("closing a closed authorization answers null", closeAgain.ok && closeAgain.value === null,
        closeAgain);
  await pause(500);
  check("exactly one closing result", resultsFor(id).length === 2, resultsFor(id));

  // Links to the maker's pages go to the default browser, normalised.
  const login = await settle(() => invoke("open_login", {
    url: "https://ACCOUNTS.corvane.dev:443/device?code=AB-12#x", attemptId: id }));
  check("open_login answers null", login.ok && login.value === null, login);
  const account = await settle(() => invoke("open_account", {
    url: "https://post.corvane.dev/compose#text=hi" }));
  check("open_account answers null", account.ok && account.value === null, account);
  const untrusted = await settle(() => invoke("open_account", { url: "https://evil.example/" }));
  check("an untrusted account address is refused",
        untrusted.error === "Untrusted account URL", untrusted);

  // A stored document that posts to whoever frames it; the next sign-in page tries to frame it.
  const speaking = await settle(() => invoke("preview_document", {
    html: `<!doctype html><script>parent.postMessage("stored document speaks", "*")</script>` }));
  check("the document the sign-in page names is stored",
        speaking.ok && speaking.value === "document-0", speaking);

  // A new authorization once the last one has ended; the harness closes its window by hand.
  const third = authorizationId();
  const reopened = await settle(() => invoke("cloud_open", { id: third }));
  check("an authorization may start again after the window is gone", reopened.ok, reopened);
  report("cloud", checks);

  const byHand = await until(() => resultsFor(third)[0], 60000);
  report("cloud-closed", [{ name: "closing the window by hand sends the closing result",
                            ok: JSON.stringify(byHand) === closing(third), detail: byHand }]);

  // One more sign-in, left open: closing the main window must end it with the application.
  const leftOpen = await settle(() => invoke("cloud_open", { id: authorizationId() }));
  report("cloud-left-open", [{ name: "a sign-in window is open as the main window closes",
                               ok: leftOpen.ok, detail: leftOpen }]);
}

run();
