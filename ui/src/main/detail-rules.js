// The session detail's rules over the session document, without a DOM: the busy rule, the
// template entries and orphan outputs, the tab signature, status texts, tab contents and the
// transcript's scroll state.
import { messages } from "../shared/messages.js";
import { shownJobError } from "../shared/stored-text-rules.js";

const BUSY = new Set([
  "transcribing",
  "summarizing",
  "generating_report",
  "generating_methodology",
  "generating_review",
]);
const FIXED_OUTPUTS = {
  summary: "summary_markdown",
  report: "report_markdown",
  methodology: "methodology_markdown",
  review: "review_markdown",
};
const STUCK_SLACK_PX = 24;
const ERROR_CUT = 300;
const ORPHAN_CUT = 17;
const ORPHAN_WHOLE = 18;

// What the session has for audio: "ready" once its merged file's path is stored, which no
// name can hide; without one, the mark the merge appends to the name tells a "failed" or
// "none" merge from one still "preparing".
export function audioState(session) {
  const path = typeof session?.file_path === "string" ? session.file_path : "";
  if (path) return "ready";
  const name = String(session?.name ?? "");
  if (name.includes("音频处理失败")) return "failed";
  if (name.includes("无音频数据")) return "none";
  return "preparing";
}

export function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

export function isBusyStatus(status) {
  return typeof status === "string" && (BUSY.has(status) || status.startsWith("analyzing:"));
}

function textOr(value, fallback) {
  return value === null || value === undefined ? fallback : String(value);
}

// The built-in templates by id, with their catalogue keys; their titles in every language.
const BUILTIN_TITLES = {
  general_analysis: "templates.builtinGeneralAnalysis",
  user_interview_insights: "templates.builtinUserInterviewInsights",
};

// A built-in template the user has not renamed is titled in the page language: the session
// took its title in the language of the day it was made.
export function shownTemplateTitle(sourceTemplateId, title, translate) {
  const key = Object.hasOwn(BUILTIN_TITLES, sourceTemplateId ?? "") ? BUILTIN_TITLES[sourceTemplateId] : null;
  if (key === null) return title;
  const [group, name] = key.split(".");
  const builtin = Object.values(messages).map((table) => table[group]?.[name]);
  return builtin.includes(title) ? translate(key) : title;
}

// The session's own templates in list order; entries without an id are dropped. With
// `translate`, built-in titles are shown in the page language.
export function templateEntries(doc, translate = null) {
  const list = Array.isArray(doc?.session_analysis_templates) ? doc.session_analysis_templates : [];
  const entries = [];
  for (const item of list) {
    if (item === null || typeof item !== "object") continue;
    const id = textOr(item.session_template_id, "");
    if (id === "") continue;
    entries.push({
      id,
      title: translate
        ? shownTemplateTitle(textOr(item.source_template_id, null), textOr(item.title, ""), translate)
        : textOr(item.title, ""),
      sourceTemplateId: textOr(item.source_template_id, null),
      status: textOr(item.status, "idle"),
      resultMarkdown: typeof item.result_markdown === "string" ? item.result_markdown : "",
      stale: item.stale === true,
      lastError: textOr(item.last_error, null),
    });
  }
  return entries;
}

function outputs(doc) {
  const map = doc?.analysis_outputs;
  return map !== null && typeof map === "object" && !Array.isArray(map) ? map : {};
}

function outputMarkdown(doc, key) {
  const record = Object.hasOwn(outputs(doc), key) ? outputs(doc)[key] : null;
  return record !== null && typeof record === "object" && typeof record.markdown === "string" ? record.markdown : "";
}

// Stored outputs that no session template claims (its template was removed).
export function orphanKeys(doc, entries) {
  const claimed = new Set();
  for (const entry of entries) {
    claimed.add(entry.id);
    if (entry.sourceTemplateId !== null) claimed.add(entry.sourceTemplateId);
  }
  return Object.keys(outputs(doc))
    .filter((key) => !isBlank(outputMarkdown(doc, key)) && !claimed.has(key))
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function tabList(entries, orphans) {
  return ["transcript", ...entries.map((entry) => entry.id), ...orphans];
}

// The strip is rebuilt only when this text changes.
export function tabSignature(entries, orphans) {
  const rows = entries.map((entry) => ({
    id: entry.id,
    title: entry.title,
    status: entry.status,
    stale: entry.stale,
    sourceTemplateId: entry.sourceTemplateId,
    hasResult: !isBlank(entry.resultMarkdown),
    hasError: !isBlank(entry.lastError),
  }));
  return JSON.stringify({ rows, orphans });
}

// An orphan's tab label: keys longer than 18 characters show their first 17 and "…".
export function orphanLabel(key) {
  const chars = Array.from(key);
  return chars.length > ORPHAN_WHOLE ? `${chars.slice(0, ORPHAN_CUT).join("")}…` : key;
}

// The tab a running job writes into.
export function jobTab(status) {
  if (status === "transcribing") return "transcript";
  if (status === "summarizing") return "summary";
  if (status === "generating_report") return "report";
  if (status === "generating_methodology") return "methodology";
  if (status === "generating_review") return "review";
  if (typeof status === "string" && status.startsWith("analyzing:")) return status.slice("analyzing:".length);
  return null;
}

// A job's error as shown: the first 300 characters, or the `detail` when they are JSON with one.
export function errorDetail(aiError, unknownText) {
  const raw = typeof aiError === "string" && aiError !== "" ? aiError : unknownText;
  const cut = Array.from(raw).slice(0, ERROR_CUT).join("");
  try {
    const parsed = JSON.parse(cut);
    if (parsed !== null && typeof parsed === "object" && Object.hasOwn(parsed, "detail")) {
      return typeof parsed.detail === "string" ? parsed.detail : JSON.stringify(parsed.detail);
    }
  } catch {
    // not JSON: shown as it is
  }
  return cut;
}

// The status line: {tab, text} where tab "*active*" means the active tab; null for none.
export function statusLine(doc, entries, translate) {
  const status = doc?.ai_status;
  if (status === "error") {
    return {
      tab: "*active*",
      text:
        translate("session.errorPrefix") +
        shownJobError(errorDetail(doc?.ai_error, translate("common.unknownError")), translate),
    };
  }
  const keys = {
    transcribing: "session.transcribing",
    summarizing: "session.summarizing",
    generating_report: "session.generatingReport",
    generating_methodology: "session.generatingMethodology",
    generating_review: "session.generatingReview",
  };
  if (typeof status === "string" && Object.hasOwn(keys, status))
    return { tab: jobTab(status), text: translate(keys[status]) };
  if (typeof status === "string" && status.startsWith("analyzing:")) {
    const id = jobTab(status);
    const entry = entries.find((e) => e.id === id);
    return {
      tab: id,
      text: entry
        ? translate("session.generatingTemplate", { title: entry.title })
        : translate("session.generatingAnalysis"),
    };
  }
  return null;
}

// What a tab holds: the transcript's plain text, else the template's result, a stored output or
// one of the four fixed fields.
export function tabContent(doc, entries, key, transcriptPlain) {
  if (key === "transcript") return transcriptPlain;
  const entry = entries.find((e) => e.id === key);
  if (entry && !isBlank(entry.resultMarkdown)) return entry.resultMarkdown;
  const output = outputMarkdown(doc, key);
  if (!isBlank(output)) return output;
  if (Object.hasOwn(FIXED_OUTPUTS, key)) {
    const field = doc?.[FIXED_OUTPUTS[key]];
    if (!isBlank(field)) return field;
  }
  return "";
}

// Whether the full pipeline would overwrite anything.
export function pipelineHasContent(doc, entries) {
  if (!isBlank(doc?.transcription_text)) return true;
  if (entries.some((entry) => !isBlank(entry.resultMarkdown))) return true;
  if (Object.keys(outputs(doc)).some((key) => !isBlank(outputMarkdown(doc, key)))) return true;
  return Object.values(FIXED_OUTPUTS).some((field) => {
    const value = doc?.[field];
    return value !== null && value !== undefined && String(value) !== "";
  });
}

// A request failure for a toast: the answer's string detail, else the message, else nothing.
export function failureDetail(error) {
  const detail = error?.response?.data?.detail;
  if (typeof detail === "string" && detail !== "") return detail;
  if (typeof error?.message === "string" && error.message !== "") return error.message;
  if (typeof error === "string" && error !== "") return error;
  return "";
}

export function saveScroll({ scrollTop, scrollHeight, clientHeight }) {
  const range = Math.max(0, scrollHeight - clientHeight);
  const position = Math.min(Math.max(0, scrollTop), range);
  const stuck = range > STUCK_SLACK_PX && position > 0 && range - position <= STUCK_SLACK_PX;
  return { position, stuck };
}

export function restoredScrollTop(saved, { scrollHeight, clientHeight }) {
  const range = Math.max(0, scrollHeight - clientHeight);
  return saved.stuck ? range : Math.min(saved.position, range);
}

// The library list of the templates route, normalised; non-objects and entries without an id
// are dropped.
export function libraryTemplates(answer) {
  const list = Array.isArray(answer?.templates) ? answer.templates : [];
  const first = (item, names) => {
    for (const name of names) {
      const value = item[name];
      if (value !== null && value !== undefined && String(value).trim() !== "") return String(value);
    }
    return "";
  };
  const out = [];
  for (const item of list) {
    if (item === null || typeof item !== "object" || Array.isArray(item)) continue;
    const id = first(item, ["id", "template_id", "source_template_id"]).trim();
    if (id === "") continue;
    out.push({ id, title: first(item, ["title", "name"]).trim(), task_prompt: first(item, ["task_prompt", "prompt"]) });
  }
  return out;
}

export function libraryKey(templates) {
  return JSON.stringify(templates.map(({ id, title }) => ({ id, title })));
}

// An answer of the session route that is a document, else null.
export function asDocument(data) {
  return data !== null && typeof data === "object" && !Array.isArray(data) ? data : null;
}

export function hasTranscript(source) {
  return !isBlank(source?.transcription_text);
}

// A fresh answer without a transcript never hides the one already shown.
export function keepTranscript(answer, shown) {
  const current = shown?.transcription_text;
  if (isBlank(answer.transcription_text) && !isBlank(current)) answer.transcription_text = current;
  return answer;
}
