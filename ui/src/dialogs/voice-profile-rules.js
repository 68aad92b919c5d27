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
export function voiceProfileView(status, busy, { translate, formatDate, language = "zh-CN" }) {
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
    script: enrollmentScript(status, language, translate).text,
  };
}

// The native side refuses with its own Chinese texts (other callers read them as they are).
// Each is a code here, worded by the catalogue in the page language; a text with a detail after
// its lead keeps the detail. An unknown text is shown as it came.
export const NATIVE_FAILURES = Object.freeze([
  ["请先结束当前录音，再录入你的声纹", "recordingInProgress"],
  ["录样时间太短，请完整朗读固定文案后再试", "tooShort"],
  ["录样声音太小，请靠近麦克风并提高音量后重试", "tooQuiet"],
  ["有效语音占比太低，请在安静环境里连续朗读固定文案", "tooLittleSpeech"],
  ["录样出现明显爆音，请稍微远离麦克风后重试", "clipped"],
  ["录样有效语音不足，请在安静环境里完整朗读文案后重试", "noVoiceFeatures"],
  ["没有可用的输入设备，请检查麦克风权限", "noInputDevice"],
  ["没有采集到有效音频，请检查麦克风权限或设备输入", "nothingCaptured"],
  ["请先录入你的声纹，再调整识别阈值", "notEnrolled"],
]);
export const NATIVE_FAILURE_LEADS = Object.freeze([
  ["无法读取麦克风配置: ", "configUnreadable"],
  ["暂不支持的麦克风采样格式: ", "unsupportedFormat"],
  ["无法启动麦克风采集: ", "streamNotOpened"],
  ["无法开始录样: ", "streamNotStarted"],
  ["录样失败: ", "captureFailed"],
]);
const UNKNOWN_CAPTURE_ERROR = "未知采集错误";

// { code, detail } of a native failure text, or null when the text is not one of them.
export function nativeFailureCode(text) {
  if (typeof text !== "string") return null;
  for (const [native, code] of NATIVE_FAILURES) if (text === native) return { code, detail: "" };
  for (const [lead, code] of NATIVE_FAILURE_LEADS) {
    if (text.startsWith(lead)) return { code, detail: text.slice(lead.length) };
  }
  return null;
}

export function failureWording(text, translate) {
  const found = nativeFailureCode(text);
  if (found === null) return text;
  const detail =
    found.detail === UNKNOWN_CAPTURE_ERROR ? translate("voiceProfile.errors.unknownCaptureError") : found.detail;
  return translate(`voiceProfile.errors.${found.code}`) + detail;
}

// The text to read aloud and its id. In Chinese the native side's own text (the catalogue row
// is its short form); in the other languages the catalogue's, long enough for the 12 s take.
export const SCRIPT_IDS = Object.freeze({
  "zh-CN": "self-voice-cn-v1",
  en: "self-voice-en-v1",
  ar: "self-voice-ar-v1",
});

export function enrollmentScript(status, language, translate) {
  const id = SCRIPT_IDS[language] ?? SCRIPT_IDS.en;
  if (id === SCRIPT_IDS["zh-CN"]) return { id, text: scriptText(status) ?? translate("voiceProfile.defaultScript") };
  return { id, text: translate("voiceProfile.defaultScript") };
}
