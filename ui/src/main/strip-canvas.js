// The level strip's canvas: its size, the cached layer of sessions and levels, and the playhead
// drawn over it in the next frame.
import { barGeometry, barHalfHeight, parseAccent, timeToX } from "./strip-rules.js";

// deps: elements, state, view (what the strip's parts share).
export function createStripCanvas(deps) {
  const { elements, state, view } = deps;
  const container = elements["waveform-container"] ?? null;
  const canvas = elements.waveform ?? null;
  const paintState = { layerValid: false, frameRequested: false };
  const resizeListeners = new Set();
  let layer = null;

  function sizeStripCanvas() {
    if (!container || !canvas) return;
    const rect = container.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const pixelWidth = Math.round(rect.width * ratio);
    const pixelHeight = Math.round(rect.height * ratio);
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight || view.ratio !== ratio) {
      canvas.width = pixelWidth;
      canvas.height = pixelHeight;
      paintState.layerValid = false;
    }
    canvas.style.width = `${rect.width}px`;
    canvas.style.height = `${rect.height}px`;
    const resized = view.width !== rect.width || view.height !== rect.height;
    if (resized) paintState.layerValid = false;
    view.width = rect.width;
    view.height = rect.height;
    view.ratio = ratio;
    if (resized) for (const listener of resizeListeners) listener();
    requestDraw();
  }

  // Marks the cached layer stale and draws in the next frame.
  function repaintLevelStrip() {
    paintState.layerValid = false;
    requestDraw();
  }

  function requestDraw() {
    if (paintState.frameRequested) return;
    paintState.frameRequested = true;
    requestAnimationFrame(() => {
      paintState.frameRequested = false;
      draw();
    });
  }

  function colours() {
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
    if (!layer) layer = document.createElement("canvas");
    layer.width = canvas.width;
    layer.height = canvas.height;
    const ctx = layer.getContext("2d");
    ctx.setTransform(view.ratio, 0, 0, view.ratio, 0, 0);
    ctx.fillStyle = paint.background;
    ctx.fillRect(0, 0, w, h);

    const start = view.windowStart;
    const length = view.windowLength;
    const end = start + length;
    if (Number.isFinite(start)) {
      for (const session of state.sessions) {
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
      for (const item of view.levels) {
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
    paintState.layerValid = true;
  }

  function draw() {
    const w = view.width;
    const h = view.height;
    if (!canvas || !w || !h) return;
    const paint = colours();
    if (!paintState.layerValid || !layer) rebuildLayer(w, h, paint);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = paint.background;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(layer, 0, 0);
    ctx.setTransform(view.ratio, 0, 0, view.ratio, 0, 0);
    const t = view.playheadTime;
    if (view.playheadShown && t >= view.windowStart && t <= view.windowStart + view.windowLength) {
      const x = timeToX(t, view.windowStart, view.windowLength, w);
      ctx.fillStyle = paint.rgba(0.95);
      ctx.fillRect(x, 0, 1, h);
      ctx.fillStyle = paint.rgba(1);
      ctx.beginPath();
      ctx.arc(x + 0.5, Math.max(5, h * 0.14), 3, 0, Math.PI * 2);
      ctx.fill();
    }
  }

  function showPlayhead(time) {
    view.playheadShown = true;
    view.playheadTime = time;
    requestDraw();
  }

  function hidePlayhead() {
    if (!view.playheadShown) return;
    view.playheadShown = false;
    requestDraw();
  }

  window.addEventListener("resize", sizeStripCanvas);

  return {
    sizeStripCanvas,
    repaintLevelStrip,
    requestDraw,
    showPlayhead,
    hidePlayhead,
    // Called when the canvas takes another size, after the new size is in the view.
    onResize(listener) {
      resizeListeners.add(listener);
    },
  };
}
