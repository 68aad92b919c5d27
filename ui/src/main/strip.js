// The level history strip: the time window, the canvas, range selection, preview playback
// and clip creation.
export function installStrip() {}
// Applies the stored timeWindow preference (an answer of ui-prefs:get).
export function applyTimeWindowPreference(prefs) {}
export function sizeStripCanvas() {}
export async function loadLevelHistory() {}
export function repaintLevelStrip() {}
export function stopSelectionPreview() {}
export function playSegments(segments) {}
export function playFromTime(unixSeconds) {}
// Relabels the time-window trigger and the strip's accessible label after a language switch.
export function relabelStrip() {}
