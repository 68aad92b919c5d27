// What the toolbar shows for one answer of GET /api/status: the level line, the banner's
// message and the status badge. DOM-free; the texts come through the given translate.

export const STATUS_POLL_MS = 250;
export const FULL_REFRESH_MS = 10_000;
// A status request that has not answered by then counts as a failure, so a hung server shows
// as disconnected instead of freezing the last state on screen.
export const STATUS_TIMEOUT_MS = 2_000;

// Errors the route hands out once: the page holds their banner until the user closes it.
const ERROR_KEYS = Object.freeze({
  disk_full: "status.errorDiskFull",
  recording_write_failed: "status.errorWriteFailed",
  m4a_conversion_failed: "status.errorM4aConvertFailed",
});
// Reported on every answer for as long as it lasts: its banner goes when it does.
const NO_INPUT_DEVICE = "no_input_device";

function fields(status) {
  return status !== null && typeof status === "object" ? status : {};
}

function numberOrZero(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// Whether the recorder hears the microphone now: listening or recording, with neither low disk
// nor a missing device holding it, nor a full disk stopping it in this very answer.
export function hearing(status) {
  const s = fields(status);
  const held = s.disk_low === true || s.error === NO_INPUT_DEVICE || s.error === "disk_full";
  return (s.state === "listening" || s.state === "recording") && !held;
}

// The level line in pieces: labels, and values (value: true) that keep their left-to-right
// order inside a right-to-left line. While nothing is heard the last numbers are not live: the
// line shows none.
export function levelLineParts(status, translate) {
  const s = fields(status);
  if (!hearing(s)) return [{ text: translate("toolbar.level"), value: false }];
  const level = numberOrZero(s.level);
  const floor = numberOrZero(s.noise_floor);
  const snr = numberOrZero(s.snr);
  return [
    { text: translate("status.levelPrefix"), value: false },
    { text: level.toFixed(5), value: true },
    { text: translate("status.noiseFloorPrefix"), value: false },
    { text: floor.toFixed(5), value: true },
    { text: translate("status.snrPrefix"), value: false },
    { text: snr > 0 ? `${snr.toFixed(1)}×` : "—", value: true },
  ];
}

export function levelLine(status, translate) {
  return levelLineParts(status, translate)
    .map((part) => part.text)
    .join("");
}

// The key of a recorder error that this answer hands out once, or null.
export function heldErrorKey(status) {
  const s = fields(status);
  return typeof s.error === "string" && Object.hasOwn(ERROR_KEYS, s.error) ? ERROR_KEYS[s.error] : null;
}

// What the banner says of the lasting states: a missing input device, else low disk.
function lastingKey(status) {
  const s = fields(status);
  if (s.error === NO_INPUT_DEVICE) return "status.errorNoInputDevice";
  return s.disk_low === true ? "status.bannerDiskLow" : null;
}

// The catalogue key of the banner's message, or null for no banner. A recorder error wins (the
// one this answer carries, else the one the page still holds); then a missing input device;
// low disk speaks only when there is neither.
export function bannerKey(status, held = null) {
  return heldErrorKey(status) ?? held ?? lastingKey(status);
}

// The banner's memory: held, the key of a handed-out error whose banner the user has not
// closed; closed, the key of a lasting state (no device, low disk) the user closed while it
// lasts; state, the lasting state of the last answer; hearing, whether the last answer's
// recorder heard the microphone (null before the first).
export const NO_BANNER = Object.freeze({ held: null, closed: null, state: null, hearing: null });

const DISK_LOW = "status.bannerDiskLow";

// One answer against the memory. Each answer that carries a handed-out error is a new
// occurrence: it shows even when the user closed the same error before. A closed lasting
// state stays closed while the answers keep carrying it; once it ends, it speaks again. A held
// error goes once the recorder hears again after a pause (low disk, no device, stopped), or the
// disk is no longer low: its cause has ended, as the recorder's own fresh start clears it.
export function takeAnswer(memory, status) {
  const state = lastingKey(status);
  const now = hearing(status);
  const ended = (memory.hearing === false && now) || (memory.state === DISK_LOW && state !== DISK_LOW);
  return {
    held: heldErrorKey(status) ?? (ended ? null : memory.held),
    closed: memory.closed !== null && memory.closed === state ? memory.closed : null,
    state,
    hearing: now,
  };
}

// The key the banner shows, or null for a hidden banner. While the disk is low, the disk speaks:
// what failed meanwhile (a conversion, a write) failed for want of space.
export function bannerShown(memory) {
  if (memory.state === DISK_LOW) return memory.closed === DISK_LOW ? null : DISK_LOW;
  if (memory.held) return memory.held;
  return memory.state !== null && memory.state !== memory.closed ? memory.state : null;
}

// The user closed the banner: this occurrence (the low disk, else the held error, else the
// lasting state) goes.
export function closeBanner(memory) {
  if (memory.held && memory.state !== DISK_LOW) return { ...memory, held: null };
  return { ...memory, closed: memory.state };
}

// Handed out when the recorder stops recording because of it, and the state it goes to. An
// answer may still carry the state read before the stop took effect.
const STATE_AFTER_ERROR = Object.freeze({ disk_full: "idle", recording_write_failed: "listening" });

// The state to show in place of "recording", or null: from an answer that hands out an error
// that stops the recording until one whose state is no longer "recording" (a fragment that
// starts after that is a real one).
export function stoppedByError(status, before) {
  const s = fields(status);
  const stopping = typeof s.error === "string" && Object.hasOwn(STATE_AFTER_ERROR, s.error);
  if (s.state !== "recording") return null;
  return stopping ? STATE_AFTER_ERROR[s.error] : before;
}

// The badge: its text key and the dot's extra class ("" for the grey dot). A missing input
// device, then low disk, win over the recorder state. afterError: the state the recorder went
// to after an error stopped its recording (stoppedByError), shown in place of "recording".
export function badge(status, afterError = null) {
  const s = fields(status);
  if (s.error === NO_INPUT_DEVICE) return { key: "status.noInputDevice", dotClass: "suspended" };
  if (s.disk_low === true) return { key: "status.diskLow", dotClass: "suspended" };
  const state = s.state === "recording" && afterError ? afterError : s.state;
  if (state === "recording") return { key: "status.recording", dotClass: "recording" };
  if (state === "listening") return { key: "status.listening", dotClass: "listening" };
  return { key: "status.stopped", dotClass: "" };
}

// The pulse of a listening or recording dot: every 2 s a ring grows from the dot to three times
// its size while it fades out, on CSS's "ease" curve over the first 70 % of the period, then
// waits unseen.
export const PULSE_PERIOD_MS = 2000;
const PULSE_GROW_MS = 1400;

// CSS "ease", cubic-bezier(0.25, 0.1, 0.25, 1): the progress at the share x of the time.
function ease(x) {
  const bezier = (t, p1, p2) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t * t * p2 + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i += 1) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0.25, 0.25) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0.1, 1);
}

// The ring's size (a multiple of the dot's) and opacity `elapsedMs` after the pulse began.
export function pulseRing(elapsedMs) {
  const elapsed = Number.isFinite(elapsedMs) && elapsedMs > 0 ? elapsedMs % PULSE_PERIOD_MS : 0;
  if (elapsed >= PULSE_GROW_MS) return { scale: 1, opacity: 0 };
  const progress = ease(elapsed / PULSE_GROW_MS);
  return { scale: 1 + 2 * progress, opacity: 0.5 * (1 - progress) };
}
