// The pointer on the level strip: the hover tip, drawing a range, its handles, and the double
// click that plays from a time.
import { translate } from "../shared/i18n.js";
import {
  DRAG_THRESHOLD_PX,
  clamp,
  dragEdge,
  selectionBox,
  selectionFromDrag,
  tipText,
  xToTime,
} from "./strip-rules.js";

// deps: elements, view (what the strip's parts share), canvas (the strip's canvas), preview (its
// playback).
export function createStripSelection(deps) {
  const { elements, view, canvas, preview } = deps;
  const el = (id) => elements[id] ?? null;
  const container = el("waveform-container");
  const box = el("selection-box");
  const tip = el("handle-time-left");
  const pointer = {
    pressed: false,
    drawing: false,
    pressX: 0,
    currentX: 0,
    handleDrag: null,
    tipFrameRequested: false,
    tipX: null,
  };

  function stripX(event) {
    const rect = container.getBoundingClientRect();
    return event.clientX - rect.left;
  }

  function showTipAt(x) {
    pointer.tipX = x;
    if (pointer.tipFrameRequested) return;
    pointer.tipFrameRequested = true;
    requestAnimationFrame(() => {
      pointer.tipFrameRequested = false;
      if (!tip || pointer.tipX === null || !Number.isFinite(view.windowStart) || !view.width) return;
      const at = clamp(pointer.tipX, 0, view.width);
      const time = xToTime(at, view.windowStart, view.windowLength, view.width);
      tip.textContent = tipText(new Date(time * 1000), new Date());
      const row = tip.offsetParent ?? container.parentElement;
      const offset = container.getBoundingClientRect().left - (row?.getBoundingClientRect().left ?? 0);
      tip.style.left = `${offset + at}px`;
      tip.style.transform = "translateX(-50%)";
      tip.classList.add("visible");
    });
  }

  function hideTip() {
    pointer.tipX = null;
    tip?.classList.remove("visible");
  }

  // The preview and clip buttons act on a finished selection only.
  function setActionButtons(enabled) {
    const previewButton = el("preview-selection-btn");
    const create = el("create-session-btn");
    if (previewButton) previewButton.disabled = !enabled;
    if (create) create.disabled = !enabled;
  }

  function clearSelection() {
    view.selStart = null;
    view.selEnd = null;
    if (box) box.hidden = true;
    setActionButtons(false);
  }

  function positionSelectionBox() {
    if (!box || pointer.drawing) return;
    const place = view.width
      ? selectionBox(view.selStart, view.selEnd, view.windowStart, view.windowLength, view.width)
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
    const left = Math.min(pointer.pressX, pointer.currentX);
    box.hidden = false;
    box.style.left = `${left}px`;
    box.style.width = `${Math.abs(pointer.currentX - pointer.pressX)}px`;
  }

  function onStripPress(event) {
    if (event.button !== 0 || pointer.handleDrag) return;
    if (event.target.closest?.(".selection-handle")) return;
    clearSelection();
    pointer.pressed = true;
    pointer.drawing = false;
    pointer.pressX = clamp(stripX(event), 0, view.width);
    pointer.currentX = pointer.pressX;
    container.focus({ preventScroll: true });
    preview.stopSelectionPreview();
  }

  function onPointerMove(event) {
    if (pointer.handleDrag) {
      moveHandle(event);
      return;
    }
    if (!pointer.pressed) return;
    pointer.currentX = clamp(stripX(event), 0, view.width);
    if (!pointer.drawing) {
      if (Math.abs(pointer.currentX - pointer.pressX) < DRAG_THRESHOLD_PX) return;
      pointer.drawing = true;
      box.classList.add("selection-box--drawing");
      setActionButtons(false);
      document.body.style.userSelect = "none";
    }
    drawDragBox();
  }

  function releasedOutside(event) {
    const rect = container?.getBoundingClientRect();
    if (!rect || !Number.isFinite(event?.clientX) || !Number.isFinite(event?.clientY)) return false;
    return (
      event.clientX < rect.left || event.clientX > rect.right || event.clientY < rect.top || event.clientY > rect.bottom
    );
  }

  function onPointerUp(event) {
    if (pointer.handleDrag) {
      pointer.handleDrag = null;
      document.body.style.userSelect = "";
      // The leave during the drag kept the tip; released outside, no other leave will come.
      if (releasedOutside(event)) hideTip();
      return;
    }
    if (!pointer.pressed) return;
    pointer.pressed = false;
    if (!pointer.drawing) return;
    pointer.drawing = false;
    box.classList.remove("selection-box--drawing");
    document.body.style.userSelect = "";
    const range = selectionFromDrag(pointer.pressX, pointer.currentX, view.windowStart, view.windowLength, view.width);
    if (!range) {
      clearSelection();
      return;
    }
    view.selStart = range.start;
    view.selEnd = range.end;
    positionSelectionBox();
    setActionButtons(true);
  }

  function onHandlePress(edge, event) {
    if (event.button !== 0 || view.selStart === null || view.selEnd === null) return;
    // The grip's own press: no new selection starts under it.
    event.stopPropagation();
    event.preventDefault();
    pointer.handleDrag = edge;
    document.body.style.userSelect = "none";
    preview.stopSelectionPreview();
  }

  function moveHandle(event) {
    if (!view.width) return;
    const x = clamp(stripX(event), 0, view.width);
    const time = xToTime(x, view.windowStart, view.windowLength, view.width);
    const next = dragEdge(pointer.handleDrag, time, {
      selStart: view.selStart,
      selEnd: view.selEnd,
      windowStart: view.windowStart,
      windowLength: view.windowLength,
      width: view.width,
    });
    view.selStart = next.selStart;
    view.selEnd = next.selEnd;
    positionSelectionBox();
    showTipAt(x);
  }

  function onDoubleClick(event) {
    if (pointer.drawing || pointer.handleDrag || !view.width) return;
    const x = clamp(stripX(event), 0, view.width);
    preview.playFromTime(xToTime(x, view.windowStart, view.windowLength, view.width));
  }

  // The strip's accessible label, again after a language switch.
  function relabel() {
    container?.setAttribute("aria-label", translate("waveform.keyboardSeekAriaLabel"));
  }

  container.tabIndex = 0;
  container.setAttribute("role", "application");
  // The markup's translation gives it the language once that is known.
  container.dataset.i18nAriaLabel = "waveform.keyboardSeekAriaLabel";
  relabel();
  container.addEventListener("pointerdown", onStripPress);
  container.addEventListener("pointermove", (event) => showTipAt(stripX(event)));
  container.addEventListener("pointerleave", () => {
    if (!pointer.handleDrag) hideTip();
  });
  container.addEventListener("dblclick", onDoubleClick);
  window.addEventListener("pointermove", onPointerMove);
  window.addEventListener("pointerup", onPointerUp);
  window.addEventListener("pointercancel", onPointerUp);
  el("selection-handle-left")?.addEventListener("pointerdown", (event) => onHandlePress("left", event));
  el("selection-handle-right")?.addEventListener("pointerdown", (event) => onHandlePress("right", event));
  canvas.onResize(positionSelectionBox);

  return { positionSelectionBox, clearSelection, setActionButtons, relabel };
}
