// The time window of the level strip: the choice of its length (a select behind a menu of our
// own), panning back and forth from the live window, and the level history read for it.
import { channels } from "../shared/channels.js";
import { setText } from "../shared/elements.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import {
  LEVEL_POINTS,
  LEVEL_TIMEOUT_MS,
  WINDOW_CHOICES,
  anchorForNewLength,
  clockText,
  computeWindow,
  isLive,
  panLeftAnchor,
  panRightAnchor,
  timeWindowChoice,
} from "./strip-rules.js";

const nowSeconds = () => Date.now() / 1000;

// deps: elements, api, bridge, view (what the strip's parts share), canvas and selection (the
// strip's canvas and range), refreshAll.
export function createStripWindow(deps) {
  const { elements, api, bridge, view, canvas, selection, refreshAll } = deps;
  const el = (id) => elements[id] ?? null;
  const e = {
    startLabel: el("time-start-label"),
    endLabel: el("time-end-label"),
    panLeft: el("wave-pan-left"),
    panRight: el("wave-pan-right"),
    control: el("time-window-control"),
    select: el("time-window-select"),
    trigger: el("time-window-trigger"),
    menu: el("time-window-menu"),
  };
  const history = { generation: 0, requested: false, loop: null };

  function currentWindow() {
    const win = computeWindow(view.endAnchor, view.windowLength, nowSeconds());
    view.endAnchor = win.endAnchor;
    return win;
  }

  function applyWindow(win) {
    view.windowStart = win.start;
    view.windowEnd = win.end;
    // A label written with the text it has would still be laid out and repainted.
    setText(e.startLabel, clockText(new Date(win.start * 1000)));
    setText(e.endLabel, clockText(new Date(win.end * 1000)));
    canvas.repaintLevelStrip();
    selection.positionSelectionBox();
    if (e.panLeft) e.panLeft.disabled = false;
    if (e.panRight) e.panRight.disabled = view.endAnchor === null;
  }

  function optionOf(value) {
    return e.select ? ([...e.select.options].find((option) => option.value === value) ?? null) : null;
  }

  // Select, trigger label, menu marks and window length for one of the six choices.
  function setChoice(value) {
    if (e.select) e.select.value = value;
    view.windowLength = Number(value) * 3600;
    relabelTrigger();
    for (const item of e.menu?.querySelectorAll(".menu-option") ?? []) {
      const chosen = item.dataset.value === value;
      item.classList.toggle("is-selected", chosen);
      item.setAttribute("aria-selected", chosen ? "true" : "false");
    }
  }

  function chosenValue() {
    const value = e.select?.value;
    return WINDOW_CHOICES.includes(value) ? value : String(view.windowLength / 3600);
  }

  function relabelTrigger() {
    const option = optionOf(chosenValue());
    const label = e.trigger?.querySelector("span");
    if (!option || !label) return;
    // The markup's own key follows the choice, so a later relabelling of the page keeps it.
    const key = option.getAttribute("data-i18n");
    if (key) label.setAttribute("data-i18n", key);
    label.textContent = key ? translate(key) : option.textContent;
  }

  function chooseWindow(value) {
    if (!WINDOW_CHOICES.includes(value)) return;
    const now = nowSeconds();
    const oldLength = view.windowLength;
    const live = isLive(view.endAnchor, now);
    setChoice(value);
    view.endAnchor = live
      ? null
      : anchorForNewLength({
          endAnchor: view.endAnchor,
          windowStart: view.windowStart,
          windowEnd: view.windowEnd,
          oldLength,
          newLength: view.windowLength,
          now,
        });
    applyWindow(currentWindow());
    refreshAll();
    bridge.invoke(channels.uiPrefsSet, { timeWindow: value }).catch(() => {});
  }

  function setMenuOpen(open) {
    if (!e.menu || !e.trigger) return;
    e.menu.hidden = !open;
    e.control?.classList.toggle("is-open", open);
    e.trigger.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function buildWindowMenu() {
    if (!e.menu || !e.select) return;
    e.menu.replaceChildren();
    for (const option of e.select.options) {
      const item = document.createElement("button");
      item.type = "button";
      item.className = "menu-option";
      item.setAttribute("role", "option");
      item.dataset.value = option.value;
      const key = option.getAttribute("data-i18n");
      if (key) item.setAttribute("data-i18n", key);
      item.textContent = key ? translate(key) : option.textContent;
      item.addEventListener("click", () => {
        setMenuOpen(false);
        chooseWindow(option.value);
      });
      e.menu.append(item);
    }
  }

  // Applies the stored timeWindow preference (an answer of ui-prefs:get).
  function applyTimeWindowPreference(prefs) {
    setChoice(timeWindowChoice(prefs?.timeWindow));
  }

  // Back to the live window, for the refresh button before its full refresh.
  function returnStripToLive() {
    view.endAnchor = null;
    applyWindow(currentWindow());
  }

  function panLeft() {
    view.endAnchor = panLeftAnchor(view.endAnchor, view.windowLength, nowSeconds());
    applyWindow(currentWindow());
    loadLevelHistory();
  }

  function panRight() {
    if (view.endAnchor === null) return;
    view.endAnchor = panRightAnchor(view.endAnchor, view.windowLength, nowSeconds());
    applyWindow(currentWindow());
    loadLevelHistory();
  }

  // One fetch loop; calls during a fetch collapse into one more fetch for the window of then.
  function loadLevelHistory() {
    history.generation += 1;
    history.requested = true;
    if (!history.loop) history.loop = runHistoryLoop();
    return history.loop;
  }

  async function runHistoryLoop() {
    try {
      while (history.requested) {
        history.requested = false;
        const generation = history.generation;
        const win = currentWindow();
        try {
          const answer = await api.get(routes.volumeData(), {
            params: { start: win.start, end: win.end, max_points: LEVEL_POINTS },
            headers: { "Cache-Control": "no-cache", Pragma: "no-cache" },
            timeout: LEVEL_TIMEOUT_MS,
          });
          if (generation !== history.generation) continue;
          view.levels = Array.isArray(answer.data) ? answer.data : [];
          applyWindow(win);
        } catch (error) {
          if (generation === history.generation) console.error("Failed to fetch volume data:", error);
        }
      }
    } finally {
      history.loop = null;
    }
  }

  // Relabels the time-window trigger and its menu after a language switch.
  function relabel() {
    relabelTrigger();
    for (const item of e.menu?.querySelectorAll(".menu-option") ?? []) {
      const key = item.getAttribute("data-i18n");
      if (key) item.textContent = translate(key);
    }
  }

  buildWindowMenu();
  setChoice(chosenValue());
  setMenuOpen(false);
  e.trigger?.addEventListener("click", (event) => {
    event.stopPropagation();
    setMenuOpen(e.menu.hidden);
  });
  e.select?.addEventListener("change", () => chooseWindow(e.select.value));
  document.addEventListener("click", (event) => {
    if (!e.control?.contains(event.target)) setMenuOpen(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") setMenuOpen(false);
  });
  // The refresh button shows the live window again before its full refresh.
  el("refresh-btn")?.addEventListener("click", () => {
    returnStripToLive();
    refreshAll();
  });
  e.panLeft?.addEventListener("click", panLeft);
  e.panRight?.addEventListener("click", panRight);
  if (e.panRight) e.panRight.disabled = true;

  return { loadLevelHistory, applyTimeWindowPreference, returnStripToLive, relabel };
}
