// The session detail: opening and closing, the tab strip, AI results and actions, the
// analysis-template library.
import { routes } from "../shared/routes.js";
import { getLanguage, onLanguageChange, translate } from "../shared/i18n.js";
import { durationBucket, latencyBucket } from "./account-rules.js";
import {
  failureDetail,
  isBlank,
  isBusyStatus,
  jobTab,
  libraryKey,
  libraryTemplates,
  orphanKeys,
  orphanLabel,
  pipelineHasContent,
  restoredScrollTop,
  saveScroll,
  statusLine,
  tabContent,
  tabList,
  tabSignature,
  templateEntries,
  audioState,
} from "./detail-rules.js";
import { interceptResultLink, markdownFragment, markdownPlainText } from "./markdown.js";
import { sameId } from "./session-list-rules.js";

const POLL_MS = 3500;
const QUIET_MS = 520;
const NO_CACHE = { "Cache-Control": "no-cache" };
const ACTIVE_ERROR_TAB = "*active*";

const panel = {
  // Each opening gets its own token; the reads of an earlier opening compare it and drop out.
  open: null,
  item: null,
  tabs: ["transcript"],
  views: new Map(),
  active: "transcript",
  remembered: "transcript",
  userPicked: false,
  busyAtLastRender: false,
  awaitingRender: new Set(),
  builtSignature: null,
  loading: false,
  quiet: false,
  quietTimer: null,
  transcriptFailed: false,
  transcriptFetchInFlight: false,
  scrollToTop: false,
  poll: null,
  identifyInFlight: false,
  // The AI starts on their way, by session and action.
  starting: new Set(),
  pendingRequest: null,
  menuTab: null,
  menuTrigger: null,
  libraryGeneration: 0,
};

// What the detail needs, handed in by the page's wiring (pages/main.js): its elements by their id
// in the markup, the API, the bridge and what it must ask of the other parts.
let els = {};
let apiClient,
  mainState,
  showToast,
  authHeaders,
  currentUser,
  requireSignedIn,
  trackEvent,
  loadSessions,
  loadSessionAudio,
  relabelPlayer,
  stopPlayer,
  transcriptView,
  closeSearch,
  refreshSearch,
  openAttachModal,
  readVoiceProfileStatus;
const el = (id) => els[id] ?? null;

// The "+" of the tab strip is made with the strip.
const addButton = () => el("session-ai-tab-strip")?.querySelector("#session-ai-tab-add") ?? null;

function isOpen(sessionId) {
  return sameId(mainState.openSessionId, sessionId);
}

function readSession(sessionId) {
  return apiClient.get(routes.session(sessionId), { headers: { ...NO_CACHE } });
}

function readTranscript(sessionId) {
  return apiClient.get(routes.sessionTranscription(sessionId), { headers: { ...NO_CACHE } });
}

function asDocument(data) {
  return data !== null && typeof data === "object" && !Array.isArray(data) ? data : null;
}

// A fresh answer without a transcript never hides the one already shown.
function keepTranscript(answer) {
  const current = mainState.sessionDoc?.transcription_text;
  if (isBlank(answer.transcription_text) && !isBlank(current)) answer.transcription_text = current;
  return answer;
}

function listItem(sessionId) {
  const sessions = Array.isArray(mainState.sessions) ? mainState.sessions : [];
  return sessions.find((session) => sameId(session?.id, sessionId)) ?? null;
}

// The document, or the list item standing in for it until the first read answers.
function currentSource() {
  if (mainState.openSessionId === null || mainState.openSessionId === undefined) return null;
  return mainState.sessionDoc ?? listItem(mainState.openSessionId) ?? panel.item;
}

function hasTranscript(source) {
  return !isBlank(source?.transcription_text);
}

// ---- tab strip ------------------------------------------------------------------------------

function transcriptArea() {
  return panel.views.get("transcript")?.area ?? null;
}

// The ids of a tab's elements: a template's key is stored data, so it goes behind a prefix that
// no fixed id of the strip has ("add" must not give the id of the "+"), encoded so that a blank
// or any other character makes no broken id.
function tabIdPart(key, kind) {
  return kind === "transcript" ? "transcript" : `tpl-${encodeURIComponent(key)}`;
}

function makeTab(key, kind, label, tooltip) {
  const part = tabIdPart(key, kind);
  const group = document.createElement("div");
  group.className = "session-ai-tab-group";
  if (kind === "orphan") group.classList.add("session-ai-tab-group--orphan");
  group.setAttribute("role", "presentation");

  const tab = document.createElement("button");
  tab.type = "button";
  tab.id = `session-ai-tab-${part}`;
  tab.className = "session-ai-tab";
  tab.setAttribute("role", "tab");
  tab.setAttribute("aria-controls", `session-ai-panel-${part}`);
  if (kind === "transcript") tab.dataset.i18n = "session.transcript";
  tab.textContent = label;
  if (tooltip) tab.title = tooltip;
  tab.addEventListener("click", () => {
    panel.userPicked = true;
    panel.remembered = key;
    selectTab(key);
  });

  const trigger = document.createElement("button");
  trigger.type = "button";
  trigger.className = "session-ai-tab-menu-trigger";
  trigger.textContent = "⋯";
  trigger.title = translate("session.moreActions");
  trigger.setAttribute("aria-label", translate("session.moreActions"));
  trigger.setAttribute("aria-haspopup", "menu");
  trigger.addEventListener("click", (event) => {
    event.stopPropagation();
    toggleTabMenu(key, trigger);
  });
  group.append(tab, trigger);

  const view = document.createElement("div");
  view.id = `session-ai-panel-${part}`;
  view.className = "session-ai-panel";
  view.setAttribute("role", "tabpanel");
  view.setAttribute("aria-labelledby", tab.id);
  const status = document.createElement("div");
  status.id = `tab-ai-status-${part}`;
  status.className = "tab-ai-status";
  view.append(status);
  let stale = null;
  let area;
  if (kind === "transcript") {
    area = document.createElement("div");
    area.className = "session-transcript";
  } else {
    if (kind === "template") {
      stale = document.createElement("div");
      stale.id = `session-ai-stale-${part}`;
      stale.className = "session-ai-stale";
      stale.hidden = true;
      view.append(stale);
    }
    area = document.createElement("div");
    area.id = `session-analysis-md-${part}`;
    area.className = "markdown-body";
  }
  view.append(area);
  return { key, kind, group, tab, trigger, view, status, stale, area, shown: null };
}

function buildTabStrip(entries, orphans, signature) {
  const strip = el("session-ai-tab-strip");
  const root = el("session-ai-tab-panels-root");
  closeTabMenu();
  panel.views = new Map();
  panel.awaitingRender = new Set();
  const views = [makeTab("transcript", "transcript", translate("session.transcript"))];
  for (const entry of entries) views.push(makeTab(entry.id, "template", entry.title));
  for (const key of orphans)
    views.push(makeTab(key, "orphan", orphanLabel(key), translate("session.deletedTemplateTitle", { id: key })));
  for (const view of views) panel.views.set(view.key, view);

  const add = document.createElement("button");
  add.type = "button";
  add.id = "session-ai-tab-add";
  add.className = "session-ai-tab-add";
  add.textContent = "+";
  add.title = translate("session.addTemplate");
  add.setAttribute("aria-label", translate("session.addTemplate"));
  add.disabled = mainState.openSessionId === null || mainState.openSessionId === undefined;
  add.addEventListener("click", () => openAttachModal());

  strip?.replaceChildren(...views.map((view) => view.group), add);
  root?.replaceChildren(...views.map((view) => view.view));
  panel.tabs = tabList(entries, orphans);
  if (panel.tabs.includes(panel.remembered)) {
    selectTab(panel.remembered);
    panel.userPicked = true;
  } else {
    panel.remembered = "transcript";
    selectTab("transcript");
  }
  panel.builtSignature = signature;
}

function selectTab(key) {
  if (!panel.views.has(key)) return;
  panel.active = key;
  for (const view of panel.views.values()) {
    const active = view.key === key;
    view.tab.setAttribute("aria-selected", active ? "true" : "false");
    view.tab.classList.toggle("is-active", active);
    view.group.classList.toggle("session-ai-tab-group--active", active);
    view.view.classList.toggle("is-active", active);
    view.view.hidden = !active;
  }
  if (key !== "transcript" && panel.awaitingRender.has(key)) {
    const source = currentSource();
    if (source) renderTabContent(panel.views.get(key), source, templateEntries(source, translate));
  }
}

// ---- rendering ------------------------------------------------------------------------------

function emptyState(text, action, label, templateId) {
  const block = document.createElement("div");
  block.className = "tab-empty-state";
  const line = document.createElement("p");
  line.className = "tab-empty-text";
  line.textContent = text;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn primary tab-empty-action";
  button.dataset.emptyAction = action;
  if (templateId !== undefined) button.dataset.templateId = templateId;
  button.textContent = label;
  block.append(line, button);
  return block;
}

function renderTabContent(view, source, entries) {
  panel.awaitingRender.delete(view.key);
  const content = tabContent(source, entries, view.key, "");
  if (!isBlank(content)) {
    if (view.shown !== content) {
      view.area.replaceChildren(markdownFragment(content));
      view.shown = content;
    }
    view.area.classList.remove("markdown-body--empty");
  } else {
    const title = entries.find((entry) => entry.id === view.key)?.title || view.key;
    const label = `${translate("session.generateLabel")} ${title}`;
    const marker = `\u0000empty\u0000${translate("session.noContentYet")}\u0000${label}`;
    if (view.shown !== marker) {
      view.area.replaceChildren(emptyState(translate("session.noContentYet"), "analyze", label, view.key));
      view.shown = marker;
    }
    view.area.classList.add("markdown-body--empty");
  }
}

function renderTranscriptArea(source) {
  const area = transcriptArea();
  if (!area) return;
  let marker;
  let fill;
  area.classList.remove("session-transcript--silent-pending", "has-empty-state");
  if (panel.loading && panel.quiet) {
    marker = "quiet";
    fill = () => [];
    area.classList.add("session-transcript--silent-pending");
  } else if (panel.loading) {
    const text = translate("session.loadingTranscriptContent");
    marker = `loading\u0000${text}`;
    fill = () => [loadingLine(text)];
  } else if (hasTranscript(source)) {
    const view = transcriptView(source);
    marker = `view\u0000${JSON.stringify(source.speaker_identity ?? null)}\u0000${source.transcription_text}`;
    fill = () => [view.build()].filter(Boolean);
  } else if (panel.transcriptFailed) {
    const text = translate("session.loadTranscriptFailed");
    marker = `failed\u0000${text}`;
    fill = () => [loadingLine(text)];
  } else {
    const text = translate("session.noTranscriptYet");
    const label = translate("session.startTranscribe");
    marker = `empty\u0000${text}\u0000${label}`;
    fill = () => [emptyState(text, "transcript", label)];
    area.classList.add("has-empty-state");
  }
  const view = panel.views.get("transcript");
  if (view.shown !== marker) {
    area.replaceChildren(...fill());
    view.shown = marker;
  }
}

function loadingLine(text) {
  const line = document.createElement("p");
  line.className = "session-transcript-note";
  line.textContent = text;
  return line;
}

function render() {
  const source = currentSource();
  if (!source) return;
  const area = transcriptArea();
  const saved = !panel.scrollToTop && area ? saveScroll(area) : null;

  const entries = templateEntries(source, translate);
  const orphans = orphanKeys(source, entries);
  const signature = tabSignature(entries, orphans);
  if (signature !== panel.builtSignature) buildTabStrip(entries, orphans, signature);

  const busy = isBusyStatus(source.ai_status);
  const runAll = el("session-ai-run-btn");
  if (runAll) runAll.disabled = busy;
  const add = addButton();
  if (add) add.disabled = busy || mainState.openSessionId === null || mainState.openSessionId === undefined;

  const status = statusLine(source, entries, translate);
  const statusTab = status === null ? null : status.tab === ACTIVE_ERROR_TAB ? panel.active : status.tab;
  for (const view of panel.views.values()) view.status.textContent = view.key === statusTab ? status.text : "";

  renderTranscriptArea(source);

  for (const view of panel.views.values()) {
    if (view.kind === "transcript") continue;
    if (view.key === panel.active) renderTabContent(view, source, entries);
    else panel.awaitingRender.add(view.key);
    if (view.stale) {
      const entry = entries.find((e) => e.id === view.key);
      const showHint = Boolean(entry?.stale) && !isBlank(tabContent(source, entries, view.key, ""));
      view.stale.textContent = showHint ? translate("session.promptChangedHint") : "";
      view.stale.hidden = !showHint;
    }
  }

  if (busy && !panel.userPicked) {
    const tab = jobTab(source.ai_status);
    if (panel.tabs.includes(tab)) selectTab(tab);
  }
  if (!busy && panel.busyAtLastRender) panel.userPicked = false;
  panel.busyAtLastRender = busy;

  const withTranscript = hasTranscript(source);
  for (const button of el("session-ai-tab-panels-root")?.querySelectorAll(".tab-empty-action") ?? []) {
    button.disabled = button.dataset.emptyAction === "transcript" ? busy : busy || !withTranscript;
  }

  refreshSearch();

  const after = transcriptArea();
  if (!after) return;
  if (panel.scrollToTop) {
    after.scrollTop = 0;
    panel.scrollToTop = false;
  } else if (saved) {
    after.scrollTop = restoredScrollTop(saved, after);
  }
}

// ---- opening and closing --------------------------------------------------------------------

function markActiveRow(sessionId) {
  for (const row of document.querySelectorAll("#sessions .session-item")) {
    row.classList.toggle("active", sameId(row.dataset.id, sessionId));
  }
}

function showEmptyState(key) {
  const details = el("session-details");
  const empty = el("session-empty-state");
  if (details) details.hidden = true;
  if (!empty) return;
  empty.hidden = false;
  let line = empty.querySelector("p");
  if (!line) {
    line = document.createElement("p");
    empty.append(line);
  }
  line.dataset.i18n = key;
  line.textContent = translate(key);
}

function clearQuietTimer() {
  if (panel.quietTimer !== null) clearTimeout(panel.quietTimer);
  panel.quietTimer = null;
}

function dropPendingRequest() {
  panel.pendingRequest = null;
  const modal = el("ai-regen-modal");
  if (modal) modal.style.display = "none";
}

function formatSpan(item) {
  const start = new Date(Number(item.start_time) * 1000);
  const end = new Date(Number(item.end_time) * 1000);
  return `${start.toLocaleString()} - ${end.toLocaleTimeString()}`;
}

export async function openSessionDetails(sessionId) {
  const item = listItem(sessionId);
  if (!item) return;
  const id = item.id;
  const token = { id, sessionDone: false, transcriptDone: false, transcript: "", transcriptFailed: false };
  panel.open = token;
  panel.item = item;
  mainState.openSessionId = id;
  markActiveRow(id);
  clearQuietTimer();
  closeTabMenu();
  dropPendingRequest();
  panel.transcriptFailed = false;
  panel.transcriptFetchInFlight = false;
  panel.identifyInFlight = false;

  const name = String(item.name ?? "");
  const path = typeof item.file_path === "string" ? item.file_path : "";
  const exportButton = el("export-session-audio-btn");
  const audio = audioState(item);
  mainState.openAudioState = audio;
  if (audio !== "ready") {
    stopPolling();
    if (exportButton) exportButton.disabled = true;
    // Whatever played for the previous session stops with it.
    stopPlayer();
    mainState.sessionDoc = null;
    const key =
      { failed: "session.audioProcessingFailed", none: "session.noAudioData" }[audio] ?? "session.preparingAudioData";
    showEmptyState(key);
    closeSearch();
    return;
  }

  if (exportButton) exportButton.disabled = false;
  const empty = el("session-empty-state");
  if (empty) empty.hidden = true;
  const details = el("session-details");
  if (details) details.hidden = false;
  closeSearch();
  stopPolling();
  panel.userPicked = false;
  panel.busyAtLastRender = false;
  panel.remembered = "transcript";
  panel.scrollToTop = true;
  selectTab("transcript");
  const area = transcriptArea();
  if (area) area.scrollTop = 0;
  const title = el("detail-title");
  if (title) title.textContent = name;
  const time = el("detail-time");
  if (time) time.textContent = formatSpan(item);

  const sessionRead = readSession(id);
  loadSessionAudio(id, path);

  mainState.sessionDoc = null;
  panel.loading = true;
  panel.quiet = true;
  render();
  panel.quietTimer = setTimeout(() => {
    panel.quietTimer = null;
    if (panel.open !== token || !panel.loading) return;
    panel.quiet = false;
    render();
  }, QUIET_MS);

  const transcriptRead = readTranscript(id);

  const finish = () => {
    if (panel.open !== token || !token.sessionDone || !token.transcriptDone) return;
    clearQuietTimer();
    panel.quiet = false;
    panel.loading = false;
    panel.transcriptFailed = token.transcriptFailed;
    render();
  };
  sessionRead
    .then(
      ({ data }) => {
        if (panel.open !== token) return;
        const doc = asDocument(data);
        if (!doc) {
          startPolling(item);
          return;
        }
        if (!isBlank(token.transcript)) doc.transcription_text = token.transcript;
        mainState.sessionDoc = doc;
        render();
        startPolling(doc);
      },
      () => {
        if (panel.open === token) startPolling(item);
      },
    )
    .finally(() => {
      token.sessionDone = true;
      finish();
    });
  transcriptRead
    .then(
      ({ data }) => {
        if (panel.open !== token) return;
        const text = data?.transcription_text;
        if (isBlank(text)) return;
        token.transcript = text;
        if (mainState.sessionDoc) mainState.sessionDoc.transcription_text = text;
      },
      () => {
        token.transcriptFailed = true;
      },
    )
    .finally(() => {
      token.transcriptDone = true;
      finish();
    });
}

export function closeSessionDetails() {
  panel.open = null;
  panel.item = null;
  mainState.openSessionId = null;
  mainState.sessionDoc = null;
  clearQuietTimer();
  stopPolling();
  closeTabMenu();
  dropPendingRequest();
  panel.loading = false;
  panel.quiet = false;
  showEmptyState("session.selectToView");
  stopPlayer();
  closeSearch();
  const add = addButton();
  if (add) add.disabled = true;
  const exportButton = el("export-session-audio-btn");
  if (exportButton) exportButton.disabled = true;
}

// ---- polling --------------------------------------------------------------------------------

function stopPolling() {
  if (panel.poll) clearInterval(panel.poll.timer);
  panel.poll = null;
}

function startPolling(source) {
  stopPolling();
  if (!isBusyStatus(source?.ai_status)) return;
  const poll = { timer: null, inFlight: false };
  poll.timer = setInterval(() => pollTick(poll), POLL_MS);
  panel.poll = poll;
}

async function pollTick(poll) {
  if (panel.poll !== poll || poll.inFlight) return;
  const sessionId = mainState.openSessionId;
  if (sessionId === null || sessionId === undefined) {
    stopPolling();
    return;
  }
  poll.inFlight = true;
  let answer;
  try {
    answer = asDocument((await readSession(sessionId)).data);
  } catch {
    if (panel.poll === poll) stopPolling();
    return;
  } finally {
    poll.inFlight = false;
  }
  if (panel.poll !== poll || !isOpen(sessionId)) return;
  if (answer) {
    mainState.sessionDoc = keepTranscript(answer);
    render();
    if (isBusyStatus(answer.ai_status)) {
      if (answer.ai_status !== "transcribing" && isBlank(answer.transcription_text) && !panel.transcriptFetchInFlight) {
        fetchTranscriptWhileBusy(sessionId);
      }
      return;
    }
  }
  stopPolling();
  loadSessions();
  if (!isOpen(sessionId)) return;
  // A transcript on screen stays (and so does the reader's place) while the final one is read.
  panel.loading = !hasTranscript(mainState.sessionDoc);
  panel.quiet = false;
  render();
  try {
    const text = (await readTranscript(sessionId)).data?.transcription_text;
    if (!isOpen(sessionId)) return;
    if (mainState.sessionDoc) {
      if (!isBlank(text)) mainState.sessionDoc.transcription_text = text;
      else if (!isBlank(answer?.transcription_text))
        mainState.sessionDoc.transcription_text = answer.transcription_text;
    }
  } catch {
    // the document keeps what it has
  }
  if (!isOpen(sessionId)) return;
  panel.loading = false;
  render();
}

async function fetchTranscriptWhileBusy(sessionId) {
  panel.transcriptFetchInFlight = true;
  panel.loading = !hasTranscript(mainState.sessionDoc);
  panel.quiet = false;
  render();
  try {
    const text = (await readTranscript(sessionId)).data?.transcription_text;
    panel.transcriptFetchInFlight = false;
    if (!isOpen(sessionId)) return;
    if (!isBlank(text) && mainState.sessionDoc) mainState.sessionDoc.transcription_text = text;
  } catch {
    panel.transcriptFetchInFlight = false;
    if (!isOpen(sessionId)) return;
  }
  panel.loading = false;
  render();
}

// Reading the session again after its templates changed (attach, sync, remove).
export async function reloadOpenSession() {
  const sessionId = mainState.openSessionId;
  if (sessionId === null || sessionId === undefined) return;
  try {
    const answer = asDocument((await readSession(sessionId)).data);
    if (!answer || !isOpen(sessionId)) return;
    mainState.sessionDoc = keepTranscript(answer);
    render();
    startPolling(answer);
  } catch (error) {
    console.error("session reload failed:", error);
  }
}

// ---- AI requests ----------------------------------------------------------------------------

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

function requestHasContent(kind, templateId, source, entries) {
  if (kind === "run" || kind === "rerun") return pipelineHasContent(source, entries);
  if (kind === "transcribe") return hasTranscript(source);
  return !isBlank(tabContent(source, entries, templateId, transcriptView(source).plainText));
}

function askRequest(kind, templateId) {
  if (mainState.openSessionId === null || mainState.openSessionId === undefined) return;
  if (!requireSignedIn()) return;
  const source = currentSource();
  const entries = templateEntries(source, translate);
  if (!requestHasContent(kind, templateId, source, entries)) {
    startRequest(kind, templateId);
    return;
  }
  panel.pendingRequest = { kind, templateId, sessionId: mainState.openSessionId };
  const message = el("ai-regen-modal-msg");
  if (message)
    message.textContent = translate("session.confirmRegenerateLabel", {
      label: requestLabel(kind, templateId, entries),
    });
  const modal = el("ai-regen-modal");
  if (modal) modal.style.display = "flex";
}

async function startRequest(kind, templateId) {
  const sessionId = mainState.openSessionId;
  if (sessionId === null || sessionId === undefined) return;
  if (!requireSignedIn()) return;
  // One start per session and action until its answer (and the read after it) is in: a second
  // click would be refused as busy, and its failure toast would speak of a job that started.
  const key = `${sessionId}\u0000${REQUESTS[kind].action}`;
  if (panel.starting.has(key)) return;
  panel.starting.add(key);
  try {
    await sendStart(kind, templateId, sessionId);
  } finally {
    panel.starting.delete(key);
  }
}

async function sendStart(kind, templateId, sessionId) {
  const startedAt = Date.now();
  panel.userPicked = false;
  const tab = requestTab(kind, templateId);
  if (panel.tabs.includes(tab)) {
    panel.remembered = tab;
    selectTab(tab);
  }
  const userId = currentUser()?.id ?? null;
  trackEvent("analysis_started", userId, String(sessionId), {
    mode: kind === "analyze" ? "single" : "batch",
    template_id: kind === "analyze" ? templateId : null,
  });
  try {
    const headers = await authHeaders({});
    const url = routes.sessionAi(sessionId, REQUESTS[kind].action);
    await apiClient.post(url, kind === "analyze" ? { template_id: templateId } : undefined, { headers });
    const answer = asDocument((await readSession(sessionId)).data);
    if (!isOpen(sessionId) || !answer) return;
    mainState.sessionDoc = keepTranscript(answer);
    render();
    startPolling(answer);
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

// ---- tab menu -------------------------------------------------------------------------------

function closeTabMenu() {
  const menu = el("floating-tab-menu");
  if (menu) menu.hidden = true;
  panel.menuTrigger?.classList.remove("session-ai-tab-menu-trigger--open");
  panel.menuTab = null;
  panel.menuTrigger = null;
}

function setItem(id, { shown = true, disabled = false, label } = {}) {
  const item = el(id);
  if (!item) return;
  item.hidden = !shown;
  item.disabled = disabled;
  if (label !== undefined) item.textContent = label;
}

function voiceEnrolled() {
  return mainState.voiceProfileStatus?.enrolled === true;
}

function setIdentifyItem(source) {
  setItem("tab-menu-identify-self", {
    shown: true,
    disabled: isBusyStatus(source.ai_status) || !hasTranscript(source) || !voiceEnrolled() || panel.identifyInFlight,
  });
}

// The profile may have been enrolled or deleted in its dialog since it was last read: the item
// follows the stored profile, not the one of the page's start.
function followVoiceProfile(trigger) {
  readVoiceProfileStatus().then(() => {
    const source = currentSource();
    if (panel.menuTab === "transcript" && panel.menuTrigger === trigger && source) setIdentifyItem(source);
  });
}

function toggleTabMenu(key, trigger) {
  if (panel.menuTab === key && panel.menuTrigger === trigger) {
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
  panel.menuTab = key;
  panel.menuTrigger = trigger;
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
  const sessionId = mainState.openSessionId;
  if (sessionId === null || sessionId === undefined || key === "transcript") return;
  if (!requireSignedIn()) return;
  try {
    const headers = await authHeaders({});
    await apiClient.post(routes.sessionTemplateSync(sessionId, key), undefined, { headers });
  } catch (error) {
    if (isOpen(sessionId)) failureToast("session.syncTemplateFailedPrefix", error);
    return;
  }
  if (!isOpen(sessionId)) return;
  await reloadOpenSession();
  showToast(translate("session.syncTemplateSuccess"));
}

async function removeTemplate(key) {
  const sessionId = mainState.openSessionId;
  if (sessionId === null || sessionId === undefined || key === "transcript") return;
  if (!requireSignedIn()) return;
  try {
    const headers = await authHeaders({});
    await apiClient.delete(routes.sessionTemplate(sessionId, key), { headers });
  } catch (error) {
    if (isOpen(sessionId)) failureToast("session.removeTemplateFailedPrefix", error);
    return;
  }
  if (!isOpen(sessionId)) return;
  if (panel.remembered === key) {
    panel.remembered = "transcript";
    panel.userPicked = false;
  }
  await reloadOpenSession();
  showToast(translate("session.removeTemplateSuccess"));
}

async function identifySelf(key) {
  const sessionId = mainState.openSessionId;
  if (key !== "transcript" || sessionId === null || sessionId === undefined || panel.identifyInFlight) return;
  panel.identifyInFlight = true;
  try {
    let headers = {};
    try {
      headers = await authHeaders({});
    } catch {
      headers = {};
    }
    const identified = await apiClient.post(routes.sessionAi(sessionId, "identify-self"), undefined, { headers });
    const answer = asDocument((await readSession(sessionId)).data);
    if (isOpen(sessionId)) {
      if (answer) {
        mainState.sessionDoc = keepTranscript(answer);
        render();
      }
      const recognised = identified?.data?.speaker_identity?.self_identified === true;
      showToast(translate(recognised ? "session.identifySelfSuccess" : "session.identifySelfNotRecognised"));
    }
  } catch (error) {
    if (isOpen(sessionId)) failureToast("session.identifySelfFailedPrefix", error);
  } finally {
    panel.identifyInFlight = false;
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
      const key = panel.menuTab;
      closeTabMenu();
      if (key !== null) action(key);
    });
  }
  document.addEventListener("click", (event) => {
    if (panel.menuTab === null) return;
    const menu = el("floating-tab-menu");
    if (menu?.contains(event.target) || panel.menuTrigger?.contains(event.target)) return;
    closeTabMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && panel.menuTab !== null) closeTabMenu();
  });
}

// ---- the library of templates ---------------------------------------------------------------

// Reads the library; a change of it rebuilds the strip (the transcript keeps its place).
export async function loadTemplateLibrary() {
  const generation = ++panel.libraryGeneration;
  let next;
  try {
    const { data } = await apiClient.get(routes.analysisTemplates(), {
      headers: { ...NO_CACHE, "x-kestan-language": getLanguage() },
    });
    next = libraryTemplates(data);
  } catch {
    if (generation !== panel.libraryGeneration) return;
    if (mainState.templateLibrary.length > 0) {
      mainState.templateLibrary = [];
      panel.builtSignature = null;
      render();
    }
    return;
  }
  if (generation !== panel.libraryGeneration) return;
  const changed = libraryKey(next) !== libraryKey(mainState.templateLibrary);
  mainState.templateLibrary = next;
  if (changed) panel.builtSignature = null;
  render();
}

// ---- what the content search reads -----------------------------------------------------------

// The tabs in order with their plain texts and the element that shows each.
export function searchableTabs() {
  const source = currentSource();
  if (!source) return [];
  const entries = templateEntries(source, translate);
  return panel.tabs
    .filter((key) => panel.views.has(key))
    .map((key) => {
      const view = panel.views.get(key);
      if (key === "transcript") {
        const plain = transcriptView(source).plainText;
        let text = plain;
        if (isBlank(plain)) {
          const shown = view.area.textContent ?? "";
          text =
            view.area.classList.contains("has-empty-state") ||
            shown.includes(translate("session.loadingTranscriptContent"))
              ? ""
              : shown;
        }
        return { key, title: translate("session.transcript"), text, element: view.area };
      }
      const content = tabContent(source, entries, key, "");
      const title = entries.find((entry) => entry.id === key)?.title ?? key;
      return { key, title, text: isBlank(content) ? "" : markdownPlainText(content), element: view.area };
    });
}

export function activeTabKey() {
  return panel.active;
}

// Selects a tab the way a click does.
export function activateTab(key) {
  if (!panel.views.has(key)) return;
  panel.userPicked = true;
  panel.remembered = key;
  selectTab(key);
}

// ---- wiring ---------------------------------------------------------------------------------

export function installDetail(deps) {
  ({
    elements: els,
    api: apiClient,
    state: mainState,
    showToast,
    authHeaders,
    currentUser,
    requireSignedIn,
    trackEvent,
    loadSessions,
    loadSessionAudio,
    relabelPlayer,
    stopPlayer,
    transcriptView,
    closeSearch,
    refreshSearch,
    openAttachModal,
    readVoiceProfileStatus,
  } = deps);
  buildTabStrip([], [], tabSignature([], []));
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
    const pending = panel.pendingRequest;
    dropPendingRequest();
    if (pending && isOpen(pending.sessionId)) startRequest(pending.kind, pending.templateId);
  });
  el("ai-regen-modal-cancel")?.addEventListener("click", () => dropPendingRequest());
  wireTabMenu();
  onLanguageChange(() => {
    relabelPlayer();
    panel.builtSignature = null;
    for (const view of panel.views.values()) view.shown = null;
    render();
  });
}
