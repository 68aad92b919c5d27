// Rules of the session actions, free of the page: the export file name, the templates the
// attach modal offers, and what a failed request tells the user.
import { extname } from "../shared/native.js";

const NAME_LIMIT = 120;
const UNSAFE_NAME_CHARACTERS = /[/\\?%*:|"<>]/g;

// The save dialog's suggestion: the session name without leading dots (a hidden file is not
// what the user asked for) and with the characters file systems refuse made underscores, cut
// to 120 characters (never inside a surrogate pair), then the audio file's own extension or
// ".m4a".
export function exportSuggestedName(sessionName, filePath) {
  const name = String(sessionName ?? "").replace(/^[\s.]*\./, "");
  const base = name.trim() ? name : "session";
  const cut = Array.from(base.replace(UNSAFE_NAME_CHARACTERS, "_")).slice(0, NAME_LIMIT).join("");
  return cut + (extname(filePath) || ".m4a");
}

function text(value) {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

// The source template ids of the session's own template entries (those with an id).
export function attachedSourceIds(sessionDoc) {
  const entries = Array.isArray(sessionDoc?.session_analysis_templates) ? sessionDoc.session_analysis_templates : [];
  const ids = new Set();
  for (const entry of entries) {
    if (entry === null || typeof entry !== "object") continue;
    if (!text(entry.session_template_id)) continue;
    if (entry.source_template_id === null || entry.source_template_id === undefined) continue;
    ids.add(text(entry.source_template_id));
  }
  return ids;
}

// Library templates not yet attached to the session, in library order.
export function attachCandidates(library, sessionDoc) {
  const attached = attachedSourceIds(sessionDoc);
  return (Array.isArray(library) ? library : []).filter((entry) => {
    const id = text(entry?.id);
    return id !== "" && !attached.has(id);
  });
}

export function hasTranscript(sessionDoc) {
  return text(sessionDoc?.transcription_text).trim() !== "";
}

// "Add only" needs a ticked box; "Add and generate now" also a transcript to work on.
export function attachButtons(tickedCount, transcript) {
  return { addOnly: tickedCount > 0, runNow: tickedCount > 0 && transcript };
}

export function templateIdsToSend(values) {
  return values.map((value) => text(value).trim()).filter((value) => value !== "");
}

function answerDetail(error) {
  const data = error?.response?.data;
  return data !== null && typeof data === "object" && !Array.isArray(data) ? data.detail : undefined;
}

function errorMessage(error) {
  if (typeof error === "string") return error;
  return typeof error?.message === "string" ? error.message : "";
}

// Attach: the answer's detail when it is a text, else the error's message.
export function attachFailureText(error, translate) {
  const detail = answerDetail(error);
  if (typeof detail === "string" && detail) return translate("session.addTemplateFailedPrefix") + detail;
  return translate("session.addTemplateFailedPrefix") + (errorMessage(error) || translate("common.unknownError"));
}

// Rename: the answer's detail (as JSON when it is not a text), else the error's message.
export function renameFailureText(error, translate) {
  const detail = answerDetail(error);
  if (typeof detail === "string" && detail) return detail;
  if (detail !== undefined && detail !== null && typeof detail !== "string") return JSON.stringify(detail);
  return errorMessage(error) || translate("session.renameFailed");
}

// Delete: what the log and the toast add to the failure text.
export function deleteFailureDetail(error) {
  const detail = answerDetail(error);
  if (typeof detail === "string" && detail) return detail;
  if (detail !== undefined && detail !== null && typeof detail !== "string") return JSON.stringify(detail);
  return errorMessage(error);
}
