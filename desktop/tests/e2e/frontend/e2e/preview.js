import { invoke, listen } from "/e2e/bench.js";

// Browser and document previews through the real host, step by step with the harness: the
// harness serves the previewed pages on 127.0.0.1, takes screenshots and clicks, and moves the
// scenario on through the phase its server answers. Results go to that server.
const query = new URLSearchParams(location.search);
const port = query.get("port");
const server = `http://127.0.0.1:${port}`;
// A plain server of the harness on 127.0.0.1 that must never be asked for anything, as a
// development server of the user's project would be.
const loopbackPort = query.get("loopback");
// Where the harness expects the previews; it checks the screen at these places.
export const LINKS_BOUNDS = { x: 40, y: 200, width: 400, height: 320 };
export const GREEN_BOUNDS = { x: 600, y: 300, width: 240, height: 180 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const states = [];

function status(text) {
  document.getElementById("status").textContent = text;
}

async function post(name, data) {
  await fetch(`${server}/report/${name}`, { method: "POST", body: JSON.stringify(data) });
}

async function phase(name) {
  status(`waiting for ${name}`);
  for (;;) {
    try {
      if ((await (await fetch(`${server}/phase`)).text()) === name) return;
    } catch {
      // The harness server answers again in a moment.
    }
    await sleep(100);
  }
}

async function settle(call) {
  try {
    return { ok: true, value: await call() };
  } catch (error) {
    return { ok: false, error };
  }
}

async function loaded(id, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (states.some((s) => s.payload.id === id && s.payload.loading === false)) return true;
    await sleep(50);
  }
  return false;
}

function uuid() {
  return crypto.randomUUID();
}

const DOCUMENT = `<!doctype html><html><head><title>document</title></head><body>
<p id="text">caf\u00e9 \u2713</p>
<script>
(async () => {
  const seen = { ran: true, replies: 0 };
  document.addEventListener("securitypolicyviolation", (event) => {
    seen.policy = event.originalPolicy;
    seen.violated = event.violatedDirective;
  });
  document.addEventListener("bench-reply", () => { seen.replies += 1; });
  const call = JSON.stringify({ id: 1, cmd: "close_login", args: { from: "document" } });
  document.dispatchEvent(new CustomEvent("bench-invoke", { detail: call }));
  seen.handler = !!(window.webkit && window.webkit.messageHandlers);
  try { parent.document.dispatchEvent(new CustomEvent("bench-invoke", { detail: call }));
        seen.parent = "reachable"; } catch (error) { seen.parent = "blocked"; }
  try { seen.parentTitle = top.document.title; } catch (error) { seen.parentTitle = "blocked"; }
  seen.origin = self.origin;
  seen.contentType = document.contentType;
  seen.text = document.getElementById("text").textContent;
  seen.evaluated = eval("20 + 22");
  const violated = new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", resolve);
    setTimeout(resolve, 30000);
  });
  new Image().src = "bench://localhost/e2e/bench.js";
  // The policy's report comes when it comes; replies, which must not come, get a while to.
  await Promise.all([violated, new Promise((resolve) => setTimeout(resolve, 1500))]);
  parent.postMessage({ kind: "document-report", seen }, "*");
})();
</script></body></html>`;

// A document that speaks to whoever frames it, at once.
const SPEAKING = `<!doctype html><script>parent.postMessage("stored document speaks", "*")</script>`;

// A document that nests the application host's http form on the loopback server's port, naming
// the stored document `framed` for the page there to frame and relay. It tells the workbench once
// it runs, keeps what its frame posts to it and hands that over when the workbench asks.
const nesting = (framed) => `<!doctype html><body><script>
const heard = [];
addEventListener("message", (event) => {
  if (event.source !== parent) {
    heard.push(typeof event.data === "string" ? event.data : JSON.stringify(event.data));
  } else if (event.data === "what did you hear") {
    parent.postMessage({ kind: "nesting-heard", heard }, "*");
  }
});
const frame = document.createElement("iframe");
frame.src = "http://bench.localhost:${loopbackPort}/nested.html?doc=${framed}";
document.body.appendChild(frame);
parent.postMessage("nesting document runs", "*");
</script></body>`;

// How long the nested frame gets to make itself heard once the nesting document has run.
const NESTED_WINDOW_MS = 3000;

// The first message to this page that `wanted` accepts, or null after `ms`.
function nextMessage(wanted, ms) {
  return new Promise((resolve) => {
    const heard = (event) => {
      if (!wanted(event.data)) return;
      removeEventListener("message", heard);
      resolve(event.data);
    };
    addEventListener("message", heard);
    setTimeout(() => resolve(null), ms);
  });
}

// The workbench's frame shows a stored document that nests the application host's http form:
// the document runs, and nothing comes from there.
async function nestingScenario(framed) {
  const frame = document.getElementById("document");
  const stored = await settle(() => invoke("preview_document", { html: nesting(framed) }));
  const running = nextMessage((data) => data === "nesting document runs", 30000);
  if (stored.ok) frame.src = `tarvik-preview://localhost/${stored.value}`;
  const ran = await running;
  if (ran === null) return { stored, ran };
  await sleep(NESTED_WINDOW_MS);
  const answer = nextMessage((data) => data && data.kind === "nesting-heard", 30000);
  frame.contentWindow.postMessage("what did you hear", "*");
  return { stored, ran, heard: await answer };
}

async function documentScenario(preview) {
  const report = new Promise((resolve) => {
    window.addEventListener("message", (event) => {
      if (event.data && event.data.kind === "document-report") resolve(event.data.seen);
    });
    setTimeout(() => resolve(null), 40000);
  });
  const stored = await settle(() => invoke("preview_document", { html: DOCUMENT }));
  if (stored.ok) {
    document.getElementById("document").src = `tarvik-preview://localhost/${stored.value}`;
  }
  const seen = await report;
  const closed = stored.ok
    ? await settle(() => invoke("preview_document_close", { id: stored.value }))
    : null;
  const next = await settle(() => invoke("preview_document", { html: "" }));

  // The workbench's own frame hears the speaking document; then an outside page in the browser
  // preview frames it by its address, and reports to the harness what reached it.
  const speaking = await settle(() => invoke("preview_document", { html: SPEAKING }));
  const heard = new Promise((resolve) => {
    window.addEventListener("message", (event) => {
      if (event.data === "stored document speaks") resolve(event.data);
    });
    setTimeout(() => resolve(null), 30000);
  });
  if (speaking.ok) {
    document.getElementById("document").src = `tarvik-preview://localhost/${speaking.value}`;
  }
  const spoke = await heard;
  const nested = speaking.ok ? await nestingScenario(speaking.value) : null;
  const outside = speaking.ok ? await settle(() => invoke("preview_navigate", {
    id: preview, url: `${server}/outside.html?doc=${speaking.value}` })) : null;
  await post("document", { stored, seen, closed, next, speaking, spoke, nested, outside });
}

async function run() {
  await listen("preview:state", (event) => states.push(event));
  const reset = await settle(() => invoke("preview_reset"));
  const links = `browser-${uuid()}`;
  const green = `browser-${uuid()}`;
  const openLinks = await settle(() => invoke("preview_open", { id: links, url: `${server}/links.html` }));
  const linksLoaded = await loaded(links);
  const openGreen = await settle(() =>
    invoke("preview_open", { id: green, url: `HTTP://127.0.0.1:${port}/green.html` }));
  const greenLoaded = await loaded(green);
  // The main page's own profile: the previews' cookie must not come with this request.
  await fetch(`${server}/hit/main-page`, { credentials: "include" }).catch(() => {});
  await post("opened", {
    reset, links, green, openLinks, linksLoaded, openGreen, greenLoaded,
    states: states.map((s) => ({ keys: Object.keys(s.payload), payload: s.payload })),
  });

  await phase("place");
  const placed = [
    await settle(() => invoke("preview_bounds", { id: links, ...LINKS_BOUNDS, visible: true })),
    await settle(() => invoke("preview_bounds", { id: green, ...GREEN_BOUNDS, visible: true })),
  ];
  // The harness looks at the screen until the previews show there.
  await post("placed", { placed });

  await phase("hide");
  const hidden = await settle(() =>
    invoke("preview_bounds", { id: green, ...GREEN_BOUNDS, visible: false }));
  // The harness clicked the allowed link before this phase: its states are on their way.
  const deadline = Date.now() + 30000;
  while (!states.some((s) => s.payload.url.endsWith("/hit/allowed")) && Date.now() < deadline) {
    await sleep(50);
  }
  await post("hidden", {
    hidden, states: states.map((s) => s.payload),
  });

  await phase("documents");
  await documentScenario(links);

  await phase("close");
  const closed = [
    await settle(() => invoke("preview_close", { id: links })),
    await settle(() => invoke("preview_close", { id: green })),
    await settle(() => invoke("preview_close", { id: green })),
  ];
  await post("closed", { closed });
  status("done");
}

run().catch((error) => post("failed", { error: String(error) }));
