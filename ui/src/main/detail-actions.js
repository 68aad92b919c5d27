// The AI results' actions in the session detail: running the jobs (with the confirmation before
// one replaces a result), the tab menu (copy, regenerate, sync or remove a template, identify
// oneself) and the empty states' buttons.
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { durationBucket, latencyBucket } from "./account-rules.js";
import {
  asDocument,
  failureDetail,
  hasTranscript,
  isBlank,
  isBusyStatus,
  pipelineHasContent,
  tabContent,
  templateEntries,
} from "./detail-rules.js";
import { interceptResultLink } from "./markdown.js";

const REQUESTS = {
  run: { action: "run", label: () => translate("session.runAll") },
  rerun: { action: "run", label: () => translate("session.rerunAll") },
  transcribe: { action: "transcribe", label: () => translate("session.regenerateTranscript") },
  analyze: { action: "analyze" },
};

function requestTab(kind, templateId) {
  return kind === "analyze" ? templateId : "transcript";
}

function requestLabel(kind, templateId, entries) {
  if (kind !== "analyze") return REQUESTS[kind].label();
  return entries.find((entry) => entry.id === templateId)?.title || templateId;
}

// deps: elements, api, state, tabs (the tab strip), session (the opening), showToast,
// authHeaders, currentUser, requireSignedIn, trackEvent, transcriptView, readVoiceProfileStatus.
export function createDetailActions(deps) {
  const {
    elements,
    api,
    state,
    tabs,
    session,
    showToast,
    authHeaders,
    currentUser,
    requireSignedIn,
    trackEvent,
    transcriptView,
    readVoiceProfileStatus,
  } = deps;
  const el = (id) => elements[id] ?? null;
  const { currentSource, render } = tabs;
  const { isOpen, readSession } = session;
  const actions = {
    // The AI starts on their way, by session and action.
    starting: new Set(),
    pendingRequest: null,
    menuTab: null,
    menuTrigger: null,
    identifyInFlight: false,
  };

  function dropPendingRequest() {
    actions.pendingRequest = null;
    const modal = el("ai-regen-modal");
    if (modal) modal.style.display = "none";
  }

  function requestHasContent(kind, templateId, source, entries) {
    if (kind === "run" || kind === "rerun") return pipelineHasContent(source, entries);
    if (kind === "transcribe") return hasTranscript(source);
    return !isBlank(tabContent(source, entries, templateId, transcriptView(source).plainText));
  }

  function askRequest(kind, templateId) {
    if (state.openSessionId === null || state.openSessionId === undefined) return;
    if (!requireSignedIn()) return;
    const source = currentSource();
    const entries = templateEntries(source, translate);
    if (!requestHasContent(kind, templateId, source, entries)) {
      startRequest(kind, templateId);
      return;
    }
    actions.pendingRequest = { kind, templateId, sessionId: state.openSessionId };
    const message = el("ai-regen-modal-msg");
    if (message)
      message.textContent = translate("session.confirmRegenerateLabel", {
        label: requestLabel(kind, templateId, entries),
      });
    const modal = el("ai-regen-modal");
    if (modal) modal.style.display = "flex";
  }

  async function startRequest(kind, templateId) {
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined) return;
    if (!requireSignedIn()) return;
    // One start per session and action until its answer (and the read after it) is in: a second
    // click would be refused as busy, and its failure toast would speak of a job that started.
    const key = `${sessionId}\u0000${REQUESTS[kind].action}`;
    if (actions.starting.has(key)) return;
    actions.starting.add(key);
    try {
      await sendStart(kind, templateId, sessionId);
    } finally {
      actions.starting.delete(key);
    }
  }

  async function sendStart(kind, templateId, sessionId) {
    const startedAt = Date.now();
    tabs.showJobTab(requestTab(kind, templateId));
    const userId = currentUser()?.id ?? null;
    trackEvent("analysis_started", userId, String(sessionId), {
      mode: kind === "analyze" ? "single" : "batch",
      template_id: kind === "analyze" ? templateId : null,
    });
    try {
      const headers = await authHeaders({});
      const url = routes.sessionAi(sessionId, REQUESTS[kind].action);
      await api.post(url, kind === "analyze" ? { template_id: templateId } : undefined, { headers });
      const answer = asDocument((await readSession(sessionId)).data);
      if (!isOpen(sessionId) || !answer) return;
      session.showAnswer(answer);
      session.startPolling(answer);
      if (kind === "transcribe" && hasTranscript(answer)) {
        const seconds = Math.max(0, Number(answer.end_time) - Number(answer.start_time));
        trackEvent("transcription_succeeded", currentUser()?.id ?? null, String(sessionId), {
          duration_bucket: durationBucket(seconds),
        });
      }
      if (kind === "analyze" && !isBlank(tabContent(answer, templateEntries(answer, translate), templateId, ""))) {
        trackEvent("analysis_succeeded", currentUser()?.id ?? null, String(sessionId), {
          mode: "single",
          template_id: templateId,
          latency_ms_bucket: latencyBucket(Date.now() - startedAt),
        });
      }
    } catch (error) {
      if (!isOpen(sessionId)) return;
      showToast(translate("session.startFailedPrefix") + (failureDetail(error) || translate("common.unknownError")));
    }
  }

  // ---- tab menu -----------------------------------------------------------------------------

  function closeTabMenu() {
    const menu = el("floating-tab-menu");
    if (menu) menu.hidden = true;
    actions.menuTrigger?.classList.remove("session-ai-tab-menu-trigger--open");
    actions.menuTab = null;
    actions.menuTrigger = null;
  }

  function setItem(id, { shown = true, disabled = false, label } = {}) {
    const item = el(id);
    if (!item) return;
    item.hidden = !shown;
    item.disabled = disabled;
    if (label !== undefined) item.textContent = label;
  }

  function voiceEnrolled() {
    return state.voiceProfileStatus?.enrolled === true;
  }

  function setIdentifyItem(source) {
    setItem("tab-menu-identify-self", {
      shown: true,
      disabled:
        isBusyStatus(source.ai_status) || !hasTranscript(source) || !voiceEnrolled() || actions.identifyInFlight,
    });
  }

  // The profile may have been enrolled or deleted in its dialog since it was last read: the item
  // follows the stored profile, not the one of the page's start.
  function followVoiceProfile(trigger) {
    readVoiceProfileStatus().then(() => {
      const source = currentSource();
      if (actions.menuTab === "transcript" && actions.menuTrigger === trigger && source) setIdentifyItem(source);
    });
  }

  function toggleTabMenu(key, trigger) {
    if (actions.menuTab === key && actions.menuTrigger === trigger) {
      closeTabMenu();
      return;
    }
    closeTabMenu();
    const menu = el("floating-tab-menu");
    const source = currentSource();
    if (!menu || !source) return;
    const entries = templateEntries(source, translate);
    const busy = isBusyStatus(source.ai_status);
    const withTranscript = hasTranscript(source);
    const transcript = key === "transcript";
    const entry = entries.find((e) => e.id === key);
    setItem("tab-menu-copy", { disabled: isBlank(contentOf(key, source, entries)) });
    setItem("tab-menu-regen", {
      disabled: transcript ? busy : busy || !withTranscript,
      label: translate(transcript ? "session.regenerateTranscript" : "session.regenerate"),
    });
    setItem("tab-menu-sync-template", { shown: !transcript && Boolean(entry?.sourceTemplateId), disabled: busy });
    setItem("tab-menu-remove-template", { shown: !transcript, disabled: busy });
    if (transcript) setIdentifyItem(source);
    else setItem("tab-menu-identify-self", { shown: false });
    setItem("tab-menu-run-all", { shown: transcript, disabled: busy });
    const rect = trigger.getBoundingClientRect();
    menu.style.top = `${rect.bottom + 4}px`;
    menu.style.left = `${rect.left}px`;
    menu.hidden = false;
    trigger.classList.add("session-ai-tab-menu-trigger--open");
    actions.menuTab = key;
    actions.menuTrigger = trigger;
    if (transcript) followVoiceProfile(trigger);
  }

  function contentOf(key, source, entries) {
    return tabContent(source, entries, key, key === "transcript" ? transcriptView(source).plainText : "");
  }

  async function copyTab(key) {
    const source = currentSource();
    if (!source) return;
    const text = contentOf(key, source, templateEntries(source, translate));
    if (isBlank(text)) {
      showToast(translate("session.copyEmpty"));
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      showToast(translate("session.copySuccess"));
      return;
    } catch {
      // the clipboard refused: copy through a selection instead
    }
    const field = document.createElement("textarea");
    field.value = text;
    field.readOnly = true;
    field.style.position = "fixed";
    field.style.left = "-9999px";
    field.style.top = "0";
    document.body.append(field);
    let copied = false;
    try {
      field.select();
      copied = document.execCommand("copy");
    } catch {
      copied = false;
    }
    field.remove();
    showToast(translate(copied ? "session.copySuccess" : "session.copyFailed"));
  }

  function failureToast(prefixKey, error) {
    showToast(translate(prefixKey) + (failureDetail(error) || translate("common.unknownError")));
  }

  async function syncTemplate(key) {
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined || key === "transcript") return;
    if (!requireSignedIn()) return;
    try {
      const headers = await authHeaders({});
      await api.post(routes.sessionTemplateSync(sessionId, key), undefined, { headers });
    } catch (error) {
      if (isOpen(sessionId)) failureToast("session.syncTemplateFailedPrefix", error);
      return;
    }
    if (!isOpen(sessionId)) return;
    await session.reloadOpenSession();
    showToast(translate("session.syncTemplateSuccess"));
  }

  async function removeTemplate(key) {
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined || key === "transcript") return;
    if (!requireSignedIn()) return;
    try {
      const headers = await authHeaders({});
      await api.delete(routes.sessionTemplate(sessionId, key), { headers });
    } catch (error) {
      if (isOpen(sessionId)) failureToast("session.removeTemplateFailedPrefix", error);
      return;
    }
    if (!isOpen(sessionId)) return;
    tabs.forgetTab(key);
    await session.reloadOpenSession();
    showToast(translate("session.removeTemplateSuccess"));
  }

  async function identifySelf(key) {
    const sessionId = state.openSessionId;
    if (key !== "transcript" || sessionId === null || sessionId === undefined || actions.identifyInFlight) return;
    actions.identifyInFlight = true;
    try {
      let headers = {};
      try {
        headers = await authHeaders({});
      } catch {
        headers = {};
      }
      const identified = await api.post(routes.sessionAi(sessionId, "identify-self"), undefined, { headers });
      const answer = asDocument((await readSession(sessionId)).data);
      if (isOpen(sessionId)) {
        if (answer) session.showAnswer(answer);
        const recognised = identified?.data?.speaker_identity?.self_identified === true;
        showToast(translate(recognised ? "session.identifySelfSuccess" : "session.identifySelfNotRecognised"));
      }
    } catch (error) {
      if (isOpen(sessionId)) failureToast("session.identifySelfFailedPrefix", error);
    } finally {
      actions.identifyInFlight = false;
      if (isOpen(sessionId)) render();
    }
  }

  function wireTabMenu() {
    const items = {
      "tab-menu-copy": (key) => copyTab(key),
      "tab-menu-regen": (key) => (key === "transcript" ? askRequest("transcribe") : askRequest("analyze", key)),
      "tab-menu-sync-template": (key) => syncTemplate(key),
      "tab-menu-remove-template": (key) => removeTemplate(key),
      "tab-menu-identify-self": (key) => identifySelf(key),
      "tab-menu-run-all": () => askRequest("rerun"),
    };
    for (const [id, action] of Object.entries(items)) {
      el(id)?.addEventListener("click", () => {
        const key = actions.menuTab;
        closeTabMenu();
        if (key !== null) action(key);
      });
    }
    document.addEventListener("click", (event) => {
      if (actions.menuTab === null) return;
      const menu = el("floating-tab-menu");
      if (menu?.contains(event.target) || actions.menuTrigger?.contains(event.target)) return;
      closeTabMenu();
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && actions.menuTab !== null) closeTabMenu();
    });
  }

  // ---- wiring -------------------------------------------------------------------------------

  tabs.useTabMenu({ toggle: toggleTabMenu, close: closeTabMenu });
  closeTabMenu();
  // What an opening or a closing leaves behind of the last session: its menu and its question.
  session.onLeave((opening) => {
    closeTabMenu();
    dropPendingRequest();
    if (opening) actions.identifyInFlight = false;
  });
  el("session-ai-run-btn")?.addEventListener("click", () => askRequest("run"));
  const root = el("session-ai-tab-panels-root");
  root?.addEventListener("click", (event) => {
    if (interceptResultLink(event, root)) return;
    const button = event.target instanceof Element ? event.target.closest(".tab-empty-action") : null;
    if (!button || !root.contains(button) || button.disabled) return;
    if (button.dataset.emptyAction === "transcript") askRequest("run");
    else if (button.dataset.emptyAction === "analyze") askRequest("analyze", button.dataset.templateId ?? "");
  });
  root?.addEventListener("auxclick", (event) => interceptResultLink(event, root));
  el("ai-regen-modal-confirm")?.addEventListener("click", () => {
    const pending = actions.pendingRequest;
    dropPendingRequest();
    if (pending && isOpen(pending.sessionId)) startRequest(pending.kind, pending.templateId);
  });
  el("ai-regen-modal-cancel")?.addEventListener("click", () => dropPendingRequest());
  wireTabMenu();
}
