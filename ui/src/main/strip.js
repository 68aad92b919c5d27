// The level history strip: the time window, the canvas, range selection, preview playback
// and clip creation.
import { channels } from "../shared/channels.js";
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import { guardEnterKey } from "./enter-key-rules.js";
import {
  DRAG_THRESHOLD_PX,
  LEVEL_POINTS,
  LEVEL_TIMEOUT_MS,
  SEEK_FALLBACK_MS,
  SEEK_STEP_S,
  START_WINDOW_SECONDS,
  TICK_MS,
  WINDOW_CHOICES,
  ZERO_OFFSET_S,
  anchorForNewLength,
  barGeometry,
  barHalfHeight,
  clamp,
  clipName,
  clockText,
  computeWindow,
  dragEdge,
  isLive,
  mediaPieces,
  panLeftAnchor,
  panRightAnchor,
  parseAccent,
  playFromStart,
  playheadTime,
  segmentDone,
  selectionBox,
  selectionFromDrag,
  timeToX,
  timeWindowChoice,
  tipText,
  xToTime,
} from "./strip-rules.js";

const nowSeconds = () => Date.now() / 1000;
// What the strip needs, handed in by the page's wiring (pages/main.js): its elements by their id
// in the markup, the API, the bridge and what it must ask of the other parts.
let els = {};
let apiClient,
  ipc,
  mediaUrl,
  mainState,
  showToast,
  refreshAll,
  loadSessions,
  pauseSessionPlayback,
  currentUser,
  trackEvent;
const el = (id) => els[id] ?? null;

const strip = {
  windowLength: START_WINDOW_SECONDS,
  endAnchor: null,
  windowStart: NaN,
  windowEnd: NaN,
  levels: [],
  selStart: null,
  selEnd: null,
  pressed: false,
  drawing: false,
  pressX: 0,
  currentX: 0,
  handleDrag: null,
  playheadShown: false,
  playheadTime: 0,
  layerValid: false,
  frameRequested: false,
  tipFrameRequested: false,
  tipX: null,
  width: 0,
  height: 0,
  ratio: 1,
};

const history = { generation: 0, requested: false, loop: null };

const playback = {
  active: false,
  segments: [],
  index: 0,
  tickTimer: null,
  seekTimer: null,
  // Bumped by every load and stop, so a late event of an earlier segment does nothing.
  token: 0,
  seeking: false,
};

let layer = null;
let named = null;

function elements() {
  if (named) return named;
  named = {
    container: el("waveform-container"),
    canvas: el("waveform"),
    box: el("selection-box"),
    handleLeft: el("selection-handle-left"),
    handleRight: el("selection-handle-right"),
    startLabel: el("time-start-label"),
    endLabel: el("time-end-label"),
    panLeft: el("wave-pan-left"),
    panRight: el("wave-pan-right"),
    tip: el("handle-time-left"),
    audio: el("selection-preview-audio"),
    preview: el("preview-selection-btn"),
    create: el("create-session-btn"),
    control: el("time-window-control"),
    select: el("time-window-select"),
    trigger: el("time-window-trigger"),
    menu: el("time-window-menu"),
    modal: el("prompt-modal"),
    nameInput: el("session-name-input"),
    modalCancel: el("modal-cancel"),
    modalConfirm: el("modal-confirm"),
  };
  return named;
}

function errorDetail(error, fallbackKey) {
  const detail = error?.response?.data?.detail;
  if (typeof detail === "string") return detail;
  return failureText(error) || translate(fallbackKey);
}

// ---- window -------------------------------------------------------------------------------

function currentWindow() {
  const win = computeWindow(strip.endAnchor, strip.windowLength, nowSeconds());
  strip.endAnchor = win.endAnchor;
  return win;
}

// A label written with the text it has would still be laid out and repainted.
function setLabel(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

function applyWindow(win) {
  const e = elements();
  strip.windowStart = win.start;
  strip.windowEnd = win.end;
  setLabel(e.startLabel, clockText(new Date(win.start * 1000)));
  setLabel(e.endLabel, clockText(new Date(win.end * 1000)));
  repaintLevelStrip();
  positionSelectionBox();
  if (e.panLeft) e.panLeft.disabled = false;
  if (e.panRight) e.panRight.disabled = strip.endAnchor === null;
}

function optionOf(value) {
  const select = elements().select;
  return select ? ([...select.options].find((option) => option.value === value) ?? null) : null;
}

// Select, trigger label, menu marks and window length for one of the six choices.
function setChoice(value) {
  const e = elements();
  if (e.select) e.select.value = value;
  strip.windowLength = Number(value) * 3600;
  relabelTrigger();
  for (const item of e.menu?.querySelectorAll(".menu-option") ?? []) {
    const chosen = item.dataset.value === value;
    item.classList.toggle("is-selected", chosen);
    item.setAttribute("aria-selected", chosen ? "true" : "false");
  }
}

function chosenValue() {
  const value = elements().select?.value;
  return WINDOW_CHOICES.includes(value) ? value : String(strip.windowLength / 3600);
}

function relabelTrigger() {
  const e = elements();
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
  const oldLength = strip.windowLength;
  const live = isLive(strip.endAnchor, now);
  setChoice(value);
  strip.endAnchor = live
    ? null
    : anchorForNewLength({
        endAnchor: strip.endAnchor,
        windowStart: strip.windowStart,
        windowEnd: strip.windowEnd,
        oldLength,
        newLength: strip.windowLength,
        now,
      });
  applyWindow(currentWindow());
  refreshAll();
  ipc.invoke(channels.uiPrefsSet, { timeWindow: value }).catch(() => {});
}

function setMenuOpen(open) {
  const e = elements();
  if (!e.menu || !e.trigger) return;
  e.menu.hidden = !open;
  e.control?.classList.toggle("is-open", open);
  e.trigger.setAttribute("aria-expanded", open ? "true" : "false");
}

function buildWindowMenu() {
  const e = elements();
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
export function applyTimeWindowPreference(prefs) {
  setChoice(timeWindowChoice(prefs?.timeWindow));
}

// Back to the live window, for the refresh button before its full refresh.
export function returnStripToLive() {
  strip.endAnchor = null;
  applyWindow(currentWindow());
}

function panLeft() {
  strip.endAnchor = panLeftAnchor(strip.endAnchor, strip.windowLength, nowSeconds());
  applyWindow(currentWindow());
  loadLevelHistory();
}

function panRight() {
  if (strip.endAnchor === null) return;
  strip.endAnchor = panRightAnchor(strip.endAnchor, strip.windowLength, nowSeconds());
  applyWindow(currentWindow());
  loadLevelHistory();
}

// ---- level history ------------------------------------------------------------------------

// One fetch loop; calls during a fetch collapse into one more fetch for the window of then.
export function loadLevelHistory() {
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
        const answer = await apiClient.get(routes.volumeData(), {
          params: { start: win.start, end: win.end, max_points: LEVEL_POINTS },
          headers: { "Cache-Control": "no-cache", Pragma: "no-cache" },
          timeout: LEVEL_TIMEOUT_MS,
        });
        if (generation !== history.generation) continue;
        strip.levels = Array.isArray(answer.data) ? answer.data : [];
        applyWindow(win);
      } catch (error) {
        if (generation === history.generation) console.error("Failed to fetch volume data:", error);
      }
    }
  } finally {
    history.loop = null;
  }
}

// ---- canvas -------------------------------------------------------------------------------

export function sizeStripCanvas() {
  const { container, canvas } = elements();
  if (!container || !canvas) return;
  const rect = container.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const pixelWidth = Math.round(rect.width * ratio);
  const pixelHeight = Math.round(rect.height * ratio);
  if (canvas.width !== pixelWidth || canvas.height !== pixelHeight || strip.ratio !== ratio) {
    canvas.width = pixelWidth;
    canvas.height = pixelHeight;
    strip.layerValid = false;
  }
  canvas.style.width = `${rect.width}px`;
  canvas.style.height = `${rect.height}px`;
  const resized = strip.width !== rect.width || strip.height !== rect.height;
  if (resized) strip.layerValid = false;
  strip.width = rect.width;
  strip.height = rect.height;
  strip.ratio = ratio;
  if (resized) positionSelectionBox();
  requestDraw();
}

// Marks the cached layer stale and draws in the next frame.
export function repaintLevelStrip() {
  strip.layerValid = false;
  requestDraw();
}

function requestDraw() {
  if (strip.frameRequested) return;
  strip.frameRequested = true;
  requestAnimationFrame(() => {
    strip.frameRequested = false;
    draw();
  });
}

function colours() {
  const { container } = elements();
  const style = getComputedStyle(container);
  let background = style.backgroundColor;
  if (!background || background === "transparent" || background === "rgba(0, 0, 0, 0)") {
    background = getComputedStyle(document.documentElement).getPropertyValue("--bg-inset").trim() || "#ebebeb";
  }
  const accent = parseAccent(getComputedStyle(document.documentElement).getPropertyValue("--accent"));
  const rgba = (alpha) => `rgba(${accent.r}, ${accent.g}, ${accent.b}, ${alpha})`;
  return { background, rgba };
}

function rebuildLayer(w, h, paint) {
  const { canvas } = elements();
  if (!layer) layer = document.createElement("canvas");
  layer.width = canvas.width;
  layer.height = canvas.height;
  const ctx = layer.getContext("2d");
  ctx.setTransform(strip.ratio, 0, 0, strip.ratio, 0, 0);
  ctx.fillStyle = paint.background;
  ctx.fillRect(0, 0, w, h);

  const start = strip.windowStart;
  const length = strip.windowLength;
  const end = start + length;
  if (Number.isFinite(start)) {
    for (const session of mainState.sessions) {
      const from = Number(session?.start_time);
      const to = Number(session?.end_time);
      if (!Number.isFinite(from) || !Number.isFinite(to) || to < start || from > end) continue;
      const left = Math.max(0, timeToX(from, start, length, w));
      const right = Math.min(w, timeToX(to, start, length, w));
      ctx.fillStyle = paint.rgba(0.06);
      ctx.fillRect(left, 0, right - left, h);
      ctx.strokeStyle = paint.rgba(0.2);
      ctx.lineWidth = 1;
      ctx.strokeRect(left + 0.5, 0.5, Math.max(0, right - left - 1), h - 1);
    }
  }

  ctx.fillStyle = "rgba(0, 0, 0, 0.08)";
  ctx.fillRect(0, Math.floor(h / 2), w, 1);

  if (Number.isFinite(start)) {
    const { maxHalf } = barGeometry(h);
    const recorded = new Path2D();
    const idle = new Path2D();
    for (const item of strip.levels) {
      const time = Number(item?.timestamp);
      if (!Number.isFinite(time) || time < start) continue;
      const x = timeToX(time, start, length, w);
      if (x < -2 || x > w + 2) continue;
      const v = barHalfHeight(item.level, maxHalf);
      const path = item.is_recording === true ? recorded : idle;
      if (typeof path.roundRect === "function") path.roundRect(x, h / 2 - v, 2, 2 * v, 1);
      else path.rect(x, h / 2 - v, 2, 2 * v);
    }
    ctx.fillStyle = "rgba(0, 0, 0, 0.15)";
    ctx.fill(idle);
    ctx.fillStyle = paint.rgba(0.5);
    ctx.fill(recorded);
  }
  strip.layerValid = true;
}

function draw() {
  const { canvas } = elements();
  const w = strip.width;
  const h = strip.height;
  if (!canvas || !w || !h) return;
  const paint = colours();
  if (!strip.layerValid || !layer) rebuildLayer(w, h, paint);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = paint.background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(layer, 0, 0);
  ctx.setTransform(strip.ratio, 0, 0, strip.ratio, 0, 0);
  const t = strip.playheadTime;
  if (strip.playheadShown && t >= strip.windowStart && t <= strip.windowStart + strip.windowLength) {
    const x = timeToX(t, strip.windowStart, strip.windowLength, w);
    ctx.fillStyle = paint.rgba(0.95);
    ctx.fillRect(x, 0, 1, h);
    ctx.fillStyle = paint.rgba(1);
    ctx.beginPath();
    ctx.arc(x + 0.5, Math.max(5, h * 0.14), 3, 0, Math.PI * 2);
    ctx.fill();
  }
}

function showPlayhead(time) {
  strip.playheadShown = true;
  strip.playheadTime = time;
  requestDraw();
}

function hidePlayhead() {
  if (!strip.playheadShown) return;
  strip.playheadShown = false;
  requestDraw();
}

// ---- pointer: hover tip, selection, handles -------------------------------------------------

function stripX(event) {
  const rect = elements().container.getBoundingClientRect();
  return event.clientX - rect.left;
}

function showTipAt(x) {
  strip.tipX = x;
  if (strip.tipFrameRequested) return;
  strip.tipFrameRequested = true;
  requestAnimationFrame(() => {
    strip.tipFrameRequested = false;
    const { tip, container } = elements();
    if (!tip || strip.tipX === null || !Number.isFinite(strip.windowStart) || !strip.width) return;
    const x = clamp(strip.tipX, 0, strip.width);
    const time = xToTime(x, strip.windowStart, strip.windowLength, strip.width);
    tip.textContent = tipText(new Date(time * 1000), new Date());
    const row = tip.offsetParent ?? container.parentElement;
    const offset = container.getBoundingClientRect().left - (row?.getBoundingClientRect().left ?? 0);
    tip.style.left = `${offset + x}px`;
    tip.style.transform = "translateX(-50%)";
    tip.classList.add("visible");
  });
}

function hideTip() {
  strip.tipX = null;
  elements().tip?.classList.remove("visible");
}

function setActionButtons(enabled) {
  const e = elements();
  if (e.preview) e.preview.disabled = !enabled;
  if (e.create) e.create.disabled = !enabled;
}

function clearSelection() {
  strip.selStart = null;
  strip.selEnd = null;
  const { box } = elements();
  if (box) box.hidden = true;
  setActionButtons(false);
}

function positionSelectionBox() {
  const { box } = elements();
  if (!box || strip.drawing) return;
  const place = strip.width
    ? selectionBox(strip.selStart, strip.selEnd, strip.windowStart, strip.windowLength, strip.width)
    : null;
  if (!place) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  box.style.left = `${place.left}px`;
  box.style.width = `${place.width}px`;
}

function drawDragBox() {
  const { box } = elements();
  const left = Math.min(strip.pressX, strip.currentX);
  box.hidden = false;
  box.style.left = `${left}px`;
  box.style.width = `${Math.abs(strip.currentX - strip.pressX)}px`;
}

function onStripPress(event) {
  if (event.button !== 0 || strip.handleDrag) return;
  if (event.target.closest?.(".selection-handle")) return;
  clearSelection();
  strip.pressed = true;
  strip.drawing = false;
  strip.pressX = clamp(stripX(event), 0, strip.width);
  strip.currentX = strip.pressX;
  elements().container.focus({ preventScroll: true });
  stopSelectionPreview();
}

function onPointerMove(event) {
  if (strip.handleDrag) {
    moveHandle(event);
    return;
  }
  if (!strip.pressed) return;
  strip.currentX = clamp(stripX(event), 0, strip.width);
  if (!strip.drawing) {
    if (Math.abs(strip.currentX - strip.pressX) < DRAG_THRESHOLD_PX) return;
    strip.drawing = true;
    elements().box.classList.add("selection-box--drawing");
    setActionButtons(false);
    document.body.style.userSelect = "none";
  }
  drawDragBox();
}

function releasedOutside(event) {
  const rect = elements().container?.getBoundingClientRect();
  if (!rect || !Number.isFinite(event?.clientX) || !Number.isFinite(event?.clientY)) return false;
  return (
    event.clientX < rect.left || event.clientX > rect.right || event.clientY < rect.top || event.clientY > rect.bottom
  );
}

function onPointerUp(event) {
  if (strip.handleDrag) {
    strip.handleDrag = null;
    document.body.style.userSelect = "";
    // The leave during the drag kept the tip; released outside, no other leave will come.
    if (releasedOutside(event)) hideTip();
    return;
  }
  if (!strip.pressed) return;
  strip.pressed = false;
  if (!strip.drawing) return;
  strip.drawing = false;
  elements().box.classList.remove("selection-box--drawing");
  document.body.style.userSelect = "";
  const range = selectionFromDrag(strip.pressX, strip.currentX, strip.windowStart, strip.windowLength, strip.width);
  if (!range) {
    clearSelection();
    return;
  }
  strip.selStart = range.start;
  strip.selEnd = range.end;
  positionSelectionBox();
  setActionButtons(true);
}

function onHandlePress(edge, event) {
  if (event.button !== 0 || strip.selStart === null || strip.selEnd === null) return;
  // The grip's own press: no new selection starts under it.
  event.stopPropagation();
  event.preventDefault();
  strip.handleDrag = edge;
  document.body.style.userSelect = "none";
  stopSelectionPreview();
}

function moveHandle(event) {
  if (!strip.width) return;
  const x = clamp(stripX(event), 0, strip.width);
  const time = xToTime(x, strip.windowStart, strip.windowLength, strip.width);
  const next = dragEdge(strip.handleDrag, time, {
    selStart: strip.selStart,
    selEnd: strip.selEnd,
    windowStart: strip.windowStart,
    windowLength: strip.windowLength,
    width: strip.width,
  });
  strip.selStart = next.selStart;
  strip.selEnd = next.selEnd;
  positionSelectionBox();
  showTipAt(x);
}

function onDoubleClick(event) {
  if (strip.drawing || strip.handleDrag || !strip.width) return;
  const x = clamp(stripX(event), 0, strip.width);
  playFromTime(xToTime(x, strip.windowStart, strip.windowLength, strip.width));
}

function onStripKey(event) {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  const { audio } = elements();
  if (!playback.active || audio.paused) return;
  event.preventDefault();
  if (playback.seeking) return;
  playback.seeking = true;
  const target = strip.playheadTime + (event.key === "ArrowLeft" ? -SEEK_STEP_S : SEEK_STEP_S);
  playFromTime(target)
    .catch((error) => console.error("wave keyboard seek failed", error))
    .finally(() => {
      playback.seeking = false;
    });
}

// ---- preview playback ---------------------------------------------------------------------

function clearPlaybackTimers() {
  clearInterval(playback.tickTimer);
  clearTimeout(playback.seekTimer);
  playback.tickTimer = null;
  playback.seekTimer = null;
}

export function stopSelectionPreview() {
  const { audio } = elements();
  clearPlaybackTimers();
  playback.active = false;
  playback.token += 1;
  if (audio) {
    audio.pause();
    if (audio.hasAttribute("src")) {
      audio.removeAttribute("src");
      audio.load();
    }
  }
  hidePlayhead();
}

export function playSegments(segments) {
  stopSelectionPreview();
  if (!Array.isArray(segments) || segments.length === 0) {
    showToast(translate("waveform.noAudioInSelection"));
    return;
  }
  playback.active = true;
  playback.segments = segments;
  playback.index = 0;
  loadSegment();
}

function loadSegment() {
  const { audio } = elements();
  const segment = playback.segments[playback.index];
  const token = ++playback.token;
  clearPlaybackTimers();
  audio.loop = false;
  audio.removeAttribute("loop");
  audio.src = mediaUrl(`${routes.media(mediaPieces(segment.media))}?t=${Date.now()}`);
  if (typeof segment.global_start === "number") showPlayhead(segment.global_start);
  let started = false;
  const begin = () => {
    if (started || token !== playback.token) return;
    started = true;
    clearTimeout(playback.seekTimer);
    const play = audio.play();
    if (play && typeof play.catch === "function")
      play.catch((error) => console.error("selection preview play()", error));
    playback.tickTimer = setInterval(() => tick(token), TICK_MS);
  };
  audio.addEventListener(
    "canplay",
    () => {
      if (token !== playback.token) return;
      const offset = Math.max(0, Number(segment.start) || 0);
      if (offset < ZERO_OFFSET_S) {
        begin();
        return;
      }
      audio.addEventListener("seeked", begin, { once: true });
      playback.seekTimer = setTimeout(begin, SEEK_FALLBACK_MS);
      try {
        audio.currentTime = offset;
      } catch (error) {
        console.error("selection preview seek", error);
        begin();
      }
    },
    { once: true },
  );
}

function tick(token) {
  const { audio } = elements();
  if (token !== playback.token || !playback.active) return;
  const segment = playback.segments[playback.index];
  const position = audio.currentTime;
  strip.playheadTime = playheadTime(segment, position);
  requestDraw();
  if (!segmentDone(segment, position, audio.duration)) return;
  clearPlaybackTimers();
  playback.index += 1;
  if (playback.index >= playback.segments.length) {
    playback.active = false;
    playback.token += 1;
    audio.pause();
    hidePlayhead();
    return;
  }
  const next = playback.segments[playback.index];
  if (typeof next.global_start === "number") showPlayhead(next.global_start);
  loadSegment();
}

async function previewSelection() {
  if (strip.selStart === null || strip.selEnd === null) return;
  setActionButtons(false);
  pauseSessionPlayback();
  try {
    const answer = await apiClient.post(routes.previewRangeSegments(), {
      start_time: strip.selStart,
      end_time: strip.selEnd,
    });
    playSegments(answer.data?.segments);
  } catch (error) {
    showToast(translate("waveform.playSelectionFailedPrefix") + errorDetail(error, "common.requestFailed"));
  } finally {
    setActionButtons(true);
  }
}

// Plays recorded audio from a time (Unix seconds) up to now.
export async function playFromTime(unixSeconds) {
  const now = nowSeconds();
  const start = playFromStart(unixSeconds, strip.windowStart, strip.windowEnd, now);
  if (start === null) {
    showToast(translate("waveform.noAudioAtCursor"));
    return;
  }
  pauseSessionPlayback();
  stopSelectionPreview();
  try {
    const answer = await apiClient.post(routes.previewRangeSegments(), { start_time: start, end_time: now });
    playSegments(answer.data?.segments);
  } catch (error) {
    showToast(translate("waveform.playFromHereFailedPrefix") + errorDetail(error, "common.requestFailed"));
  }
}

// ---- clip creation ------------------------------------------------------------------------

function promptShown() {
  return elements().modal?.style.display === "flex";
}

function focusName() {
  const input = elements().nameInput;
  input.focus();
  input.select();
}

function openClipPrompt() {
  if (strip.selStart === null || strip.selEnd === null) return;
  const e = elements();
  e.nameInput.value = clipName(new Date());
  e.modal.style.display = "flex";
  focusName();
  requestAnimationFrame(focusName);
  setTimeout(focusName, 0);
}

function hideClipPrompt() {
  elements().modal.style.display = "none";
}

async function confirmClip() {
  const e = elements();
  const name = e.nameInput.value.trim() || translate("session.untitled");
  hideClipPrompt();
  if (strip.selStart === null || strip.selEnd === null) return;
  try {
    await apiClient.post(routes.sessions(), { name, start_time: strip.selStart, end_time: strip.selEnd });
  } catch (error) {
    showToast(translate("session.createFailedPrefix") + (failureText(error) || translate("common.unknownError")));
    return;
  }
  trackEvent("recording_started", currentUser()?.id ?? null, null, { input_device_type: "default" });
  stopSelectionPreview();
  clearSelection();
  loadSessions();
}

// ---- wiring -------------------------------------------------------------------------------

export function installStrip(deps) {
  ({
    elements: els,
    api: apiClient,
    bridge: ipc,
    mediaUrl,
    state: mainState,
    showToast,
    refreshAll,
    loadSessions,
    pauseSessionPlayback,
    currentUser,
    trackEvent,
  } = deps);
  named = null;
  const e = elements();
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

  const { container } = e;
  container.tabIndex = 0;
  container.setAttribute("role", "application");
  // The markup's translation gives it the language once that is known.
  container.dataset.i18nAriaLabel = "waveform.keyboardSeekAriaLabel";
  container.setAttribute("aria-label", translate("waveform.keyboardSeekAriaLabel"));
  container.addEventListener("pointerdown", onStripPress);
  container.addEventListener("pointermove", (event) => showTipAt(stripX(event)));
  container.addEventListener("pointerleave", () => {
    if (!strip.handleDrag) hideTip();
  });
  container.addEventListener("dblclick", onDoubleClick);
  container.addEventListener("keydown", onStripKey);
  window.addEventListener("pointermove", onPointerMove);
  window.addEventListener("pointerup", onPointerUp);
  window.addEventListener("pointercancel", onPointerUp);
  e.handleLeft?.addEventListener("pointerdown", (event) => onHandlePress("left", event));
  e.handleRight?.addEventListener("pointerdown", (event) => onHandlePress("right", event));
  window.addEventListener("resize", sizeStripCanvas);

  e.audio.loop = false;
  e.audio.removeAttribute("loop");
  e.audio.addEventListener("error", () => {
    if (playback.active) console.error("selection preview audio error", e.audio.error);
  });
  e.audio.addEventListener("ended", () => {
    if (playback.active) return;
    e.audio.pause();
    e.audio.currentTime = 0;
  });

  e.preview?.addEventListener("click", previewSelection);
  e.create?.addEventListener("click", openClipPrompt);
  e.modalCancel?.addEventListener("click", hideClipPrompt);
  e.modalConfirm?.addEventListener("click", confirmClip);
  if (e.nameInput) guardEnterKey(e.nameInput, { isOpen: promptShown, confirm: confirmClip });
}

// Relabels the time-window trigger and the strip's accessible label after a language switch.
export function relabelStrip() {
  const e = elements();
  relabelTrigger();
  for (const item of e.menu?.querySelectorAll(".menu-option") ?? []) {
    const key = item.getAttribute("data-i18n");
    if (key) item.textContent = translate(key);
  }
  e.container?.setAttribute("aria-label", translate("waveform.keyboardSeekAriaLabel"));
}
