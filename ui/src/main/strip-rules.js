// The level strip's arithmetic, free of the page: windows and panning, the bar rule, pixel
// and time conversions, the selection box, the segment-end test and the time texts.
import { encodePieces } from "../shared/routes.js";

import { DEFAULT_ACCENT } from "../shared/theme.js";

export const WINDOW_CHOICES = Object.freeze(["0.5", "1", "3", "6", "12", "24"]);
export const DEFAULT_WINDOW_CHOICE = "0.5";
export const START_WINDOW_SECONDS = 12 * 3600;

export const LEVEL_POINTS = 3200;
export const LEVEL_TIMEOUT_MS = 8000;
export const BAR_FULL_LEVEL = 0.1;
export const MIN_BAR_HALF = 1.5;
export const DRAG_THRESHOLD_PX = 10;
export const MIN_SELECTION_PX = 5;
export const PLAY_FROM_MIN_S = 0.2;
export const SEEK_STEP_S = 5;
export const TICK_MS = 85;
export const SEEK_FALLBACK_MS = 450;
export const ZERO_OFFSET_S = 0.02;
// A panned end this close to now counts as live.
export const LIVE_SLACK_S = 0.5;

// The stored preference as one of the six choices: the old ten-minute value and anything
// unknown become thirty minutes.
export function timeWindowChoice(stored) {
  const text = typeof stored === "number" && Number.isFinite(stored) ? String(stored) : stored;
  if (text === "0.166667") return DEFAULT_WINDOW_CHOICE;
  return WINDOW_CHOICES.includes(text) ? text : DEFAULT_WINDOW_CHOICE;
}

export function panStep(windowLength) {
  return Math.max(60, Math.round(windowLength / 4));
}

// The window to show. A future end anchor is pulled back to now (the caller keeps it).
export function computeWindow(endAnchor, windowLength, now) {
  const anchor = endAnchor !== null && endAnchor > now ? now : endAnchor;
  const end = anchor === null ? now : Math.min(anchor, now);
  return { endAnchor: anchor, start: end - windowLength, end };
}

export function isLive(endAnchor, now) {
  return endAnchor === null || Math.abs(endAnchor - now) <= LIVE_SLACK_S;
}

// The end anchor after a change of window length: live stays live, a panned view keeps its
// centre and never ends in the future.
export function anchorForNewLength({ endAnchor, windowStart, windowEnd, oldLength, newLength, now }) {
  if (isLive(endAnchor, now)) return null;
  const shown = Number.isFinite(windowStart) && Number.isFinite(windowEnd) && windowEnd > windowStart;
  const centre = shown ? (windowStart + windowEnd) / 2 : endAnchor - oldLength / 2;
  return Math.min(now, centre + newLength / 2);
}

export function panLeftAnchor(endAnchor, windowLength, now) {
  return (endAnchor === null ? now : endAnchor) - panStep(windowLength);
}

// null: back to live.
export function panRightAnchor(endAnchor, windowLength, now) {
  if (endAnchor === null) return null;
  const next = endAnchor + panStep(windowLength);
  return next >= now - LIVE_SLACK_S ? null : next;
}

// Vertical margin and the largest half height of a bar in a strip h pixels high.
export function barGeometry(height) {
  const margin = Math.max(6, Math.round(height * 0.12));
  return { margin, maxHalf: Math.max(4, (height - 2 * margin) / 2) };
}

export function barHalfHeight(level, maxHalf) {
  const value = Number(level);
  const scaled = Number.isFinite(value) ? (value / BAR_FULL_LEVEL) * maxHalf : 0;
  return Math.max(MIN_BAR_HALF, Math.min(maxHalf, scaled));
}

export function timeToX(time, windowStart, windowLength, width) {
  return ((time - windowStart) / windowLength) * width;
}

export function xToTime(x, windowStart, windowLength, width) {
  return windowStart + (x / width) * windowLength;
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// Where the selection box sits in the strip, or null when the selection is outside the window.
export function selectionBox(selStart, selEnd, windowStart, windowLength, width) {
  if (selStart === null || selEnd === null) return null;
  if (selEnd < windowStart || selStart > windowStart + windowLength) return null;
  const left = Math.max(0, timeToX(selStart, windowStart, windowLength, width));
  const right = Math.min(width, timeToX(selEnd, windowStart, windowLength, width));
  return { left, width: Math.max(0, right - left) };
}

// The selection a finished drag gives, or null when it spans under the smallest kept width.
export function selectionFromDrag(pressX, currentX, windowStart, windowLength, width) {
  const left = Math.min(pressX, currentX);
  const right = Math.max(pressX, currentX);
  if (right - left < MIN_SELECTION_PX) return null;
  return {
    start: xToTime(left, windowStart, windowLength, width),
    end: xToTime(right, windowStart, windowLength, width),
  };
}

// One edge of the selection moved to a time, kept apart from the other edge by at least the
// smallest span and inside the window.
export function dragEdge(edge, time, { selStart, selEnd, windowStart, windowLength, width }) {
  const span = Math.max(1, (MIN_SELECTION_PX / width) * windowLength);
  if (edge === "left") return { selStart: clamp(time, windowStart, selEnd - span), selEnd };
  return { selStart, selEnd: clamp(time, selStart + span, windowStart + windowLength) };
}

// The start of "play from here", or null when no audio can lie between it and now.
export function playFromStart(time, windowStart, windowEnd, now) {
  if (typeof time !== "number" || Number.isNaN(time)) return null;
  const start = clamp(time, windowStart, Math.min(windowEnd, now));
  if (Number.isNaN(start)) return null;
  return now - start < PLAY_FROM_MIN_S ? null : start;
}

export function playheadTime(segment, position) {
  return Math.min(segment.global_end, segment.global_start + Math.max(0, position - segment.start));
}

export function segmentDone(segment, position, duration) {
  if (position >= segment.end - 0.06) return true;
  return Number.isFinite(duration) && duration > 0 && position >= duration - 0.05 && position >= segment.end - 0.25;
}

// The pieces of a segment's /media/ path, empty pieces dropped; mediaPath encodes them.
export function mediaPieces(media) {
  return String(media ?? "")
    .split("/")
    .filter((piece) => piece !== "");
}

export function mediaPath(media) {
  return encodePieces(mediaPieces(media));
}

// "#rrggbb" as its three channels, or the default blue.
// The built style sheet may carry the short form ("#111111" becomes "#111").
export function parseAccent(value) {
  const text = String(value ?? "").trim();
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(text);
  if (short)
    return {
      r: parseInt(short[1].repeat(2), 16),
      g: parseInt(short[2].repeat(2), 16),
      b: parseInt(short[3].repeat(2), 16),
    };
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  if (!match) return parseAccent(DEFAULT_ACCENT);
  return { r: parseInt(match[1], 16), g: parseInt(match[2], 16), b: parseInt(match[3], 16) };
}

const two = (n) => String(n).padStart(2, "0");

export function clockText(date) {
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// The hover tip: the time alone today, with month and day on another day.
export function tipText(date, today) {
  const time = `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  const sameDay =
    date.getFullYear() === today.getFullYear() &&
    date.getMonth() === today.getMonth() &&
    date.getDate() === today.getDate();
  return sameDay ? time : `${two(date.getMonth() + 1)}-${two(date.getDate())} ${time}`;
}

export function clipName(date) {
  const day = `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}`;
  return `Rec-${day}-${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}-`;
}

// What the strip's parts share: the window shown and its levels, the canvas's size, the
// selection and the playhead.
export function newStripView() {
  return {
    windowLength: START_WINDOW_SECONDS,
    endAnchor: null,
    windowStart: NaN,
    windowEnd: NaN,
    levels: [],
    width: 0,
    height: 0,
    ratio: 1,
    selStart: null,
    selEnd: null,
    playheadShown: false,
    playheadTime: 0,
  };
}
