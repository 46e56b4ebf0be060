// The page side of the host protocol. The shell's bridge listens for "bench-invoke" on document
// and answers with "bench-reply"; events for registered listeners arrive as "bench-event". Every
// detail is a JSON text.

let nextCallId = 1;
const pendingCalls = new Map();
const listeners = new Map();

document.addEventListener("bench-reply", (event) => {
  let reply;
  try {
    reply = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = pendingCalls.get(reply.id);
  if (!call) return;
  pendingCalls.delete(reply.id);
  if (reply.ok) {
    call.resolve(reply.value);
  } else {
    call.reject(reply.error);
  }
});

document.addEventListener("bench-event", (event) => {
  let message;
  try {
    message = JSON.parse(event.detail);
  } catch {
    return;
  }
  const listener = listeners.get(message.id);
  if (!listener || listener.event !== message.event) return;
  listener.handler({ event: message.event, id: message.id, payload: message.payload });
});

// Calls a host command; resolves with its value or rejects with its error (usually a string).
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pendingCalls.set(id, { resolve, reject });
    document.dispatchEvent(
      new CustomEvent("bench-invoke", { detail: JSON.stringify({ id, cmd, args }) }),
    );
  });
}

// Registers `handler` for a host event; it receives {event, id, payload}. Resolves with a
// function that unregisters it again.
export async function listen(event, handler) {
  const id = await invoke("event.listen", { event });
  listeners.set(id, { event, handler });
  return async () => {
    if (!listeners.delete(id)) return;
    await invoke("event.unlisten", { event, id });
  };
}
