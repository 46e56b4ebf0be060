// The window around the workbench, from the shell's window queries, and the release of resources
// the shell hands the page by number.
import { invoke } from "./bench.js";

const lastPosition = { x: null, y: null };

async function windowMoved() {
  const position = await invoke("window.inner_position");
  const moved = position.x !== lastPosition.x || position.y !== lastPosition.y;
  lastPosition.x = position.x;
  lastPosition.y = position.y;
  return moved;
}

// Calls `replace` whenever the window comes back to the front after it moved: previews sit in
// the window at the page's coordinates, and the layout they were placed by may have changed
// while the window was away. Resolves once the window's first position is known.
export async function followWindow(replace) {
  await windowMoved();
  window.addEventListener("focus", async () => {
    try {
      if ((await invoke("window.is_focused")) && (await windowMoved())) await replace();
    } catch {
      // The next focus change asks again.
    }
  });
}

// Closes a resource the shell handed out (an update found by an update check, for one). One that
// is already gone is no fault of the page's.
export async function closeResource(id) {
  try {
    await invoke("resources.close", { id });
  } catch (error) {
    if (!String(error).endsWith(" not found")) throw error;
  }
}
