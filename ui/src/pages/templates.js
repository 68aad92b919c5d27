// The global analysis templates: a list beside an editor for one entry. Edits stay in the
// page's list until a save or a delete sends the whole list back.
import { elementsById } from "../shared/elements.js";
import {
  applyIntent,
  buttonTitle,
  damagedFileText,
  entriesFromAnswer,
  listBody,
  listFailure,
  newTemplateId,
  refusalText,
  removeEntry,
  restoreEntry,
  savedName,
} from "../dialogs/template-rules.js";
import { channels } from "../shared/channels.js";
import { apiFetch, failureText, ipc } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { getLanguage, translate } from "../shared/i18n.js";
import { startDialogPage } from "../shared/page-start.js";

// The page's elements, looked up once.
const els = elementsById([
  "panel-msg",
  "tab-buttons",
  "editor-wrap",
  "del-modal-backdrop",
  "tpl-count-num",
  "btn-reread",
  "del-modal-text",
  "del-modal-cancel",
  "btn-add",
  "del-modal-ok",
]);
const el = (id) => els[id] ?? null;

const SAVED_MESSAGE_MS = 2500;
const LIST_URL = routes.analysisTemplates();

// read: whether the stored list has been read; until then a save would replace it unseen.
// loading: a read is on its way, so an empty list is not yet known to be empty.
const state = {
  list: [],
  active: 0,
  pendingDelete: null,
  savedTimer: null,
  read: false,
  readError: "",
  loading: false,
};

const panelMsg = el("panel-msg");
const tabButtons = el("tab-buttons");
const editorWrap = el("editor-wrap");
const backdrop = el("del-modal-backdrop");

// The editor is built once, so its messages outlive a switch between entries.
const editor = buildEditor();
const emptyBox = document.createElement("div");
emptyBox.className = "empty-state";
emptyBox.dataset.i18n = "templates.empty";

function element(tag, props = {}) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === "i18n") el.dataset.i18n = value;
    else el[name] = value;
  }
  return el;
}

function buildEditor() {
  const card = element("div", { className: "editor" });
  const head = element("div", { className: "editor-head" });
  const titleLabel = element("label", { htmlFor: "fld-title", i18n: "templates.titleLabel" });
  const title = element("input", { id: "fld-title", type: "text", autocomplete: "off" });
  head.append(titleLabel, title);
  const body = element("div", { className: "editor-body" });
  const promptLabel = element("label", { htmlFor: "fld-prompt", i18n: "templates.promptLabel" });
  const prompt = element("textarea", { id: "fld-prompt", spellcheck: false });
  body.append(promptLabel, prompt);
  const foot = element("div", { className: "editor-foot" });
  const messages = element("div", { className: "save-msgs" });
  const err = element("span", { id: "save-err-msg", className: "save-err", hidden: true });
  const ok = element("span", { id: "save-ok-msg", className: "save-ok", hidden: true });
  messages.append(err, ok);
  const del = element("button", { id: "act-del", type: "button", className: "danger", i18n: "common.delete" });
  const save = element("button", {
    id: "act-save",
    type: "button",
    className: "primary",
    i18n: "templates.saveCurrent",
  });
  foot.append(messages, del, save);
  card.append(head, body, foot);
  del.addEventListener("click", askDelete);
  save.addEventListener("click", saveCurrent);
  return { card, title, prompt, err, ok };
}

function showPanelMessage(text) {
  panelMsg.textContent = text;
  panelMsg.hidden = text === "";
}

function clearSavedTimer() {
  if (state.savedTimer !== null) clearTimeout(state.savedTimer);
  state.savedTimer = null;
}

// One of the two save messages at a time; an empty text hides both.
function showSaveError(text) {
  clearSavedTimer();
  editor.ok.hidden = true;
  editor.ok.textContent = "";
  editor.err.textContent = text;
  editor.err.hidden = text === "";
}

function showSaved(text) {
  showSaveError("");
  editor.ok.textContent = text;
  editor.ok.hidden = false;
  state.savedTimer = setTimeout(() => {
    state.savedTimer = null;
    editor.ok.hidden = true;
    editor.ok.textContent = "";
  }, SAVED_MESSAGE_MS);
}

function activeEntry() {
  return state.list[state.active];
}

// The fields hold the active entry's edits; they go into the list before anything redraws
// the editor or sends the list.
function keepEdits() {
  const entry = activeEntry();
  if (!entry || !editor.card.isConnected) return;
  entry.title = editor.title.value;
  entry.task_prompt = editor.prompt.value;
}

function newTemplate() {
  const cryptoSource = globalThis.crypto;
  return {
    id: newTemplateId(Date.now(), { getRandomValues: cryptoSource?.getRandomValues?.bind(cryptoSource) }),
    title: translate("templates.newTitle"),
    task_prompt: translate("templates.newPrompt"),
  };
}

function drawList() {
  el("tpl-count-num").textContent = state.loading && state.list.length === 0 ? "…" : String(state.list.length);
  const untitled = translate("templates.untitled");
  tabButtons.replaceChildren(
    ...state.list.map((entry, index) => {
      const { label, tooltip } = buttonTitle(entry.title, untitled);
      const button = element("button", { type: "button", className: "tab-btn", textContent: label, title: tooltip });
      button.dataset.index = String(index);
      if (index === state.active) {
        button.classList.add("active");
        button.setAttribute("aria-current", "true");
      }
      button.addEventListener("click", () => choose(index));
      return button;
    }),
  );
}

function drawEditor() {
  for (const el of editor.card.querySelectorAll("[data-i18n]")) el.textContent = translate(el.dataset.i18n);
  emptyBox.textContent = translate(state.loading ? "notice.loading" : "templates.empty");
  editorWrap.setAttribute("aria-busy", String(state.loading));
  const entry = activeEntry();
  if (!entry) {
    editorWrap.replaceChildren(emptyBox);
    return;
  }
  editor.title.value = entry.title;
  editor.prompt.value = entry.task_prompt;
  if (!editor.card.isConnected) editorWrap.replaceChildren(editor.card);
}

function draw() {
  if (state.active >= state.list.length) state.active = Math.max(0, state.list.length - 1);
  drawList();
  drawEditor();
}

function choose(index) {
  keepEdits();
  state.active = index;
  draw();
}

function add() {
  keepEdits();
  state.list.push(newTemplate());
  state.active = state.list.length - 1;
  showPanelMessage("");
  draw();
  showSaveError("");
}

// typing: whether the user has added entries before the read; the editor then stays on theirs
// and the intent is only cleared. The editor is drawn at once when the active entry changes, so
// what is typed meanwhile goes into the entry it shows.
async function readIntent(typing) {
  const prefs = await ipc.invoke(channels.uiPrefsGet);
  const intent = prefs !== null && typeof prefs === "object" ? prefs.templatesDialogIntent : undefined;
  const isIntent = intent !== null && typeof intent === "object" && !Array.isArray(intent);
  if (!typing) {
    keepEdits();
    const picked = applyIntent(state.list, state.active, intent, newTemplate);
    if (isIntent) state.list = picked.list;
    state.active = picked.active;
    draw();
  }
  if (isIntent) await ipc.invoke(channels.uiPrefsSet, { templatesDialogIntent: null });
}

async function load() {
  showPanelMessage("");
  el("btn-reread").hidden = true;
  state.loading = true;
  keepEdits();
  draw();
  try {
    const response = await apiFetch(LIST_URL, { headers: { "x-kestan-language": getLanguage() } });
    const answer = await response.json().catch(() => null);
    // A stored file that cannot be read is named by the server; a saved list replaces it (the
    // damaged one is kept beside it), so the dialog starts from an empty list and may save.
    const damaged = !response.ok && answer?.stored_file_damaged === true && typeof answer.detail === "string";
    if (!response.ok && !damaged) throw new Error(translate("templates.readFailed"));
    const stored = damaged ? [] : entriesFromAnswer(answer);
    // Until the list is read, every entry is one the user added here: those, and what was typed
    // into them, go after the stored ones, and the editor stays on the one being typed.
    keepEdits();
    const added = state.list;
    state.list = [...stored, ...added];
    state.active = added.length > 0 ? stored.length + Math.min(state.active, added.length - 1) : 0;
    state.read = true;
    showSaveError("");
    if (damaged) showPanelMessage(damagedFileText(answer, translate));
    try {
      await readIntent(added.length > 0);
    } catch {
      // the editor stays where the read put it
    }
  } catch (error) {
    state.readError = failureText(error) || translate("common.loadFailed");
    showPanelMessage(state.readError);
    el("btn-reread").hidden = false;
  }
  state.loading = false;
  // What was typed while the answers were on their way goes into the list before the redraw.
  keepEdits();
  draw();
}

// Sends the whole list with every entry's edits; rejects with the reason as text.
async function sync() {
  keepEdits();
  if (!state.read) {
    showPanelMessage(state.readError);
    throw new Error(translate("common.saveNeedsRead"));
  }
  const broken = listFailure(state.list);
  if (broken) throw new Error(translate(broken));
  const response = await apiFetch(LIST_URL, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(listBody(state.list)),
  });
  if (!response.ok) throw new Error(refusalText(response.statusText, await response.text().catch(() => "")));
}

async function saveCurrent() {
  try {
    await sync();
  } catch (error) {
    showSaveError(failureText(error) || translate("common.saveFailed"));
    return;
  }
  showSaveError("");
  draw();
  const entry = activeEntry();
  showSaved(translate("templates.saved", { title: savedName(entry ?? {}, translate("templates.template")) }));
}

function askDelete() {
  keepEdits();
  const entry = activeEntry();
  if (!entry) return;
  state.pendingDelete = state.active;
  const label = entry.title.trim() || translate("templates.thisTemplate");
  el("del-modal-text").textContent = translate("templates.deleteConfirm", { label });
  backdrop.classList.add("open");
  el("del-modal-cancel").focus();
}

function closeConfirmation() {
  backdrop.classList.remove("open");
  state.pendingDelete = null;
}

async function confirmDelete() {
  keepEdits();
  const index = state.pendingDelete;
  closeConfirmation();
  if (index === null || index >= state.list.length) return;
  const removed = state.list[index];
  const follower = state.list[index + 1];
  ({ list: state.list, active: state.active } = removeEntry(state.list, state.active, index));
  showSaveError("");
  draw();
  try {
    await sync();
    showPanelMessage("");
  } catch (error) {
    // The server still holds the entry: it comes back, and no edit made here is dropped.
    keepEdits();
    const restored = restoreEntry(state.list, removed, index, follower);
    state.list = restored.list;
    state.active = restored.index;
    draw();
    const reason = failureText(error) || translate("common.saveFailed");
    showPanelMessage(state.read ? reason : `${state.readError}\n${reason}`);
  }
}

el("btn-add").addEventListener("click", add);
el("btn-reread").addEventListener("click", () => {
  if (state.read) return;
  keepEdits();
  load();
});
el("del-modal-cancel").addEventListener("click", closeConfirmation);
el("del-modal-ok").addEventListener("click", confirmDelete);
backdrop.addEventListener("click", (event) => {
  if (event.target === backdrop) closeConfirmation();
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && backdrop.classList.contains("open")) closeConfirmation();
});

startDialogPage({
  afterLanguage() {
    keepEdits();
    draw();
  },
});
load();
