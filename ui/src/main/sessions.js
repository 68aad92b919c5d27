// The session list: loading with its fingerprint, the filter, rows and their menu, the
// width, import.
import { channels } from "../shared/channels.js";
import { setAttr, setText } from "../shared/elements.js";
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { shownSessionName } from "../shared/stored-text-rules.js";
import { audioState } from "./detail-rules.js";
import {
  KEY_RESIZE_STEP,
  LIST_TIMEOUT_MS,
  ROW_HEIGHT_GUESS_PX,
  filterSessions,
  listFingerprint,
  menuPosition,
  panelWidth,
  rowWindow,
  sameId,
  storedPanelWidth,
} from "./session-list-rules.js";

function emptyLine(key) {
  const line = document.createElement("div");
  line.className = "empty-state";
  line.textContent = translate(key);
  return line;
}

// One formatter each, made once: toLocaleString makes one for every call. The options are the
// ones toLocaleString and toLocaleTimeString use, so the texts are the same.
const NUMERIC = "numeric";
let dateTimeFormat = null;
let timeFormat = null;

function formatted(format, date) {
  return Number.isNaN(date.getTime()) ? "Invalid Date" : format.format(date);
}

function timeRange(session) {
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: NUMERIC,
    month: NUMERIC,
    day: NUMERIC,
    hour: NUMERIC,
    minute: NUMERIC,
    second: NUMERIC,
  });
  timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: NUMERIC, minute: NUMERIC, second: NUMERIC });
  const start = new Date(Number(session.start_time) * 1000);
  const end = new Date(Number(session.end_time) * 1000);
  return `${formatted(dateTimeFormat, start)} - ${formatted(timeFormat, end)}`;
}

// What a row shows of its session; a change of it builds the row again.
function rowText(session) {
  return `${String(session.name ?? "")}\u0000${session.start_time}\u0000${session.end_time}`;
}

function layoutRowWidth() {
  const row = document.querySelector(".bottom-layout");
  return row ? row.getBoundingClientRect().width : null;
}

// deps: elements, api, bridge, state, showToast, and what the list asks of the other parts:
// repaintLevelStrip, openSessionDetails, closeSessionDetails, openRenameSessionModal,
// askToDeleteSession.
export function createSessionList(deps) {
  const {
    elements,
    api,
    bridge,
    state,
    showToast,
    repaintLevelStrip,
    openSessionDetails,
    closeSessionDetails,
    openRenameSessionModal,
    askToDeleteSession,
  } = deps;
  const el = (id) => elements[id] ?? null;

  const list = {
    fingerprint: "",
    // Every load takes a number; an answer is used only when no later load has started, so an
    // answer that left before a delete never brings the deleted row back.
    generation: 0,
    openMenuSessionId: null,
    importing: false,
    resize: { dragging: false, startX: 0, startWidth: 0 },
    // The rows in the document, by session id, each with what it shows: kept while it stays
    // near the view and shows the same.
    rows: new Map(),
    // The sessions that pass the filter, in the list's order; their rows' height.
    shown: [],
    rowHeight: ROW_HEIGHT_GUESS_PX,
    measured: false,
    padding: null,
    space: null,
  };

  // ---- loading ----------------------------------------------------------------------------

  async function loadSessions() {
    const generation = ++list.generation;
    let answer;
    try {
      answer = await api.get(routes.sessions(), {
        headers: { "Cache-Control": "no-cache" },
        timeout: LIST_TIMEOUT_MS,
      });
    } catch (error) {
      console.error("Failed to fetch sessions:", error);
      return;
    }
    if (generation !== list.generation) return;
    const sessions = Array.isArray(answer.data) ? answer.data : [];
    const fingerprint = listFingerprint(sessions);
    const changed = fingerprint !== list.fingerprint;
    state.sessions = sessions;
    list.fingerprint = fingerprint;
    // The strip draws the sessions' spans: an unchanged list leaves it as it is.
    if (changed) {
      repaintLevelStrip();
      drawRows();
    }
    followOpenSession();
  }

  function followOpenSession() {
    const openId = state.openSessionId;
    if (openId === null || openId === undefined) return;
    const item = state.sessions.find((s) => sameId(s?.id, openId));
    if (!item) {
      closeSessionDetails();
      return;
    }
    const details = el("session-details");
    const title = el("detail-title");
    if (details && title && !details.hidden && details.style.display !== "none") {
      setText(title, shownSessionName(item.name, translate));
    }
    // The detail follows the session's audio: a merge that ends (with a file, failed or empty)
    // opens it again, and a session whose merged audio has just appeared gets its player.
    const audio = audioState(item);
    const newPath = audio === "ready" && item.file_path !== state.loadedAudioPath;
    if (audio !== state.openAudioState || newPath) openSessionDetails(item.id);
  }

  // ---- rendering --------------------------------------------------------------------------
  // Names and times go in as text, never as markup.
  function sessionRow(session) {
    const id = session.id;
    const name = shownSessionName(session.name, translate);
    const row = document.createElement("div");
    row.className = "session-item";
    row.dataset.id = String(id);
    if (sameId(id, state.openSessionId)) row.classList.add("active");
    if (sameId(id, list.openMenuSessionId)) row.classList.add("menu-open");

    const info = document.createElement("div");
    info.className = "session-info";
    const title = document.createElement("strong");
    title.className = "session-name";
    // Its own direction, so a Latin name in an Arabic list is cut at its end, not its start.
    title.dir = "auto";
    title.textContent = name;
    title.title = name;
    const time = document.createElement("small");
    time.className = "session-time";
    time.textContent = timeRange(session);
    info.append(title, time);

    const actions = document.createElement("div");
    actions.className = "session-actions";
    const itemActions = document.createElement("div");
    itemActions.className = "session-item-actions";
    const wrap = document.createElement("div");
    wrap.className = "session-item-menu-wrap";
    wrap.addEventListener("click", (event) => event.stopPropagation());
    const trigger = document.createElement("button");
    trigger.type = "button";
    trigger.className = "secondary session-menu-trigger";
    trigger.textContent = "⋯";
    trigger.title = translate("session.moreActions");
    trigger.setAttribute("aria-label", translate("session.moreActions"));
    trigger.setAttribute("aria-haspopup", "menu");
    trigger.dataset.sessionId = String(id);
    trigger.addEventListener("click", (event) => toggleSessionMenu(event));
    wrap.append(trigger);
    itemActions.append(wrap);
    actions.append(itemActions);

    row.append(info, actions);
    row.addEventListener("click", () => openSessionDetails(id));
    return row;
  }

  function rowOf(session) {
    const id = String(session.id);
    const text = rowText(session);
    const kept = list.rows.get(id);
    if (kept && kept.text === text) return kept.row;
    const row = sessionRow(session);
    row.setAttribute("role", "listitem");
    list.rows.set(id, { text, row });
    return row;
  }

  // The element that holds the rows: as high as every passing row together, so the scroll bar
  // and End reach the whole list while only the rows near the view are in it.
  function rowSpace() {
    if (!list.space) {
      list.space = document.createElement("div");
      list.space.className = "session-list-space";
      list.space.setAttribute("role", "list");
    }
    return list.space;
  }

  // The sessions that pass the filter, drawn from the top of the list as far as the view goes;
  // the rows further down are made as they scroll near.
  function drawRows() {
    const container = el("sessions");
    if (!container) return;
    const filter = el("session-list-search-input")?.value ?? "";
    const kept = state.sessions;
    list.shown = kept.length === 0 ? [] : filterSessions(kept, filter);
    if (kept.length === 0) showEmptyLine(container, "session.noSessions");
    else if (list.shown.length === 0) showEmptyLine(container, "session.noMatchedSessions");
    else {
      const space = rowSpace();
      if (space.parentNode !== container || container.childElementCount !== 1) container.replaceChildren(space);
      drawWindow();
    }
  }

  function showEmptyLine(container, key) {
    list.space?.replaceChildren();
    list.rows.clear();
    container.replaceChildren(emptyLine(key));
  }

  // Puts the rows near the view in place, in the list's order, and takes the others out: rows
  // that stay are neither rebuilt nor moved in the document. A row that holds the focus stays
  // too, wherever it is, so the keyboard does not lose its place.
  function drawWindow() {
    const container = el("sessions");
    const space = list.space;
    if (!container || !space || space.parentNode !== container) return;
    const shown = list.shown;
    const count = shown.length;
    space.style.height = `${count * list.rowHeight}px`;
    list.padding ??= parseFloat(getComputedStyle(container).paddingTop) || 0;
    const height = container.clientHeight || window.innerHeight;
    const { first, last } = rowWindow({
      scrollTop: container.scrollTop,
      height,
      pitch: list.rowHeight,
      count,
      padding: list.padding,
    });
    const focused = document.activeElement?.closest?.("#sessions .session-item") ?? null;
    const wanted = [];
    for (let i = first; i < last; i += 1) wanted.push([i, shown[i]]);
    if (focused) {
      const at = shown.findIndex((session) => String(session?.id) === focused.dataset.id);
      if (at >= 0 && (at < first || at >= last)) wanted.splice(at < first ? 0 : wanted.length, 0, [at, shown[at]]);
    }
    const rows = wanted.map(([index, session]) => {
      const row = rowOf(session);
      row.style.top = `${index * list.rowHeight}px`;
      setAttr(row, "aria-posinset", String(index + 1));
      setAttr(row, "aria-setsize", String(count));
      row.classList.toggle("active", sameId(session.id, state.openSessionId));
      row.classList.toggle("menu-open", sameId(session.id, list.openMenuSessionId));
      return row;
    });
    placeRows(space, rows);
    const inPlace = new Set(rows);
    for (const [id, kept] of list.rows) if (!inPlace.has(kept.row)) list.rows.delete(id);
    if (!list.measured && rows.length > 0) measureRows(rows);
  }

  // Every row is as high as the highest of those first shown (names and times stay on one line
  // each; an empty name makes a row lower, never higher).
  function measureRows(rows) {
    const height = Math.max(...rows.map((row) => row.getBoundingClientRect().height));
    if (!(height > 0)) return;
    list.measured = true;
    if (Math.abs(height - list.rowHeight) < 0.01) return;
    list.rowHeight = height;
    drawWindow();
  }

  // Moves only what must move: rows that stay where they are are not taken out and put back
  // (which would style and lay each out again).
  function placeRows(space, rows) {
    const wanted = new Set(rows);
    for (const child of [...space.children]) if (!wanted.has(child)) child.remove();
    let at = space.firstElementChild;
    for (const row of rows) {
      if (at === row) at = at.nextElementSibling;
      else space.insertBefore(row, at);
    }
  }

  // Every row built again (a language switch changes their texts) and measured again.
  function renderSessionList() {
    list.rows.clear();
    list.space?.replaceChildren();
    list.measured = false;
    list.padding = null;
    drawRows();
  }

  // ---- floating session menu --------------------------------------------------------------

  function sessionMenu() {
    return el("floating-session-menu");
  }

  function menuShown() {
    const menu = sessionMenu();
    return Boolean(menu) && !menu.hidden && menu.style.display !== "none";
  }

  function closeSessionMenus() {
    for (const row of document.querySelectorAll(".session-item.menu-open")) row.classList.remove("menu-open");
    const menu = sessionMenu();
    if (menu) {
      menu.style.display = "none";
      menu.hidden = true;
    }
    list.openMenuSessionId = null;
  }

  function toggleSessionMenu(event) {
    event?.stopPropagation?.();
    const button =
      event?.currentTarget?.closest?.(".session-menu-trigger") ?? event?.target?.closest?.(".session-menu-trigger");
    if (!button) return;
    const sessionId = button.dataset.sessionId;
    const open = !sameId(sessionId, list.openMenuSessionId) || !menuShown();
    closeSessionMenus();
    if (!open) return;
    const menu = sessionMenu();
    if (!menu) return;
    button.closest(".session-item")?.classList.add("menu-open");
    const place = menuPosition(button.getBoundingClientRect(), window.innerHeight);
    menu.style.left = `${place.left}px`;
    menu.style.top = `${place.top}px`;
    menu.hidden = false;
    menu.style.display = "flex";
    list.openMenuSessionId = sessionId;
  }

  function menuSessionId() {
    const listed = state.sessions.find((s) => sameId(s?.id, list.openMenuSessionId));
    return listed ? listed.id : null;
  }

  // ---- width ------------------------------------------------------------------------------

  function setPanelWidth(wanted) {
    const panel = el("session-list-panel");
    if (!panel) return;
    panel.style.width = `${panelWidth(wanted, layoutRowWidth())}px`;
  }

  function renderedPanelWidth() {
    return el("session-list-panel")?.getBoundingClientRect().width ?? 0;
  }

  function savePanelWidth() {
    bridge.invoke(channels.uiPrefsSet, { sessionListWidth: Math.round(renderedPanelWidth()) }).catch(() => {});
  }

  // Applies the stored sessionListWidth preference (an answer of ui-prefs:get).
  function applySessionListWidth(prefs) {
    const width = storedPanelWidth(prefs?.sessionListWidth);
    if (width !== null) setPanelWidth(width);
  }

  function installResizer() {
    const resizer = el("session-list-resizer");
    if (!resizer) return;
    const drag = list.resize;
    const finish = () => {
      if (!drag.dragging) return;
      drag.dragging = false;
      resizer.classList.remove("dragging");
      document.body.style.cursor = "";
      document.body.style.userSelect = "";
      savePanelWidth();
    };
    resizer.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      drag.dragging = true;
      drag.startX = event.clientX;
      drag.startWidth = renderedPanelWidth();
      resizer.classList.add("dragging");
      document.body.style.cursor = "col-resize";
      document.body.style.userSelect = "none";
    });
    window.addEventListener("pointermove", (event) => {
      if (drag.dragging) setPanelWidth(drag.startWidth + (event.clientX - drag.startX));
    });
    window.addEventListener("pointerup", finish);
    window.addEventListener("pointercancel", finish);
    resizer.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
      event.preventDefault();
      setPanelWidth(renderedPanelWidth() + (event.key === "ArrowRight" ? KEY_RESIZE_STEP : -KEY_RESIZE_STEP));
      savePanelWidth();
    });
    window.addEventListener("resize", () => setPanelWidth(renderedPanelWidth()));
  }

  // ---- import -----------------------------------------------------------------------------

  async function importAudio() {
    const button = el("import-audio-btn");
    if (list.importing) return;
    list.importing = true;
    if (button) button.disabled = true;
    try {
      const result = await bridge.invoke(channels.audioImport);
      if (result?.canceled === true) return;
      if (result?.ok === true) {
        loadSessions();
        showToast(translate("session.importSuccess") + String(result.name ?? ""));
        return;
      }
      const reason =
        typeof result?.error === "string" && result.error ? result.error : translate("common.unknownError");
      showToast(translate("session.importFailedPrefix") + reason);
    } catch (error) {
      showToast(translate("session.importFailedPrefix") + failureText(error));
    } finally {
      list.importing = false;
      if (button) button.disabled = false;
    }
  }

  // ---- wiring -----------------------------------------------------------------------------

  // Each keystroke filters at once: it runs over the kept sessions and draws a screen of rows.
  el("session-list-search-input")?.addEventListener("input", drawRows);
  // Scrolling and a new height of the list bring other rows near the view.
  el("sessions")?.addEventListener("scroll", drawWindow, { passive: true });
  if (typeof ResizeObserver === "function" && el("sessions"))
    new ResizeObserver(() => drawWindow()).observe(el("sessions"));
  el("import-audio-btn")?.addEventListener("click", importAudio);

  const menu = sessionMenu();
  closeSessionMenus();
  menu?.addEventListener("click", (event) => event.stopPropagation());
  el("floating-session-rename")?.addEventListener("click", () => {
    const id = menuSessionId();
    closeSessionMenus();
    if (id !== null) openRenameSessionModal(id);
  });
  el("floating-session-delete")?.addEventListener("click", () => {
    const id = menuSessionId();
    closeSessionMenus();
    if (id !== null) askToDeleteSession(id);
  });
  document.addEventListener("click", (event) => {
    if (!list.openMenuSessionId) return;
    if (event.target.closest?.(".session-item-menu-wrap") || menu?.contains(event.target)) return;
    closeSessionMenus();
  });

  installResizer();

  return { loadSessions, renderSessionList, closeSessionMenus, applySessionListWidth };
}
