// The session list's rules, free of the page: the fingerprint that decides a re-render, the
// title filter, the rows near the view, the panel width rule and the floating menu's place.

export const LIST_TIMEOUT_MS = 8000;
// Only the rows near the view are in the document: this many more on each side of it, so a
// wheel step shows rows already made. Until a row has been measured its height is this guess.
export const OVERSCAN_ROWS = 8;
export const ROW_HEIGHT_GUESS_PX = 51;
export const MIN_PANEL_WIDTH = 140;
export const MAX_PANEL_WIDTH = 720;
export const LAYOUT_FALLBACK_WIDTH = 900;
export const KEY_RESIZE_STEP = 10;

const asNumber = (value) => (typeof value === "number" && Number.isFinite(value) ? value : Number(value) || 0);

// Only what a row shows: an AI status or file path change alone leaves it equal.
export function listFingerprint(sessions) {
  const list = Array.isArray(sessions) ? sessions : [];
  return JSON.stringify(
    list.map((s) => ({
      id: asNumber(s?.id),
      name: typeof s?.name === "string" ? s.name : s?.name == null ? "" : String(s.name),
      startTime: asNumber(s?.start_time),
      endTime: asNumber(s?.end_time),
    })),
  );
}

export function filterSessions(sessions, filterText) {
  const needle = String(filterText ?? "")
    .trim()
    .toLowerCase();
  if (!needle) return sessions.slice();
  return sessions.filter((s) =>
    String(s?.name ?? "")
      .toLowerCase()
      .includes(needle),
  );
}

// The rows [first, last) of a list of `count` rows, each `pitch` px high below `padding` px,
// that a view of `height` px scrolled to `scrollTop` shows, with the overscan on either side.
export function rowWindow({ scrollTop, height, pitch, count, padding = 0, overscan = OVERSCAN_ROWS }) {
  if (!(count > 0) || !(pitch > 0)) return { first: 0, last: 0 };
  const top = Math.max(0, (Number(scrollTop) || 0) - padding);
  const first = Math.max(0, Math.min(count, Math.floor(top / pitch)) - overscan);
  const last = Math.min(count, Math.ceil((top + Math.max(0, Number(height) || 0)) / pitch) + overscan);
  return { first, last: Math.max(first, last) };
}

// The panel width for a wanted width in a layout row of rowWidth pixels (null: not found).
export function panelWidth(wanted, rowWidth) {
  const row = Number.isFinite(rowWidth) ? rowWidth : LAYOUT_FALLBACK_WIDTH;
  const upper = Math.min(MAX_PANEL_WIDTH, Math.max(MIN_PANEL_WIDTH, row - 240 - 28));
  return Math.round(Math.min(upper, Math.max(MIN_PANEL_WIDTH, wanted)));
}

// A stored width: a finite number, or a text that reads as one; otherwise null.
export function storedPanelWidth(value) {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || value.trim() === "") return null;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
}

// Window coordinates of the floating session menu below its button.
export function menuPosition(buttonRect, windowHeight) {
  return {
    left: Math.max(8, buttonRect.right - 104),
    top: Math.min(windowHeight - 90, buttonRect.bottom + 4),
  };
}

export function sameId(a, b) {
  return a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
}
