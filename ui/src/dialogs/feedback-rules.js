// The feedback dialog's checks, request body and answer texts, without the DOM.

export const FEEDBACK_MAX_LENGTH = 5000;
const PLATFORM_MAX_LENGTH = 200;

// The trimmed text, or the catalogue key (and its parameters) that refuses it. Lengths are
// UTF-16 units, as the text area's own limit counts them.
export function checkFeedbackText(text) {
  const body = String(text ?? "").trim();
  if (body === "") return { error: "feedback.emptyBody" };
  if (body.length > FEEDBACK_MAX_LENGTH) return { error: "feedback.tooLong", params: { max: FEEDBACK_MAX_LENGTH } };
  return { body };
}

// The user agent and the platform name, those that are not empty, cut to 200 units (never
// between the two halves of a surrogate pair).
export function platformText(userAgent, platform) {
  const text = [userAgent, platform].filter((part) => typeof part === "string" && part !== "").join(" | ");
  if (text.length <= PLATFORM_MAX_LENGTH) return text;
  const high = text.charCodeAt(PLATFORM_MAX_LENGTH - 1);
  return text.slice(0, high >= 0xd800 && high <= 0xdbff ? PLATFORM_MAX_LENGTH - 1 : PLATFORM_MAX_LENGTH);
}

// "fb-", the time in milliseconds, "-", and up to eight hex digits of the random fraction.
export function clientRequestId(nowMs, fraction) {
  return `fb-${nowMs}-${Number(fraction).toString(16).slice(2, 10)}`;
}

// The body of POST /api/feedback/submit, keys in the order the relay's reader lists them.
export function feedbackBody({ body, email, version, userAgent, platform, locale, nowMs, fraction, summary, logRef }) {
  const contact = String(email ?? "").trim();
  return {
    body,
    contact_email: contact === "" ? null : contact,
    app_version: typeof version === "string" ? version : "",
    platform: platformText(userAgent, platform),
    client_locale: typeof locale === "string" ? locale : "",
    source: "desktop",
    client_request_id: clientRequestId(nowMs, fraction),
    client_error_summary: summary,
    client_log_ref: typeof logRef === "string" ? logRef : null,
  };
}

// A refused submission is told in the catalogue's words: the relay answers 502 to 504 when
// it could not reach the feedback service (or the service failed on its way), any other
// status is named. The answer's own text is for the log, not for the person.
const UNREACHABLE = new Set([502, 503, 504]);

export function refusalText(status, translate) {
  return UNREACHABLE.has(status)
    ? translate("notice.feedbackUnreachable")
    : translate("feedback.failedWithStatus", { status });
}

// What the log keeps of a refusal: the status and the answer's text as it came.
export function refusalLogText(status, bodyText) {
  const text = typeof bodyText === "string" ? bodyText.trim() : "";
  return text === "" ? `status ${status}` : `status ${status}: ${text}`;
}
