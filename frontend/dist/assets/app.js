// The sample workbench: agent console, browser and document previews, cloud sign-in and the
// maker's account links, all through the host's commands and events.
import { invoke, listen } from "./bench.js";
import "./open-dialog.js";
import { createPreviews } from "./previews.js";
import { wireUpdates } from "./update.js";
import { followWindow } from "./window-state.js";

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

// ---- cloud sign-in and account links (cloud.js) -------------------------------------------------

import { cloudControls } from "./cloud.js";

const { openCloud, cancelCloud, openLogin, openAccountLink } = cloudControls({
  run, setStatus, setBadge, uuid, loginUrl: LOGIN_URL, timeoutMs: CLOUD_TIMEOUT_MS,
});

const previews = createPreviews({ $, run, setBadge, setStatus, uuid, errorText });

// ---- start-up ----------------------------------------------------------------------------------

function wire() {
  $("agent-start").addEventListener("click", startAgent);
  $("agent-stop").addEventListener("click", stopAgent);
  $("frame-form").addEventListener("submit", sendFrame);
  $("log-clear").addEventListener("click", () => $("agent-log").replaceChildren());

  previews.wire(SAMPLE_DOCUMENT);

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
  // Each step stands alone: a host without previews still gets a working agent console.
  const steps = [
    ...previews.startSteps,
    ["Listening for agent messages", () => listen("kernel:message", onKernelMessage)],
    ["Listening for agent exits", () => listen("kernel:exit", onKernelExit)],
    ["Following the window", () => followWindow(previews.placeAgain)],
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
