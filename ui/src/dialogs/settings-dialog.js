// The frame the four settings dialogs share: read the values when the page opens, check and
// send them on save, and close the dialog's own window through the bridge.
import { elementsById } from "../shared/elements.js";
import { channels } from "../shared/channels.js";
import { apiFetch, failureText, ipc } from "../shared/native.js";
import { translate } from "../shared/i18n.js";
import { startDialogPage } from "../shared/page-start.js";

// The page's elements, looked up once.
const els = elementsById(["err", "ok", "btn-reread", "btn-save", "btn-cancel"], { optional: ["ok", "btn-reread"] });
const el = (id) => els[id] ?? null;

function failureMessage(error) {
  return failureText(error) || translate("common.unknownError");
}

// The error and success lines exclude each other; an empty line is hidden.
export function showError(text) {
  const err = el("err");
  err.classList.remove("notice");
  err.textContent = text;
  err.hidden = text === "";
  if (text !== "") {
    const ok = el("ok");
    if (ok) ok.hidden = true;
  }
}

// A line that tells, not one that warns: what was stored, and why.
function showNotice(text) {
  showError(text);
  el("err").classList.add("notice");
}

export function showSuccess(text) {
  const ok = el("ok");
  ok.textContent = text;
  ok.hidden = text === "";
  if (text !== "") showError("");
}

export function closeWindow(label) {
  return ipc.invoke(channels.windowClose, { label });
}

// label: the dialog's window; readUrl/saveUrl: API addresses; readFailedKey: the text of a refused
// read; fill(answer): puts the values into the fields; collect(): {body} to send or {error}
// key; saved(body): after a 2xx answer, closing the window unless it says otherwise;
// saveNeedsRead: the save replaces what is stored, so it waits for a read that worked (the
// button "btn-reread" reads again); storedNotice(answer): after a save the values are read
// back and filled in, and a text it gives (what was stored instead of what was typed) is
// shown with the window left open; reading(on): told when a read starts (true) and ends.
export function startSettingsDialog({
  label,
  readUrl,
  readFailedKey,
  saveUrl,
  fill,
  collect,
  saved,
  afterLanguage,
  saveNeedsRead = false,
  storedNotice,
  reading,
}) {
  startDialogPage({ afterLanguage });
  const reread = el("btn-reread");
  let readError = null;
  let readDone = false;

  function readFailed(text) {
    readError = text;
    showError(text);
    if (reread) reread.hidden = false;
  }

  // The stored answer, or null when the read was refused.
  async function readStored() {
    const response = await apiFetch(readUrl);
    return response.ok ? response.json() : null;
  }

  async function load() {
    showError("");
    if (reread) reread.hidden = true;
    reading?.(true);
    try {
      const answer = await readStored();
      if (answer === null) {
        readFailed(translate(readFailedKey));
        return;
      }
      fill(answer);
      readDone = true;
      readError = null;
    } catch (error) {
      readFailed(failureMessage(error));
    } finally {
      reading?.(false);
    }
  }

  // The stored values after a save, into the fields; a failed read says nothing, the save
  // itself was answered.
  async function readBack() {
    try {
      const answer = await readStored();
      if (answer === null) return "";
      fill(answer);
      return storedNotice(answer) || "";
    } catch {
      return "";
    }
  }

  async function save() {
    if (saveNeedsRead && !readDone) {
      // The read error on a line of its own, the reason for the refusal below it.
      showError(
        readError === null ? translate("common.saveNeedsRead") : `${readError}\n${translate("common.saveNeedsRead")}`,
      );
      return;
    }
    showError("");
    const outcome = collect();
    if (outcome.error) {
      showError(translate(outcome.error));
      return;
    }
    let response;
    try {
      response = await apiFetch(saveUrl, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(outcome.body),
      });
    } catch (error) {
      showError(failureMessage(error));
      return;
    }
    // The native side's own refusal text is not shown.
    if (!response.ok) {
      showError(translate("common.saveFailed"));
      return;
    }
    if (saved) {
      saved(outcome.body);
      return;
    }
    if (storedNotice) {
      const notice = await readBack();
      if (notice) {
        showNotice(notice);
        return;
      }
    }
    try {
      await closeWindow(label);
    } catch (error) {
      showError(failureMessage(error));
    }
  }

  el("btn-save").addEventListener("click", save);
  reread?.addEventListener("click", load);
  el("btn-cancel").addEventListener("click", () => {
    closeWindow(label).catch((error) => showError(failureMessage(error)));
  });
  load();
}
