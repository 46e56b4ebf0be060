// The "Open…" button: the native open dialog for one or more files, whose chosen paths are shown
// beside the button. Cancelling keeps what was shown before.
import { invoke } from "./bench.js";

const button = document.getElementById("open-files");
const shown = document.getElementById("chosen-paths");

function errorText(error) {
  return typeof error === "string" ? error : JSON.stringify(error);
}

async function openFiles() {
  button.disabled = true;
  try {
    const paths = await invoke("dialog.open", { title: "Open", multiple: true });
    if (paths === null) return;
    shown.textContent = paths.length > 0 ? paths.join(", ") : "No file chosen";
    shown.title = paths.join("\n");
  } catch (error) {
    shown.textContent = `Open failed: ${errorText(error)}`;
    shown.title = "";
  } finally {
    button.disabled = false;
  }
}

button.addEventListener("click", openFiles);
