// The sample workbench: agent console, browser and document previews, cloud sign-in and the
// maker's account links, all through the host's commands and events.
import { invoke, listen } from "./bench.js";
import { wireUpdates } from "./update.js";
import { followWindow } from "./window-state.js";

const PREVIEW_DOCUMENT_ORIGIN = "http://tarvik-preview.localhost";
const LOGIN_URL = "https://accounts.corvane.dev/device";
const ACCOUNT_LINKS = {
  "link-docs": "https://tarvik.corvane.dev/docs",
  "link-market": "https://market.corvane.dev/",
  "link-publish": "https://post.corvane.dev/compose",
  "link-account": "https://corvane.dev/account",
};
const CLOUD_TIMEOUT_MS = 300_000;
const LOG_LIMIT = 500;

const SAMPLE_DOCUMENT = `<!doctype html>
<html>
  <body style="font: 15px system-ui, sans-serif; padding: 16px; color: #1d2433">
    <h1 style="margin-top: 0">Hello from a document</h1>
    <p>Edit this HTML and press <b>Preview document</b>.</p>
    <p id="clock"></p>
    <script>
      setInterval(() => {
        document.getElementById("clock").textContent = new Date().toLocaleTimeString();
      }, 1000);
    </script>
  </body>
</html>
`;

const $ = (id) => document.getElementById(id);

// ---- status line -------------------------------------------------------------------------------

function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function setStatus(text, kind = "info") {
  $("status-line").textContent = text;
  $("status-dot").dataset.kind = kind;
}

function reportError(action, error) {
  setStatus(`${action} failed: ${errorText(error)}`, "error");
}

// Runs a command and reports its failure in the status line; answers undefined on failure.
async function run(action, cmd, args) {
  try {
    return { value: await invoke(cmd, args) };
  } catch (error) {
    reportError(action, error);
    return undefined;
  }
}

function setBadge(id, text, kind = "") {
  const badge = $(id);
  badge.textContent = text;
  badge.dataset.kind = kind;
}

function uuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// ---- agent console -----------------------------------------------------------------------------

const agent = { generation: null, running: false };

function renderAgent() {
  setBadge("agent-badge", agent.running ? "running" : "stopped", agent.running ? "good" : "");
  $("agent-generation").textContent = agent.generation === null ? "\u2013" : String(agent.generation);
  $("agent-stop").disabled = !agent.running;
}

function appendLog(kind, generation, text) {
  const log = $("agent-log");
  const item = document.createElement("li");
  item.className = `log-entry ${kind}`;
  const time = document.createElement("time");
  time.textContent = new Date().toLocaleTimeString();
  const tag = document.createElement("span");
  tag.className = "log-tag";
  tag.textContent = kind;
  const gen = document.createElement("span");
  gen.className = "log-gen";
  gen.textContent = generation === null ? "" : `gen ${generation}`;
  const body = document.createElement("span");
  body.className = "log-text";
  body.textContent = text;
  item.append(time, tag, gen, body);
  log.append(item);
  while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
}

async function startAgent() {
  const result = await run("Starting the agent", "agent_start");
  if (!result) return false;
  agent.generation = result.value;
  agent.running = true;
  renderAgent();
  appendLog("start", agent.generation, "Agent started");
  setStatus(`Agent running (generation ${agent.generation})`, "ok");
  return true;
}

async function stopAgent() {
  if (!(await run("Stopping the agent", "agent_stop"))) return;
  if (agent.running) appendLog("stop", agent.generation, "Agent stopped");
  agent.running = false;
  renderAgent();
  setStatus("Agent stopped");
}

async function sendFrame(event) {
  event.preventDefault();
  const frame = $("frame-input").value;
  if (!agent.running && !(await startAgent())) return;
  if (!(await run("Sending the frame", "agent_send", { frame }))) return;
  appendLog("sent", agent.generation, frame);
}

function onKernelMessage({ payload }) {
  if (payload.generation !== agent.generation) return;
  appendLog("message", payload.generation, String(payload.frame).replace(/\r?\n$/, ""));
}

function onKernelExit({ payload }) {
  if (payload.generation !== agent.generation) return;
  agent.running = false;
  renderAgent();
  appendLog("exit", payload.generation, payload.reason || "Agent exited");
  setStatus("The agent has exited; the next frame starts it again", "warn");
}

// ---- browser preview ---------------------------------------------------------------------------

const preview = { id: null, trackingFrame: 0 };

function renderPreview(state = preview.id ? "open" : "closed", kind = preview.id ? "good" : "") {
  setBadge("preview-badge", state, kind);
  for (const id of ["preview-navigate", "preview-reload", "preview-close"]) $(id).disabled = !preview.id;
  $("preview-placeholder").hidden = Boolean(preview.id);
  if (!preview.id) $("preview-state").textContent = "\u00a0";
}

function previewBounds() {
  const rect = $("preview-area").getBoundingClientRect();
  const visible = rect.width > 0 && rect.height > 0;
  return {
    x: Math.round(rect.left),
    y: Math.round(rect.top),
    width: Math.round(rect.width),
    height: Math.round(rect.height),
    visible,
  };
}

async function sendBounds() {
  if (!preview.id) return;
  await run("Placing the preview", "preview_bounds", { id: preview.id, ...previewBounds() });
}

// Layout changes come in bursts; one update per animation frame is enough.
function trackBounds() {
  if (!preview.id || preview.trackingFrame) return;
  preview.trackingFrame = requestAnimationFrame(() => {
    preview.trackingFrame = 0;
    sendBounds();
  });
}

async function openPreview(event) {
  event.preventDefault();
  const url = $("preview-url").value.trim();
  if (preview.id) {
    await navigatePreview();
    return;
  }
  const id = `browser-${uuid()}`;
  setBadge("preview-badge", "opening", "warn");
  if (!(await run("Opening the preview", "preview_open", { id, url }))) {
    renderPreview();
    return;
  }
  preview.id = id;
  renderPreview();
  await sendBounds();
  setStatus(`Preview open: ${url}`, "ok");
}

async function navigatePreview() {
  if (!preview.id) return;
  const url = $("preview-url").value.trim();
  if (await run("Navigating the preview", "preview_navigate", { id: preview.id, url })) {
    setStatus(`Preview navigating to ${url}`);
  }
}

async function reloadPreview() {
  if (preview.id) await run("Reloading the preview", "preview_reload", { id: preview.id });
}

async function closePreview() {
  if (!preview.id) return;
  const id = preview.id;
  if (!(await run("Closing the preview", "preview_close", { id }))) return;
  preview.id = null;
  renderPreview();
  setStatus("Preview closed");
}

function onPreviewState({ payload }) {
  if (payload.id !== preview.id) return;
  renderPreview(payload.loading ? "loading" : "loaded", payload.loading ? "warn" : "good");
  $("preview-state").textContent = payload.url;
}

// ---- document preview --------------------------------------------------------------------------

const documents = { current: null };

function documentAddress(id) {
  return `${PREVIEW_DOCUMENT_ORIGIN}/${encodeURIComponent(id)}`;
}

async function closeDocument(id) {
  if (id) await run("Closing the document", "preview_document_close", { id });
}

async function previewDocument() {
  const result = await run("Storing the document", "preview_document", {
    html: $("document-html").value,
  });
  if (!result) return;
  const previous = documents.current;
  documents.current = result.value;
  $("document-frame").src = documentAddress(documents.current);
  $("document-frame").hidden = false;
  $("document-placeholder").hidden = true;
  setBadge("document-badge", documents.current, "good");
  setStatus(`Showing ${documents.current}`, "ok");
  await closeDocument(previous);
}

async function closeCurrentDocument() {
  const id = documents.current;
  if (!id) return;
  documents.current = null;
  $("document-frame").src = "about:blank";
  $("document-frame").hidden = true;
  $("document-placeholder").hidden = false;
  setBadge("document-badge", "none");
  await closeDocument(id);
}

// ---- cloud sign-in -----------------------------------------------------------------------------

const cloud = { id: null, timer: 0 };

function describeCloudData(data) {
  if (data && data.type === "tarvik-cloud-token" && data.provider === "github" && data.success === true) {
    const repo = data.repo || data.repository || "(no repository)";
    const branch = data.branch || "main";
    return { ok: true, text: `Connected to ${repo} on branch ${branch}` };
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

function settleCloud(data) {
  const id = cloud.id;
  clearTimeout(cloud.timer);
  cloud.id = null;
  cloud.timer = 0;
  const outcome = describeCloudData(data);
  setBadge("cloud-badge", outcome.ok ? "connected" : "not connected", outcome.ok ? "good" : "bad");
  $("cloud-result").textContent = JSON.stringify(redacted(data), null, 2);
  setStatus(outcome.text, outcome.ok ? "ok" : "error");
  invoke("cloud_close", { id }).catch(() => {});
}

async function openCloud() {
  if (cloud.id) {
    setStatus("A sign-in is already in progress");
    return;
  }
  cloud.id = uuid();
  setBadge("cloud-badge", "waiting", "warn");
  $("cloud-result").textContent = "Waiting for the sign-in window\u2026";
  const id = cloud.id;
  cloud.timer = setTimeout(() => {
    if (cloud.id === id) settleCloud({ success: false, error: "Sign-in timed out" });
  }, CLOUD_TIMEOUT_MS);
  if (!(await run("Opening the sign-in window", "cloud_open", { id }))) {
    clearTimeout(cloud.timer);
    cloud.id = null;
    setBadge("cloud-badge", "not connected");
    $("cloud-result").textContent = "No result yet.";
  }
}

async function cancelCloud() {
  if (cloud.id) await run("Closing the sign-in window", "cloud_close", { id: cloud.id });
}

function onCloudResult({ payload }) {
  if (!cloud.id || payload.id !== cloud.id) return;
  settleCloud(payload.data);
}

// ---- account links -----------------------------------------------------------------------------

async function openLogin() {
  if (await run("Opening the sign-in page", "open_login", { url: LOGIN_URL, attemptId: uuid() })) {
    setStatus("The sign-in page opened in your browser", "ok");
  }
}

async function openAccountLink(url) {
  if (await run("Opening the link", "open_account", { url })) {
    setStatus(`Opened ${url} in your browser`, "ok");
  }
}

// ---- start-up ----------------------------------------------------------------------------------

function wire() {
  $("agent-start").addEventListener("click", startAgent);
  $("agent-stop").addEventListener("click", stopAgent);
  $("frame-form").addEventListener("submit", sendFrame);
  $("log-clear").addEventListener("click", () => $("agent-log").replaceChildren());

  $("preview-form").addEventListener("submit", openPreview);
  $("preview-navigate").addEventListener("click", navigatePreview);
  $("preview-reload").addEventListener("click", reloadPreview);
  $("preview-close").addEventListener("click", closePreview);
  new ResizeObserver(trackBounds).observe($("preview-area"));
  window.addEventListener("resize", trackBounds);
  document.addEventListener("scroll", trackBounds, true);

  $("document-html").value = SAMPLE_DOCUMENT;
  $("document-preview").addEventListener("click", previewDocument);
  $("document-close").addEventListener("click", closeCurrentDocument);

  $("cloud-open").addEventListener("click", openCloud);
  $("cloud-close").addEventListener("click", cancelCloud);

  $("link-login").addEventListener("click", openLogin);
  for (const [id, url] of Object.entries(ACCOUNT_LINKS)) {
    $(id).addEventListener("click", () => openAccountLink(url));
  }
  $("restart-app").addEventListener("click", () => run("Restarting", "restart_app"));
}

async function start() {
  wire();
  renderAgent();
  renderPreview();
  // Each step stands alone: a host without previews still gets a working agent console.
  const steps = [
    ["Resetting previews", () => invoke("preview_reset")],
    ["Listening for agent messages", () => listen("kernel:message", onKernelMessage)],
    ["Listening for agent exits", () => listen("kernel:exit", onKernelExit)],
    ["Listening for preview states", () => listen("preview:state", onPreviewState)],
    ["Listening for sign-in results", () => listen("cloud:result", onCloudResult)],
    ["Following the window", () => followWindow(sendBounds)],
    ["Listening for update progress", () => wireUpdates({ status: setStatus, error: reportError })],
  ];
  let failed = false;
  for (const [action, step] of steps) {
    try {
      await step();
    } catch (error) {
      reportError(action, error);
      failed = true;
    }
  }
  if (!failed) setStatus("Ready", "ok");
}

start();
