// The session list's rules, free of the page: the fingerprint that decides a re-render, the
// title filter, the panel width rule and the floating menu's place.

export const LIST_TIMEOUT_MS = 8000;
// The filter waits for a pause in typing, as the content search does.
export const FILTER_DELAY_MS = 250;
// Rows put back into the list in one task (about 40 ms of WebKit's work on a quick machine).
export const ROWS_PER_TASK = 250;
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
