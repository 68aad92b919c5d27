// Template attachment, rename, delete and export of a session.
import { channels } from "../shared/channels.js";
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { isolatedPath, renamedSessionName, splitSessionName } from "../shared/stored-text-rules.js";
import { guardEnterKey } from "./enter-key-rules.js";
import {
  attachButtons,
  attachCandidates,
  attachFailureText,
  deleteFailureDetail,
  exportSuggestedName,
  hasTranscript,
  renameFailureText,
  templateIdsToSend,
} from "./session-action-rules.js";

function sameId(a, b) {
  return a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
}

// deps: elements, api, bridge, state, showToast, authHeaders, requireSignedIn, loadSessions,
// repaintLevelStrip, closeSessionMenus, closeSessionDetails, reloadOpenSession.
export function createSessionActions(deps) {
  const {
    elements,
    api,
    bridge,
    state,
    showToast,
    authHeaders,
    requireSignedIn,
    loadSessions,
    repaintLevelStrip,
    closeSessionMenus,
    closeSessionDetails,
    reloadOpenSession,
  } = deps;
  const el = (id) => elements[id] ?? null;

  // renameProblem: takes away the toast of the rename's last refusal, which the next outcome
  // replaces.
  const pending = { renameId: null, deleteId: null, renameProblem: () => {} };

  function showModal(id) {
    const modal = el(id);
    if (modal) modal.style.display = "flex";
  }

  function hideModal(id) {
    const modal = el(id);
    if (modal) modal.style.display = "none";
  }

  function listItem(sessionId) {
    const list = Array.isArray(state.sessions) ? state.sessions : [];
    return list.find((item) => sameId(item?.id, sessionId)) ?? null;
  }

  function openTemplatesWindow(payload) {
    bridge.invoke(channels.templatesOpenWindow, payload).catch(() => {});
  }

  // --- Attaching library templates -------------------------------------------------------

  function tickedBoxes() {
    const list = el("add-session-templates-list");
    return list ? [...list.querySelectorAll('input[type="checkbox"]:checked')] : [];
  }

  function updateAttachButtons() {
    const allowed = attachButtons(tickedBoxes().length, hasTranscript(state.sessionDoc));
    el("add-session-templates-add-only").disabled = !allowed.addOnly;
    el("add-session-templates-run-now").disabled = !allowed.runNow;
  }

  function templateRow(template) {
    const row = document.createElement("div");
    row.className = "session-template-option";
    const label = document.createElement("label");
    label.className = "session-template-option-main";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = String(template.id);
    box.addEventListener("change", updateAttachButtons);
    const title = document.createElement("span");
    title.className = "session-template-option-title";
    const shown = typeof template.title === "string" ? template.title : "";
    title.textContent = shown || translate("templates.untitled");
    label.append(box, title);
    const edit = document.createElement("button");
    edit.type = "button";
    edit.className = "btn secondary session-template-option-edit";
    edit.textContent = translate("session.addTemplateEdit");
    edit.addEventListener("click", () => {
      hideModal("add-session-templates-modal");
      openTemplatesWindow({ mode: "edit", templateId: String(template.id).trim() });
    });
    const prompt = document.createElement("div");
    prompt.className = "session-template-option-prompt";
    prompt.textContent = typeof template.task_prompt === "string" ? template.task_prompt : "";
    row.append(label, edit, prompt);
    return row;
  }

  // The "+" of the tab strip: the library templates this session has not taken yet.
  function openAttachModal() {
    if (state.openSessionId === null || state.openSessionId === undefined) return;
    const list = el("add-session-templates-list");
    const empty = el("add-session-templates-empty");
    const candidates = attachCandidates(state.templateLibrary, state.sessionDoc);
    list.replaceChildren(...candidates.map(templateRow));
    empty.hidden = candidates.length > 0;
    updateAttachButtons();
    showModal("add-session-templates-modal");
  }

  async function addTemplates(runNow) {
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined) return;
    if (!requireSignedIn()) return;
    const ids = templateIdsToSend(tickedBoxes().map((box) => box.value));
    if (ids.length === 0) return;
    try {
      const headers = await authHeaders();
      await api.post(routes.sessionTemplatesAdd(sessionId), { template_ids: ids, run_now: runNow }, { headers });
    } catch (error) {
      showToast(attachFailureText(error, translate));
      return;
    }
    hideModal("add-session-templates-modal");
    await reloadOpenSession();
  }

  function installAttachModal() {
    const modal = el("add-session-templates-modal");
    el("add-session-templates-cancel").addEventListener("click", () => hideModal("add-session-templates-modal"));
    modal.addEventListener("click", (event) => {
      if (event.target === modal) hideModal("add-session-templates-modal");
    });
    el("add-session-templates-add-only").addEventListener("click", () => addTemplates(false));
    el("add-session-templates-run-now").addEventListener("click", () => addTemplates(true));
    for (const [id, mode] of [
      ["add-session-templates-new", "create"],
      ["add-session-templates-manage", "manage"],
    ]) {
      el(id).addEventListener("click", () => {
        hideModal("add-session-templates-modal");
        openTemplatesWindow({ mode });
      });
    }
  }

  // --- Rename -----------------------------------------------------------------------------

  function renameProblem(text) {
    pending.renameProblem();
    pending.renameProblem = showToast(text) ?? (() => {});
  }

  function forgetRename() {
    pending.renameProblem();
    pending.renameProblem = () => {};
    pending.renameId = null;
    hideModal("rename-modal");
  }

  function focusRenameField() {
    const field = el("rename-session-input");
    field.focus();
    field.select();
  }

  function openRenameSessionModal(sessionId) {
    closeSessionMenus();
    const item = listItem(sessionId);
    if (!item) return;
    pending.renameId = item.id;
    const field = el("rename-session-input");
    field.value = splitSessionName(item.name).base;
    showModal("rename-modal");
    // The overlay may take a frame to accept the focus.
    focusRenameField();
    requestAnimationFrame(focusRenameField);
    setTimeout(focusRenameField, 0);
  }

  async function confirmRename() {
    const sessionId = pending.renameId;
    if (sessionId === null) return;
    const name = renamedSessionName(el("rename-session-input").value, listItem(sessionId)?.name);
    if (!name) {
      renameProblem(translate("session.emptyName"));
      return;
    }
    try {
      await api.patch(routes.session(sessionId), { name });
    } catch (error) {
      renameProblem(renameFailureText(error, translate));
      return;
    }
    if (pending.renameId === sessionId) forgetRename();
    await loadSessions();
  }

  function installRenameModal() {
    guardEnterKey(el("rename-session-input"), {
      isOpen: () => el("rename-modal").style.display === "flex",
      confirm: confirmRename,
    });
    el("rename-modal-cancel").addEventListener("click", forgetRename);
    el("rename-modal-confirm").addEventListener("click", confirmRename);
  }

  // --- Delete -----------------------------------------------------------------------------

  // The session list's Delete item: remember the session and ask first.
  function askToDeleteSession(sessionId) {
    pending.deleteId = sessionId;
    showModal("delete-modal");
  }

  async function deleteSession(sessionId) {
    closeSessionMenus();
    try {
      await api.delete(routes.session(sessionId));
    } catch (error) {
      const detail = deleteFailureDetail(error);
      const failed = translate("session.deleteFailed");
      console.error(failed, detail);
      // The user is told as well, or a refused delete would look like nothing happened.
      showToast(detail ? translate("session.deleteFailedPrefix") + detail : failed);
      return;
    }
    if (Array.isArray(state.sessions)) {
      state.sessions = state.sessions.filter((item) => !sameId(item?.id, sessionId));
    }
    if (sameId(state.openSessionId, sessionId)) closeSessionDetails();
    repaintLevelStrip();
    await loadSessions();
  }

  function installDeleteModal() {
    el("delete-modal-cancel").addEventListener("click", () => {
      pending.deleteId = null;
      hideModal("delete-modal");
    });
    el("delete-modal-confirm").addEventListener("click", () => {
      const sessionId = pending.deleteId;
      pending.deleteId = null;
      hideModal("delete-modal");
      if (sessionId !== null && sessionId !== undefined) deleteSession(sessionId);
    });
  }

  // --- Export -----------------------------------------------------------------------------

  async function exportSessionAudio() {
    const item = listItem(state.openSessionId);
    const filePath = typeof item?.file_path === "string" ? item.file_path : "";
    if (!item || !filePath) {
      showToast(translate("session.noExportableAudio"));
      return;
    }
    const suggestedName = exportSuggestedName(item.name, filePath);
    let answer;
    try {
      answer = await bridge.invoke(channels.audioExport, { srcPath: filePath, suggestedName });
    } catch (error) {
      showToast(translate("session.exportFailedPrefix") + (failureText(error) || translate("common.unknownError")));
      return;
    }
    if (answer?.canceled) return;
    if (!answer?.ok) {
      const reason =
        typeof answer?.error === "string" && answer.error ? answer.error : translate("common.unknownError");
      showToast(translate("session.exportFailedPrefix") + reason);
      return;
    }
    const path = typeof answer.filePath === "string" && answer.filePath ? answer.filePath : suggestedName;
    showToast(translate("notice.audioExported", { path: isolatedPath(path) }));
  }

  for (const id of ["add-session-templates-modal", "rename-modal", "delete-modal"]) hideModal(id);
  installAttachModal();
  installRenameModal();
  installDeleteModal();
  // The header button belongs to the panel, which may rebuild it.
  document.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("#export-session-audio-btn") : null;
    if (target && !target.disabled) exportSessionAudio();
  });

  return { openAttachModal, openRenameSessionModal, askToDeleteSession };
}
