// The rules behind the account, usage, update and quit flows of the main page. DOM-free; the
// texts come through the given translate.

// Three numbers; a suffix after "-" or "+" is ignored ("1.2.0-beta.1" is 1.2.0).
const VERSION = /^(\d+)\.(\d+)\.(\d+)(?:[-+].*)?$/s;

export function parseVersion(text) {
  const m = typeof text === "string" ? VERSION.exec(text) : null;
  return m ? [BigInt(m[1]), BigInt(m[2]), BigInt(m[3])] : null;
}

function compareParsed(a, b) {
  for (let i = 0; i < 3; i += 1) {
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// -1, 0 or 1; null when either side is not a version.
export function compareVersions(a, b) {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  return pa && pb ? compareParsed(pa, pb) : null;
}

// Whether the latest version is offered over the current one. A skipped version suppresses
// only the same version; one that does not parse suppresses nothing.
export function updateOffered({ current, latest, skipVersion }) {
  const pc = parseVersion(current);
  const pl = parseVersion(latest);
  if (!pc || !pl || compareParsed(pl, pc) <= 0) return false;
  const ps = typeof skipVersion === "string" ? parseVersion(skipVersion) : null;
  return !(ps && compareParsed(pl, ps) === 0);
}

function measurable(value) {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

export function durationBucket(seconds) {
  if (!measurable(seconds)) return "unknown";
  if (seconds < 300) return "0-5m";
  if (seconds < 1800) return "5-30m";
  return "30m+";
}

export function latencyBucket(milliseconds) {
  if (!measurable(milliseconds)) return "unknown";
  if (milliseconds < 10_000) return "<10s";
  if (milliseconds < 60_000) return "10-60s";
  return "60s+";
}

// First match wins; "later" means anywhere after the first word.
const SIGN_IN_ERRORS = [
  [/invalid login credentials/i, "auth.errors.invalidCredentials"],
  [/email not confirmed/i, "auth.errors.emailNotConfirmed"],
  [/user already registered/i, "auth.errors.userAlreadyRegistered"],
  [/signup is disabled/i, "auth.errors.signupDisabled"],
  [/password[^]*(?:too short|at least)/i, "auth.errors.passwordTooShort"],
  [/rate limit/i, "auth.errors.rateLimit"],
  [/email[^]*(?:invalid|format)/i, "auth.errors.invalidEmail"],
  [/network/i, "auth.errors.network"],
  [/auth not configured/i, "auth.errors.authNotConfigured"],
];

// The text shown for a sign-in failure: the mapped catalogue text, else the message itself.
export function signInErrorText(message, translate) {
  const text = typeof message === "string" ? message : "";
  if (!text) return translate("common.operationFailed");
  const row = SIGN_IN_ERRORS.find(([pattern]) => pattern.test(text));
  return row ? translate(row[1]) : text;
}

export function quitMessage(payload, translate) {
  const p = payload !== null && typeof payload === "object" ? payload : {};
  const reasons = [];
  if (p.recording === true) reasons.push(translate("quit.reasonRecording"));
  if (p.ai_busy === true) reasons.push(translate("quit.reasonAiBusy"));
  if (reasons.length === 0) return translate("quit.messageSimple");
  return translate("quit.messageWithReasons", { reasons: reasons.join(translate("common.comma")) });
}

function metadata(user) {
  const meta = user?.user_metadata;
  return meta !== null && typeof meta === "object" ? meta : {};
}

function text(value) {
  return typeof value === "string" ? value : "";
}

export function displayName(user) {
  const meta = metadata(user);
  const email = text(user?.email);
  return text(meta.full_name) || text(meta.name) || (email.includes("@") ? email.slice(0, email.indexOf("@")) : email);
}

export function avatarUrl(user) {
  return text(metadata(user).avatar_url);
}

// The first character (a whole code point), upper-cased; "?" for an empty name.
export function initialOf(name) {
  const first = Array.from(text(name))[0];
  return first ? first.toUpperCase() : "?";
}

// Who is signed in, as one comparable text; null when nobody is.
export function userKey(user) {
  return user ? `${text(user.id)}:${text(user.email)}` : null;
}

export const DEFAULT_AI_SERVER_URL = "http://127.0.0.1:8777";

export function resetPasswordUrl(aiServerUrl, email) {
  const base = (typeof aiServerUrl === "string" && aiServerUrl ? aiServerUrl : DEFAULT_AI_SERVER_URL).replace(
    /\/+$/,
    "",
  );
  const address = `${base}/reset-password`;
  const trimmed = text(email).trim();
  return trimmed ? `${address}?${new URLSearchParams({ email: trimmed })}` : address;
}

function randomEventId(random) {
  if (typeof random.uuid === "function") {
    try {
      return random.uuid();
    } catch {
      // falls back below
    }
  }
  return `evt-${random.now()}-${random.fraction().toString(16).slice(2)}`;
}

// The body of one usage event, keys in the order the relay documents.
export function usageEvent({ name, userId, sessionId, props, time }, random) {
  const plain = props !== null && typeof props === "object" && !Array.isArray(props);
  return {
    event_id: randomEventId(random),
    event_name: name,
    event_time: typeof time === "string" && time ? time : new Date(random.now()).toISOString(),
    platform: "desktop",
    user_id: userId === undefined || userId === null || userId === "" ? null : String(userId),
    session_id: sessionId === undefined || sessionId === null ? null : String(sessionId),
    app_version: null,
    props: plain ? props : {},
  };
}
