// Page failures kept for the user's feedback: a ring of the last entries in local storage,
// each also appended to the native client error log. Nothing here throws to its caller
// (except the save of an export), so recording an error can never cause another.
import { channels } from "./channels.js";
import { ipc } from "./native.js";
import { storageGet, storageSet } from "./storage.js";

export const RING_STORAGE_KEY = "kestan_client_error_log_v1";
export const LAST_EXPORT_STORAGE_KEY = "kestan_client_error_log_last_export";
export const RING_SIZE = 80;
export const MESSAGE_LIMIT = 600;
export const STACK_LIMIT = 1200;
const SUMMARY_ENTRIES = 20;

// Cut to `limit` UTF-16 units, never between the two halves of a surrogate pair.
function cut(text, limit) {
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// One line with single blanks; over the limit, the first `limit` units and "…".
export function normaliseText(value, limit) {
  const text = (value === undefined || value === null ? "" : String(value)).replace(/\s+/g, " ").trim();
  return text.length > limit ? `${cut(text, limit)}…` : text;
}

export function readRing() {
  const stored = storageGet(RING_STORAGE_KEY);
  if (stored === null) return [];
  try {
    const ring = JSON.parse(stored);
    return Array.isArray(ring) ? ring : [];
  } catch {
    return [];
  }
}

function given(fields, name, fallback) {
  return fields && fields[name] !== undefined && fields[name] !== null ? fields[name] : fallback;
}

export function appendClientError(fields = {}) {
  try {
    const entry = {
      ts: String(given(fields, "ts", new Date().toISOString())),
      level: String(given(fields, "level", "error")),
      source: String(given(fields, "source", "ui")),
      message: normaliseText(given(fields, "message", ""), MESSAGE_LIMIT),
      stack: normaliseText(given(fields, "stack", ""), STACK_LIMIT),
      meta: given(fields, "meta", null),
    };
    const text = JSON.stringify(entry);
    const ring = readRing();
    ring.push(entry);
    storageSet(RING_STORAGE_KEY, JSON.stringify(ring.slice(-RING_SIZE)));
    ipc.invoke(channels.clientLogsAppend, { entry: text }).catch(() => {});
  } catch {
    // an entry that cannot be written is dropped
  }
}

function consoleMessage(args) {
  const parts = args.map((arg) => {
    if (arg instanceof Error) return arg.message;
    if (typeof arg === "string") return arg;
    return JSON.stringify(arg) ?? String(arg);
  });
  return parts.join(" | ") || "console.error";
}

let installed = false;
let consoleReplaced = false;

// Window errors, unhandled rejections and console errors of the page, once per page.
export function installClientErrorCapture(source = "main") {
  if (installed) return;
  installed = true;
  const scope = globalThis;
  scope.addEventListener?.("error", (event) => {
    appendClientError({
      source,
      message: event?.message || "window.error",
      stack: event?.error?.stack ?? "",
      meta: { filename: event?.filename || "", lineno: event?.lineno || 0, colno: event?.colno || 0 },
    });
  });
  scope.addEventListener?.("unhandledrejection", (event) => {
    const reason = event?.reason;
    let message = "unhandledrejection";
    if (reason instanceof Error) message = reason.message;
    else if (typeof reason === "string") message = reason;
    appendClientError({ source, message, stack: reason instanceof Error ? (reason.stack ?? "") : "" });
  });
  if (!consoleReplaced && scope.console) {
    consoleReplaced = true;
    const previous = scope.console.error;
    scope.console.error = function captureConsoleError(...args) {
      try {
        const firstError = args.find((arg) => arg instanceof Error);
        appendClientError({ source, message: consoleMessage(args), stack: firstError?.stack ?? "" });
      } catch {
        // an argument without a JSON text: no entry, the output still happens
      }
      return previous.apply(this, args);
    };
  }
}

// The newest entries first, one line each. When it must be cut, the newest lines are kept
// and "…" marks where older lines were dropped.
export function getClientErrorSummary(maxChars = 1800) {
  const limit = Number.isFinite(Number(maxChars)) && Number(maxChars) >= 0 ? Number(maxChars) : 1800;
  const entries = readRing().slice(-SUMMARY_ENTRIES).reverse();
  if (entries.length === 0) return "";
  const text = entries
    .map((entry) => `[${entry?.ts ?? ""}] ${entry?.source ?? ""}: ${entry?.message ?? ""}`)
    .join("\n");
  return text.length > limit ? `${cut(text, limit)}\n…` : text;
}

function ringAsLines() {
  return readRing()
    .map((entry) =>
      JSON.stringify({
        ts: entry?.ts,
        level: entry?.level,
        source: entry?.source,
        message: entry?.message,
        stack: entry?.stack ?? "",
        meta: entry?.meta ?? null,
      }),
    )
    .join("\n");
}

function rememberExport(path) {
  if (typeof path === "string" && path) storageSet(LAST_EXPORT_STORAGE_KEY, path);
}

// The native log file when there is one, else the local ring; the path saved, or null when
// the user cancelled. A failure of the save itself reaches the caller.
export async function exportClientErrorLog() {
  try {
    const answer = await ipc.invoke(channels.clientLogsExportCurrent, {});
    if (answer && answer.ok === true && answer.filePath) {
      rememberExport(answer.filePath);
      return answer.filePath;
    }
  } catch {
    // no native log to export: the local ring instead
  }
  const saved = await ipc.invoke(channels.clientLogsSave, {
    suggestedName: `kestan-client-errors-${Date.now()}.log`,
    content: ringAsLines(),
  });
  if (!saved || saved.ok !== true) return null;
  rememberExport(saved.filePath);
  return saved.filePath ?? null;
}
