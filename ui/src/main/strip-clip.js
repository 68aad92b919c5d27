// What the strip's buttons do with a finished selection: play it, or keep it as a new session
// under a name asked for in a small prompt.
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { guardEnterKey } from "./enter-key-rules.js";
import { clipName } from "./strip-rules.js";

// deps: elements, api, view (what the strip's parts share), selection and preview (the strip's
// range and playback), showToast, pauseSessionPlayback, loadSessions, currentUser, trackEvent.
export function createStripClip(deps) {
  const {
    elements,
    api,
    view,
    selection,
    preview,
    showToast,
    pauseSessionPlayback,
    loadSessions,
    currentUser,
    trackEvent,
  } = deps;
  const el = (id) => elements[id] ?? null;
  const modal = el("prompt-modal");
  const nameInput = el("session-name-input");
  const selected = () => view.selStart !== null && view.selEnd !== null;

  async function previewSelection() {
    if (!selected()) return;
    selection.setActionButtons(false);
    pauseSessionPlayback();
    try {
      await preview.playRange(view.selStart, view.selEnd, "waveform.playSelectionFailedPrefix");
    } finally {
      selection.setActionButtons(true);
    }
  }

  function promptShown() {
    return modal?.style.display === "flex";
  }

  function focusName() {
    nameInput.focus();
    nameInput.select();
  }

  function openClipPrompt() {
    if (!selected()) return;
    nameInput.value = clipName(new Date());
    modal.style.display = "flex";
    focusName();
    requestAnimationFrame(focusName);
    setTimeout(focusName, 0);
  }

  function hideClipPrompt() {
    modal.style.display = "none";
  }

  async function confirmClip() {
    const name = nameInput.value.trim() || translate("session.untitled");
    hideClipPrompt();
    if (!selected()) return;
    try {
      await api.post(routes.sessions(), { name, start_time: view.selStart, end_time: view.selEnd });
    } catch (error) {
      showToast(translate("session.createFailedPrefix") + (failureText(error) || translate("common.unknownError")));
      return;
    }
    trackEvent("recording_started", currentUser()?.id ?? null, null, { input_device_type: "default" });
    preview.stopSelectionPreview();
    selection.clearSelection();
    loadSessions();
  }

  el("preview-selection-btn")?.addEventListener("click", previewSelection);
  el("create-session-btn")?.addEventListener("click", openClipPrompt);
  el("modal-cancel")?.addEventListener("click", hideClipPrompt);
  el("modal-confirm")?.addEventListener("click", confirmClip);
  if (nameInput) guardEnterKey(nameInput, { isOpen: promptShown, confirm: confirmClip });
}
