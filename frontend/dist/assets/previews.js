// Browser previews and document previews of the sample workbench.
//
// A browser preview is a web view of the host's laid over the preview area: the page opens it
// hidden, then tells the host where the area is (in CSS pixels of this page) whenever that place
// changes, and asks for it hidden while the area is covered or not wholly in view.
//
// A document preview is HTML handed to the host, which stores it under an identifier and serves
// it under its preview scheme to a sandboxed frame. Every change stores a new document and frees
// the one shown before.
import { invoke, listen } from "./bench.js";

const BOUNDS_LIMIT = 100000;
const RERENDER_DELAY_MS = 400;

// ---- browser preview ---------------------------------------------------------------------------

function createBrowserPreview({ $, run, setBadge, setStatus, uuid }) {
  const preview = { id: null, frame: 0, sent: null };

  function render(state = preview.id ? "open" : "closed", kind = preview.id ? "good" : "") {
    setBadge("preview-badge", state, kind);
    for (const id of ["preview-navigate", "preview-reload", "preview-close"]) {
      $(id).disabled = !preview.id;
    }
    $("preview-placeholder").hidden = Boolean(preview.id);
    if (!preview.id) $("preview-state").textContent = "\u00a0";
  }

  // Whether the area is wholly inside the viewport and nothing else lies on top of it.
  function uncovered(area, rect) {
    if (rect.width <= 0 || rect.height <= 0) return false;
    if (rect.left < 0 || rect.top < 0) return false;
    if (rect.right > window.innerWidth || rect.bottom > window.innerHeight) return false;
    // Inside the rounded corners, which take no hits.
    const inset = Math.min(12, rect.width / 4, rect.height / 4);
    const points = [
      [rect.left + inset, rect.top + inset],
      [rect.right - inset, rect.top + inset],
      [rect.left + inset, rect.bottom - inset],
      [rect.right - inset, rect.bottom - inset],
      [(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2],
    ];
    return points.every(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return hit !== null && area.contains(hit);
    });
  }

  const clamp = (value) => Math.min(Math.max(value, 0), BOUNDS_LIMIT);

  function bounds() {
    const area = $("preview-area");
    const rect = area.getBoundingClientRect();
    // Hidden bounds must still be valid ones; the host keeps the last shown place anyway.
    return {
      x: clamp(rect.left),
      y: clamp(rect.top),
      width: clamp(rect.width),
      height: clamp(rect.height),
      visible: uncovered(area, rect),
    };
  }

  // `again`: send even an unchanged place (the window moved while it was away, and the view may
  // have been laid out by an older layout).
  async function sendBounds(again = false) {
    if (!preview.id) return;
    const next = bounds();
    const key = JSON.stringify(next);
    if (key === preview.sent && !again) return;  // only when the place changes
    preview.sent = key;
    const id = preview.id;
    if (!(await run("Placing the preview", "preview_bounds", { id, ...next }))) preview.sent = null;
  }

  // Layout changes come in bursts; one look per animation frame is enough.
  function track() {
    if (!preview.id || preview.frame) return;
    preview.frame = requestAnimationFrame(() => {
      preview.frame = 0;
      sendBounds();
    });
  }

  async function open(event) {
    event.preventDefault();
    if (preview.id) {
      await navigate();
      return;
    }
    const url = $("preview-url").value.trim();
    const id = `browser-${uuid()}`;
    setBadge("preview-badge", "opening", "warn");
    if (!(await run("Opening the preview", "preview_open", { id, url }))) {
      // A late failure can leave the new web view behind; closing an identifier that never
      // opened is harmless.
      invoke("preview_close", { id }).catch(() => {});
      render();
      return;
    }
    preview.id = id;
    preview.sent = null;
    render();
    await sendBounds();
    setStatus(`Preview open: ${url}`, "ok");
  }

  async function navigate() {
    if (!preview.id) return;
    const url = $("preview-url").value.trim();
    if (await run("Navigating the preview", "preview_navigate", { id: preview.id, url })) {
      setStatus(`Preview navigating to ${url}`);
    }
  }

  async function reload() {
    if (preview.id) await run("Reloading the preview", "preview_reload", { id: preview.id });
  }

  async function close() {
    if (!preview.id) return;
    const id = preview.id;
    if (!(await run("Closing the preview", "preview_close", { id }))) return;
    preview.id = null;
    preview.sent = null;
    render();
    setStatus("Preview closed");
  }

  function onState({ payload }) {
    if (payload.id !== preview.id) return;
    render(payload.loading ? "loading" : "loaded", payload.loading ? "warn" : "good");
    $("preview-state").textContent = payload.url;
  }

  function wire() {
    $("preview-form").addEventListener("submit", open);
    $("preview-navigate").addEventListener("click", navigate);
    $("preview-reload").addEventListener("click", reload);
    $("preview-close").addEventListener("click", close);
    new ResizeObserver(track).observe($("preview-area"));
    new MutationObserver(track).observe(document.body, {
      attributes: true, childList: true, subtree: true,
    });
    window.addEventListener("resize", track);
    document.addEventListener("scroll", track, true);
    document.addEventListener("visibilitychange", track);
    render();
  }

  return { wire, onState, placeAgain: () => sendBounds(true) };
}

// ---- document preview --------------------------------------------------------------------------

// The address of a stored document under the preview scheme, as this platform's shell forms it.
export function documentAddress(id) {
  const path = `/${encodeURIComponent(id)}`;
  return /Windows/.test(navigator.userAgent)
    ? `http://tarvik-preview.localhost${path}`
    : `tarvik-preview://localhost${path}`;
}

function createDocumentPreview({ $, setBadge, setStatus, errorText }) {
  // `shown`: the identifier in the frame; `render`: counts renders, so an answer that arrives
  // after a newer render or after the frame was removed is recognised as stale.
  const documents = { shown: null, render: 0, wanted: false, timer: 0 };

  function release(id) {
    if (id) invoke("preview_document_close", { id }).catch(() => {});
  }

  function showFrame(src) {
    $("document-frame").src = src;
    $("document-frame").hidden = false;
    $("document-placeholder").hidden = true;
  }

  function showPlaceholder(title, text, kind = "") {
    $("document-frame").src = "about:blank";
    $("document-frame").hidden = true;
    const placeholder = $("document-placeholder");
    placeholder.hidden = false;
    placeholder.querySelector(".placeholder-title").textContent = title;
    placeholder.querySelector(".placeholder-text").textContent = text;
    placeholder.dataset.kind = kind;
  }

  async function render() {
    clearTimeout(documents.timer);
    documents.wanted = true;
    const render = ++documents.render;
    let id;
    try {
      id = await invoke("preview_document", { html: $("document-html").value || "" });
    } catch (error) {
      if (render !== documents.render) return;
      // The failure stands where the document would be.
      const previous = documents.shown;
      documents.shown = null;
      showPlaceholder("Preview failed", errorText(error), "error");
      setBadge("document-badge", "failed", "bad");
      release(previous);
      return;
    }
    if (render !== documents.render || !documents.wanted) {
      release(id);  // re-rendered or removed meanwhile: nobody will show this one
      return;
    }
    const previous = documents.shown;
    documents.shown = id;
    showFrame(documentAddress(id));
    setBadge("document-badge", id, "good");
    setStatus(`Showing ${id}`, "ok");
    release(previous);
  }

  function remove() {
    clearTimeout(documents.timer);
    documents.wanted = false;
    documents.render += 1;
    const id = documents.shown;
    documents.shown = null;
    showPlaceholder("No document", "Preview the HTML to show it here, sandboxed.");
    setBadge("document-badge", "none");
    release(id);
  }

  // While a document is shown, edits re-render it after a short pause.
  function edited() {
    if (!documents.wanted) return;
    clearTimeout(documents.timer);
    documents.timer = setTimeout(render, RERENDER_DELAY_MS);
  }

  function wire(sample) {
    $("document-html").value = sample;
    $("document-preview").addEventListener("click", render);
    $("document-close").addEventListener("click", remove);
    $("document-html").addEventListener("input", edited);
  }

  return { wire };
}

// Wires both previews into the page. `start` resets what an earlier load of the page left in the
// host and listens for the previews' states; it belongs at the head of the page's start-up.
export function createPreviews(helpers) {
  const browser = createBrowserPreview(helpers);
  const documents = createDocumentPreview(helpers);
  return {
    wire(sampleDocument) {
      browser.wire();
      documents.wire(sampleDocument);
    },
    placeAgain: browser.placeAgain,
    startSteps: [
      ["Resetting previews", () => invoke("preview_reset")],
      ["Listening for preview states", () => listen("preview:state", browser.onState)],
    ],
  };
}
