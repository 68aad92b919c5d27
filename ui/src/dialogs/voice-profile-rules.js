// What the voice-profile dialog shows for a status and a busy flag, without the DOM.

// The page's own bounds; the status's min/max are not read.
export const THRESHOLD_MIN = 0.55;
export const THRESHOLD_MAX = 0.98;
// Shown only before a status has arrived or after a failed read: the native side gives every
// status a threshold of its own.
export const THRESHOLD_FALLBACK = 0.88;

// A number, or a text that reads as one, clamped to the page's bounds; anything else is the
// fallback (no status, null, "", "abc", a boolean).
export function pageThreshold(value) {
  let number = Number.NaN;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  if (!Number.isFinite(number)) return THRESHOLD_FALLBACK;
  return Math.min(THRESHOLD_MAX, Math.max(THRESHOLD_MIN, number));
}

export function formatThreshold(value) {
  return pageThreshold(value).toFixed(2);
}

// The status's `updated_at` as a date, or null when it is absent or not a date.
export function updatedAtDate(status) {
  const text = status?.updated_at;
  if (typeof text !== "string" || text.trim() === "") return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

function scriptText(status) {
  const text = status?.script_text;
  return typeof text === "string" && text !== "" ? text : null;
}

// Everything the dialog draws. `translate` gives the catalogue texts, `formatDate` writes a
// date in the page language.
export function voiceProfileView(status, busy, { translate, formatDate }) {
  const enrolled = status?.enrolled === true;
  const threshold = pageThreshold(status?.threshold);
  const thresholdText = threshold.toFixed(2);
  let subtitle = translate("voiceProfile.showMeHint");
  if (enrolled) {
    const date = updatedAtDate(status);
    subtitle = translate("voiceProfile.currentThresholdWithUpdatedAt", {
      threshold: thresholdText,
      updatedAt: date ? formatDate(date) : translate("voiceProfile.updatedAtUnknown"),
    });
  }
  return {
    enrolled,
    title: translate(enrolled ? "voiceProfile.enrolledTitle" : "voiceProfile.notEnrolled"),
    subtitle,
    enrollText: translate(enrolled ? "voiceProfile.reEnroll" : "voiceProfile.enroll"),
    enrollDisabled: Boolean(busy),
    deleteDisabled: !enrolled || Boolean(busy),
    sliderDisabled: !enrolled || Boolean(busy),
    threshold,
    thresholdText,
    script: scriptText(status) ?? translate("voiceProfile.defaultScript"),
  };
}
