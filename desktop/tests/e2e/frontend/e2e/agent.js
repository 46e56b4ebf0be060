import { invoke, listen } from "/e2e/bench.js";
import { report, settle } from "/e2e/report.js";

// The agent bridge through the real page: start, frames both ways, a refused frame, stop,
// restart of the run, the agent ending by itself, and a run left for the host's exit. The pids
// of children the agent started go to the harness, which checks that none outlives its run.
const checks = [];
function check(name, ok, detail) {
  checks.push({ name, ok: !!ok, detail });
}

const messages = [];
const exits = [];
const waiters = [];
function notify() {
  for (const waiter of waiters.splice(0)) waiter();
}
function until(predicate, ms = 30000) {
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
const SETSID_GRANDCHILD = '{"t":"spawn_grandchild","how":"setsid"}';

function message(generation, type) {
  return until(() => {
    for (const payload of messages) {
      if (payload.generation !== generation) continue;
      try {
        const frame = JSON.parse(payload.frame);
        if (frame.t === type) return frame;
      } catch {
        // every forwarded line is JSON; a failure here shows in the check below
      }
    }
    return null;
  });
}

async function run() {
  await listen("kernel:message", (event) => { messages.push(event.payload); notify(); });
  await listen("kernel:exit", (event) => { exits.push(event.payload); notify(); });

  const first = await settle(() => invoke("agent_start"));
  check("agent_start answers a generation", first.ok && Number.isInteger(first.value), first);
  const g = first.value;
  const again = await settle(() => invoke("agent_start"));
  check("a second agent_start answers the running generation", again.ok && again.value === g,
        again);

  const sent = await settle(() => invoke("agent_send", { frame: '{"t":"ping"}' }));
  check("agent_send answers null", sent.ok && sent.value === null, sent);
  const pong = await message(g, "pong");
  check("the agent's answer arrives as kernel:message", pong !== null, messages);
  check("the agent sees its owner window in decimal",
        pong !== null && /^[1-9][0-9]*$/.test(pong.owner_window || ""), pong);
  const line = messages.find((payload) => payload.generation === g);
  check("kernel:message carries the line with its line feed",
        line !== undefined && line.frame.endsWith("\n") &&
        JSON.stringify(Object.keys(line)) === '["frame","generation"]', line);

  const refused = await settle(() => invoke("agent_send", { frame: "{}" }));
  check("a frame without a type is refused",
        refused.ok === false && refused.error === "A kernel frame type is required", refused);

  await settle(() => invoke("agent_send", { frame: '{"t":"spawn_child"}' }));
  const stoppedChild = await message(g, "child");
  // A grandchild in a session of its own is out of reach of the host's session and group.
  await settle(() => invoke("agent_send", { frame: SETSID_GRANDCHILD }));
  const stoppedGrandchild = await message(g, "grandchild");
  const stop = await settle(() => invoke("agent_stop"));
  check("agent_stop answers null", stop.ok && stop.value === null, stop);
  const afterStop = await settle(() => invoke("agent_send", { frame: '{"t":"ping"}' }));
  check("after agent_stop the agent is not running",
        afterStop.ok === false && afterStop.error === "Agent is not running", afterStop);

  const second = await settle(() => invoke("agent_start"));
  check("the next run's generation is two above", second.ok && second.value === g + 2, second);
  await settle(() => invoke("agent_send", { frame: '{"t":"exit","code":0}' }));
  const exit = await until(() => exits.find((payload) => payload.generation === g + 2));
  check("an agent that ends by itself is reported by kernel:exit",
        exit !== null && exit.reason === "Agent connection closed", exits);
  check("a stopped run is never reported by kernel:exit",
        !exits.some((payload) => payload.generation === g), exits);

  const third = await settle(() => invoke("agent_start"));
  check("after the agent ended by itself the next generation is two above",
        third.ok && third.value === g + 4, third);
  await settle(() => invoke("agent_send", { frame: '{"t":"spawn_child"}' }));
  const runningChild = await message(g + 4, "child");
  await settle(() => invoke("agent_send", { frame: SETSID_GRANDCHILD }));
  const runningGrandchild = await message(g + 4, "grandchild");
  check("the agent reports the children it starts",
        stoppedChild !== null && runningChild !== null, { stoppedChild, runningChild });

  report("agent", checks.concat([{
    name: "children", ok: true,
    detail: {
      stopped: stoppedChild && stoppedChild.pid, running: runningChild && runningChild.pid,
      stopped_grandchild: stoppedGrandchild && stoppedGrandchild.pid,
      running_grandchild: runningGrandchild && runningGrandchild.pid,
    },
  }]));
}

run();
