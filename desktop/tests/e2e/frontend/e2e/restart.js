import { invoke, listen } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// Each instance starts the agent with a child of its own, so that the old instance has
// everything a restart must end. The first instance then restarts the application from this
// page; the harness looks at what is left once the next instance reports.
const instance = Number(new URLSearchParams(window.location.search).get("instance"));

async function run() {
  const children = [];
  await listen("kernel:message", (event) => {
    try {
      const frame = JSON.parse(event.payload.frame);
      if (frame.t === "child") children.push(frame.pid);
    } catch {
      // only the child's frame matters here
    }
  });
  const started = await settle(() => invoke("agent_start"));
  await settle(() => invoke("agent_send", { frame: '{"t":"spawn_child"}' }));
  const deadline = Date.now() + 30000;
  while (children.length === 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // The harness clicks the page once it has the report and has noted this instance's processes.
  const noted = new Promise((resolve) => document.addEventListener("click", resolve));
  report("restart", { instance, agent: started, child: children[0] ?? null });
  if (instance !== 1) return;
  await noted;
  const answer = await settle(() => invoke("restart_app"), 60000);
  report("restart-answered", { instance, answer });
}

run();
