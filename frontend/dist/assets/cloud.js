// Cloud sign-in through the host's sign-in window, and the maker's pages in the default browser.
import { invoke, listen } from "./bench.js";

const $ = (id) => document.getElementById(id);

// What a result means: success only for a GitHub token that says so; otherwise its error text.
function describeCloudData(data) {
  if (data && data.type === "tarvik-cloud-token" && data.provider === "github" &&
      data.success === true) {
    const repo = data.repo || data.repository || "(no repository)";
    const branch = data.branch || "main";
    const token = typeof data.accessToken === "string" && data.accessToken !== "";
    return { ok: true, text: `Connected to ${repo} on branch ${branch}${token ? "" : " (no token)"}` };
  }
  const error = data && typeof data.error === "string" && data.error ? data.error : "Authorization failed";
  return { ok: false, text: error };
}

// Shows the result without the access token, which must not end up on screen.
function redacted(data) {
  if (!data || typeof data !== "object") return data;
  const copy = { ...data };
  if ("accessToken" in copy) copy.accessToken = "\u2022\u2022\u2022\u2022";
  return copy;
}

// The page's helpers and settings come in from app.js: run(action, cmd, args), setStatus,
// setBadge, uuid, the sign-in page's address and the time a sign-in may take.
export function cloudControls({ run, setStatus, setBadge, uuid, loginUrl, timeoutMs }) {
  let active = null;  // the attempt in progress: { id }

  function showIdle() {
    setBadge("cloud-badge", "not connected");
    $("cloud-result").textContent = "No result yet.";
  }

  async function openCloud() {
    if (active) {
      setStatus("A sign-in is already in progress");
      return;
    }
    const attempt = { id: uuid() };
    active = attempt;
    let settled = false;
    let stopListening = null;
    let timer = 0;
    // Settles once, on the first result for this identity or the time limit; then stops
    // listening and closes the window (whose own closing result nobody hears any more).
    const settle = async (data) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      active = null;
      const outcome = describeCloudData(data);
      setBadge("cloud-badge", outcome.ok ? "connected" : "not connected", outcome.ok ? "good" : "bad");
      $("cloud-result").textContent = JSON.stringify(redacted(data), null, 2);
      setStatus(outcome.text, outcome.ok ? "ok" : "error");
      if (stopListening) await stopListening().catch(() => {});
      invoke("cloud_close", { id: attempt.id }).catch(() => {});
    };

    setBadge("cloud-badge", "waiting", "warn");
    $("cloud-result").textContent = "Waiting for the sign-in window\u2026";
    // The listener comes first, so that no result can arrive before anyone hears it.
    try {
      stopListening = await listen("cloud:result", ({ payload }) => {
        if (payload && payload.id === attempt.id) settle(payload.data);
      });
    } catch (error) {
      active = null;
      showIdle();
      setStatus(`Listening for the sign-in result failed: ${error}`, "error");
      return;
    }
    timer = setTimeout(() => settle({ success: false, error: "Sign-in timed out" }), timeoutMs);
    if (!(await run("Opening the sign-in window", "cloud_open", { id: attempt.id }))) {
      settled = true;
      clearTimeout(timer);
      active = null;
      await stopListening().catch(() => {});
      showIdle();
    }
  }

  // Closing the window ends the attempt through its closing result.
  async function cancelCloud() {
    if (active) await run("Closing the sign-in window", "cloud_close", { id: active.id });
  }

  async function openLogin() {
    if (await run("Opening the sign-in page", "open_login", { url: loginUrl, attemptId: uuid() })) {
      setStatus("The sign-in page opened in your browser", "ok");
    }
  }

  async function openAccountLink(url) {
    if (await run("Opening the link", "open_account", { url })) {
      setStatus(`Opened ${url} in your browser`, "ok");
    }
  }

  return { openCloud, cancelCloud, openLogin, openAccountLink };
}
