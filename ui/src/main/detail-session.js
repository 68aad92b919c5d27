// Opening a session in the detail: its document and transcript read side by side, the empty
// states, closing, and the polling while a job of the session runs.
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { shownSessionName } from "../shared/stored-text-rules.js";
import { asDocument, audioState, hasTranscript, isBlank, isBusyStatus, keepTranscript } from "./detail-rules.js";
import { sameId } from "./session-list-rules.js";
import { nextTask } from "../shared/tasks.js";

const POLL_MS = 3500;
const QUIET_MS = 520;
const NO_CACHE = { "Cache-Control": "no-cache" };

function formatSpan(item) {
  const start = new Date(Number(item.start_time) * 1000);
  const end = new Date(Number(item.end_time) * 1000);
  return `${start.toLocaleString()} - ${end.toLocaleTimeString()}`;
}

// deps: elements, api, state, tabs (the detail's tab strip), loadSessions, loadSessionAudio,
// stopPlayer, closeSearch.
export function createDetailSession(deps) {
  const { elements, api, state, tabs, loadSessions, loadSessionAudio, stopPlayer, closeSearch } = deps;
  const el = (id) => elements[id] ?? null;
  const { opened, render } = tabs;
  // Each opening gets its own token; the reads of an earlier opening compare it and drop out.
  const session = { open: null, quietTimer: null, transcriptFetchInFlight: false, poll: null };
  // Called as a session opens (true) or closes (false), for what the AI actions hold of the last.
  const leaveListeners = new Set();

  const isOpen = (sessionId) => sameId(state.openSessionId, sessionId);

  function readSession(sessionId) {
    return api.get(routes.session(sessionId), { headers: { ...NO_CACHE } });
  }

  function readTranscript(sessionId) {
    return api.get(routes.sessionTranscription(sessionId), { headers: { ...NO_CACHE } });
  }

  // A fresh answer of the open session becomes its document and is drawn.
  function showAnswer(answer) {
    state.sessionDoc = keepTranscript(answer, state.sessionDoc);
    render();
  }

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
    if (session.quietTimer !== null) clearTimeout(session.quietTimer);
    session.quietTimer = null;
  }

  async function openSessionDetails(sessionId) {
    const sessions = Array.isArray(state.sessions) ? state.sessions : [];
    const item = sessions.find((entry) => sameId(entry?.id, sessionId)) ?? null;
    if (!item) return;
    const id = item.id;
    const token = { id, sessionDone: false, transcriptDone: false, transcript: "", transcriptFailed: false };
    session.open = token;
    opened.item = item;
    state.openSessionId = id;
    markActiveRow(id);
    clearQuietTimer();
    for (const listener of leaveListeners) listener(true);
    opened.transcriptFailed = false;
    session.transcriptFetchInFlight = false;

    const name = String(item.name ?? "");
    const path = typeof item.file_path === "string" ? item.file_path : "";
    const exportButton = el("export-session-audio-btn");
    const audio = audioState(item);
    state.openAudioState = audio;
    if (audio !== "ready") {
      stopPolling();
      if (exportButton) exportButton.disabled = true;
      // Whatever played for the previous session stops with it.
      stopPlayer();
      state.sessionDoc = null;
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
    tabs.showFromStart();
    const title = el("detail-title");
    if (title) title.textContent = shownSessionName(name, translate);
    const time = el("detail-time");
    if (time) time.textContent = formatSpan(item);

    const sessionRead = readSession(id);
    loadSessionAudio(id, path);

    state.sessionDoc = null;
    opened.loading = true;
    opened.quiet = true;
    render();
    session.quietTimer = setTimeout(() => {
      session.quietTimer = null;
      if (session.open !== token || !opened.loading) return;
      opened.quiet = false;
      render();
    }, QUIET_MS);

    const transcriptRead = readTranscript(id);

    // Both reads done: the transcript's lines are found in a task of their own, and its first
    // screen drawn in the next, so neither waits in the task of the last answer.
    const finish = () => {
      if (session.open !== token || !token.sessionDone || !token.transcriptDone) return;
      clearQuietTimer();
      nextTask(() => {
        if (session.open !== token) return;
        tabs.prepareTranscript();
        nextTask(() => {
          if (session.open !== token) return;
          opened.quiet = false;
          opened.loading = false;
          opened.transcriptFailed = token.transcriptFailed;
          render();
        });
      });
    };
    sessionRead
      .then(
        ({ data }) => {
          if (session.open !== token) return;
          const doc = asDocument(data);
          if (!doc) {
            startPolling(item);
            return;
          }
          if (!isBlank(token.transcript)) doc.transcription_text = token.transcript;
          state.sessionDoc = doc;
          render();
          startPolling(doc);
        },
        () => {
          if (session.open === token) startPolling(item);
        },
      )
      .finally(() => {
        token.sessionDone = true;
        finish();
      });
    transcriptRead
      .then(
        ({ data }) => {
          if (session.open !== token) return;
          const text = data?.transcription_text;
          if (isBlank(text)) return;
          token.transcript = text;
          if (state.sessionDoc) state.sessionDoc.transcription_text = text;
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

  function closeSessionDetails() {
    session.open = null;
    opened.item = null;
    state.openSessionId = null;
    state.sessionDoc = null;
    clearQuietTimer();
    stopPolling();
    for (const listener of leaveListeners) listener(false);
    opened.loading = false;
    opened.quiet = false;
    showEmptyState("session.selectToView");
    stopPlayer();
    closeSearch();
    const add = tabs.addButton();
    if (add) add.disabled = true;
    const exportButton = el("export-session-audio-btn");
    if (exportButton) exportButton.disabled = true;
  }

  // ---- polling ------------------------------------------------------------------------------

  function stopPolling() {
    if (session.poll) clearInterval(session.poll.timer);
    session.poll = null;
  }

  function startPolling(source) {
    stopPolling();
    if (!isBusyStatus(source?.ai_status)) return;
    const poll = { timer: null, inFlight: false };
    poll.timer = setInterval(() => pollTick(poll), POLL_MS);
    session.poll = poll;
  }

  async function pollTick(poll) {
    if (session.poll !== poll || poll.inFlight) return;
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined) {
      stopPolling();
      return;
    }
    poll.inFlight = true;
    let answer;
    try {
      answer = asDocument((await readSession(sessionId)).data);
    } catch {
      if (session.poll === poll) stopPolling();
      return;
    } finally {
      poll.inFlight = false;
    }
    if (session.poll !== poll || !isOpen(sessionId)) return;
    if (answer) {
      showAnswer(answer);
      if (isBusyStatus(answer.ai_status)) {
        if (
          answer.ai_status !== "transcribing" &&
          isBlank(answer.transcription_text) &&
          !session.transcriptFetchInFlight
        ) {
          fetchTranscriptWhileBusy(sessionId);
        }
        return;
      }
    }
    stopPolling();
    loadSessions();
    if (!isOpen(sessionId)) return;
    // A transcript on screen stays (and so does the reader's place) while the final one is read.
    opened.loading = !hasTranscript(state.sessionDoc);
    opened.quiet = false;
    render();
    try {
      const text = (await readTranscript(sessionId)).data?.transcription_text;
      if (!isOpen(sessionId)) return;
      if (state.sessionDoc) {
        if (!isBlank(text)) state.sessionDoc.transcription_text = text;
        else if (!isBlank(answer?.transcription_text)) state.sessionDoc.transcription_text = answer.transcription_text;
      }
    } catch {
      // the document keeps what it has
    }
    if (!isOpen(sessionId)) return;
    opened.loading = false;
    render();
  }

  async function fetchTranscriptWhileBusy(sessionId) {
    session.transcriptFetchInFlight = true;
    opened.loading = !hasTranscript(state.sessionDoc);
    opened.quiet = false;
    render();
    try {
      const text = (await readTranscript(sessionId)).data?.transcription_text;
      session.transcriptFetchInFlight = false;
      if (!isOpen(sessionId)) return;
      if (!isBlank(text) && state.sessionDoc) state.sessionDoc.transcription_text = text;
    } catch {
      session.transcriptFetchInFlight = false;
      if (!isOpen(sessionId)) return;
    }
    opened.loading = false;
    render();
  }

  // Reading the session again after its templates changed (attach, sync, remove).
  async function reloadOpenSession() {
    const sessionId = state.openSessionId;
    if (sessionId === null || sessionId === undefined) return;
    try {
      const answer = asDocument((await readSession(sessionId)).data);
      if (!answer || !isOpen(sessionId)) return;
      showAnswer(answer);
      startPolling(answer);
    } catch (error) {
      console.error("session reload failed:", error);
    }
  }

  return {
    openSessionDetails,
    closeSessionDetails,
    reloadOpenSession,
    readSession,
    showAnswer,
    startPolling,
    isOpen,
    onLeave(listener) {
      leaveListeners.add(listener);
    },
  };
}
