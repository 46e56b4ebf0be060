import { invoke, listen } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// Windows the workbench opens, downloads it starts, and an agent run left for the host's exit.
// The harness serves the web page on the port in this page's query and checks what became of
// each request: which windows exist, which files landed in the Downloads folder, and that closing
// the main window ends everything.
const port = new URLSearchParams(location.search).get("port");
const server = `http://127.0.0.1:${port}`;

function openByLink(address) {
  const link = document.createElement("a");
  link.href = address;
  link.target = "_blank";
  document.body.appendChild(link);
  link.click();
}

function openInPlace(address) {
  const link = document.createElement("a");
  link.href = address;
  document.body.appendChild(link);
  link.click();
}

function download(name, text) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "application/octet-stream" }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Pages open windows on a click of the user's (the harness clicks the button that fills the page).
const clicked = new Promise((resolve) => {
  document.getElementById("open").addEventListener("click", () => {
    window.open("file:///etc/passwd");
    window.open("data:text/html,<title>data-window</title>");
    openByLink("file:///etc/hostname");
    window.open(`${server}/popup`);
    resolve();
  });
});

// How many of this page's downloads the host has taken, as the harness sees its Downloads folder.
async function downloadsTaken() {
  try {
    return Number(await (await fetch(`${server}/downloads`)).text());
  } catch {
    return 0;
  }
}

async function run() {
  // about:srcdoc, which frames load, first, while nothing of the page is under way: by a link and
  // with a query it is refused at once; by script it replaces the page for a moment, which comes
  // back from WebKit's cache as it was.
  window.kept = "workbench";
  let shownAgain = 0;
  const back = new Promise((resolve) => {
    addEventListener("pageshow", (event) => {
      if (!event.persisted) return;
      shownAgain += 1;
      resolve();
    });
  });
  openInPlace("about:srcdoc");
  await pause(500);
  location.href = "about:srcdoc?x";
  await pause(500);
  location.href = "about:srcdoc";
  await back;

  // Each name with the text the harness expects to find under the sanitised name. The next
  // download starts once the host has taken the one before: a link clicked while the start of
  // another download is still being decided would replace it.
  const downloads = [["../../x", "up"], [".hidden", "dot"], ["a/b.txt", "dir"],
    ["same.txt", "first"], ["same.txt", "second"]];
  for (const [index, [name, text]] of downloads.entries()) {
    download(name, text);
    const deadline = Date.now() + 30000;
    while ((await downloadsTaken()) <= index && Date.now() < deadline) await pause(50);
  }

  let child = null;
  await listen("kernel:message", (event) => {
    try {
      const frame = JSON.parse(event.payload.frame);
      if (frame.t === "child") child = frame.pid;
    } catch {
      // not a frame of interest
    }
  });
  const started = await settle(() => invoke("agent_start"));
  await settle(() => invoke("agent_send", { frame: '{"t":"spawn_child"}' }));
  for (let waited = 0; child === null && waited < 30000; waited += 50) await pause(50);
  await clicked;

  // The workbench stays where it is: refused addresses neither load nor get a request. The
  // application host's http form is one of them: nothing of ours serves it, and whatever listens
  // on loopback at that port would answer.
  location.href = `${server}/refused-location`;
  await pause(500);
  location.href = `http://bench.localhost:${port}/refused-app-host`;
  await pause(500);
  const form = document.createElement("form");
  form.method = "post";
  form.action = `${server}/refused-form`;
  form.innerHTML = '<input name="secret" value="body">';
  document.body.appendChild(form);
  form.submit();
  await pause(500);
  location.href = "about:blank";
  await pause(500);
  const after = await settle(() => invoke("agent_send", { frame: '{"t":"ping"}' }));
  report("navigation", [
    { name: "the workbench page is still shown after refused navigations",
      ok: window.kept === "workbench" && location.pathname === "/navigation.html",
      detail: location.href },
    { name: "the bridge still answers after refused navigations", ok: after.ok, detail: after },
    { name: "the page that about:srcdoc replaced came back once, as it was",
      ok: shownAgain === 1, detail: shownAgain },
    { name: "agent_start answers a generation", ok: started.ok, detail: started },
    { name: "child", ok: child !== null, detail: child },
  ]);
}

run();
