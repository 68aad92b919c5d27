// What the four settings dialogs read from an answer and what they send back: the defaults,
// the page-side clamps and the silence swap. No DOM here.

export const SILENCE_BOUNDS = Object.freeze({ min: 10, max: 120 });
export const RETENTION_BOUNDS = Object.freeze({ min: 3, max: 3650 });
export const SENSITIVITY_PROFILES = Object.freeze(["low", "medium", "high"]);
const DEFAULT_RATIOS = Object.freeze({ low: 5, medium: 3, high: 2 });

// Plain decimal notation only: number inputs never hold hex, and "" must not read as 0.
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

// A field's text as a number, or NaN when it is empty or not a number.
export function readDecimal(text) {
  const trimmed = String(text ?? "").trim();
  if (!DECIMAL.test(trimmed)) return NaN;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : NaN;
}

// A field's text as a whole number, its decimal part dropped (12.7 gives 12).
export function readWhole(text) {
  const value = readDecimal(text);
  return Number.isNaN(value) ? NaN : Math.trunc(value) + 0;
}

export function clamp(value, { min, max }) {
  return Math.min(max, Math.max(min, value));
}

function numberOr(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function asObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
}

export function silenceFromConfig(config) {
  const c = asObject(config);
  return {
    min: Math.round(numberOr(c.silence_stop_min_sec, SILENCE_BOUNDS.min)),
    max: Math.round(numberOr(c.silence_stop_max_sec, SILENCE_BOUNDS.max)),
  };
}

// {body, shown} to send, or {error} naming the catalogue key. shown is set when the inputs
// must take the swapped values.
export function silenceToSend(minText, maxText) {
  let min = readWhole(minText);
  let max = readWhole(maxText);
  if (Number.isNaN(min) || Number.isNaN(max)) return { error: "common.invalidNumber" };
  min = clamp(min, SILENCE_BOUNDS);
  max = clamp(max, SILENCE_BOUNDS);
  let shown = null;
  if (min > max) {
    [min, max] = [max, min];
    shown = { min, max };
  }
  return { body: { silence_stop_min_sec: min, silence_stop_max_sec: max }, shown };
}

export function sensitivityFromConfig(config) {
  const c = asObject(config);
  const ratios = asObject(c.sensitivity_ratios);
  const stored = c.sensitivity === undefined || c.sensitivity === null ? "medium" : String(c.sensitivity).toLowerCase();
  return {
    low: numberOr(ratios.low, DEFAULT_RATIOS.low),
    medium: numberOr(ratios.medium, DEFAULT_RATIOS.medium),
    high: numberOr(ratios.high, DEFAULT_RATIOS.high),
    // No radio is selected for a name that is none of the three.
    profile: SENSITIVITY_PROFILES.includes(stored) ? stored : null,
  };
}

// The ratios go out as typed: the native side bounds and orders them.
export function sensitivityToSend({ low, medium, high }, profile) {
  const ratios = { low: readDecimal(low), medium: readDecimal(medium), high: readDecimal(high) };
  if (Object.values(ratios).some(Number.isNaN)) return { error: "common.invalidNumber" };
  const sensitivity = SENSITIVITY_PROFILES.includes(profile) ? profile : "medium";
  return { body: { sensitivity_ratios: ratios, sensitivity } };
}

// After a save the stored values are read back: the native side bounds and orders them, so
// what it keeps may not be what was typed. The stored values when they differ, else null.
export function silenceStoredDiffers(typed, config) {
  const stored = silenceFromConfig(config);
  return readDecimal(typed.min) === stored.min && readDecimal(typed.max) === stored.max ? null : stored;
}

export function sensitivityStoredDiffers(typed, config) {
  const { low, medium, high } = sensitivityFromConfig(config);
  const stored = { low, medium, high };
  return Object.entries(stored).every(([name, value]) => readDecimal(typed[name]) === value) ? null : stored;
}

export function retentionFromConfig(config) {
  const days = numberOr(asObject(config).recording_retention_days, 15);
  return clamp(Math.round(days), RETENTION_BOUNDS);
}

// True when the native side could not read the stored period: the days shown are its default.
export function retentionUnreadable(config) {
  return asObject(config).recording_retention_unreadable === true;
}

export function retentionToSend(text) {
  const days = readWhole(text);
  if (Number.isNaN(days)) return { error: "common.invalidNumber" };
  const clamped = clamp(days, RETENTION_BOUNDS);
  return { body: { recording_retention_days: clamped }, shown: clamped };
}

export function hotwordsText(answer) {
  const list = asObject(answer).hotwords;
  return Array.isArray(list) ? list.map((word) => String(word ?? "")).join("\n") : "";
}

// One hotword per line, trimmed, blank lines dropped, duplicates kept.
export function hotwordLines(text) {
  return String(text ?? "")
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

// The field after a read that answers while the user has typed: the stored words, then each
// typed word that is not stored yet, in the order typed.
export function hotwordsWithTyped(answer, typedText) {
  const stored = hotwordsText(answer);
  const known = new Set(hotwordLines(stored));
  const added = hotwordLines(typedText).filter((word) => !known.has(word));
  return [stored, ...added].filter((part) => part !== "").join("\n");
}
