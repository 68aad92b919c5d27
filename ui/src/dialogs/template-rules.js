// The analysis templates list as the dialog edits it: the entry rules, new ids, the list
// buttons' titles, the intent at open, removing and putting back an entry. No DOM here.

export const ID_PATTERN = /^[a-z0-9_]{1,64}$/;
export const TITLE_MAX_UNITS = 200;
export const PROMPT_MAX_CODE_POINTS = 32768;
const BUTTON_TITLE_MAX = 18;

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

// The server's entries as texts; missing fields become empty texts.
export function entriesFromAnswer(answer) {
  const list = answer !== null && typeof answer === "object" ? answer.templates : undefined;
  if (!Array.isArray(list)) return [];
  return list.map((item) => {
    const entry = item !== null && typeof item === "object" ? item : {};
    return { id: text(entry.id), title: text(entry.title), task_prompt: text(entry.task_prompt) };
  });
}

// The PUT body: every entry with exactly its three keys, in this order.
export function listBody(list) {
  return { templates: list.map((e) => ({ id: e.id, title: e.title, task_prompt: e.task_prompt })) };
}

function codePoints(value) {
  return [...value].length;
}

// The catalogue key of the first rule the entry breaks, or null. The title is counted in
// UTF-16 units and the prompt in code points, both untrimmed.
export function entryFailure(entry) {
  if (!ID_PATTERN.test(entry.id)) return "templates.invalidId";
  if (entry.title.trim() === "" || entry.title.length > TITLE_MAX_UNITS) return "templates.invalidTitle";
  if (entry.task_prompt.trim() === "") return "templates.emptyPrompt";
  if (codePoints(entry.task_prompt) > PROMPT_MAX_CODE_POINTS) return "templates.promptTooLong";
  return null;
}

// The message of the first invalid entry in list order, or null when all are valid.
export function listFailure(list) {
  for (const entry of list) {
    const failure = entryFailure(entry);
    if (failure) return failure;
  }
  return null;
}

function hex(bytes) {
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// "custom_<ms>_<6 hex>": four random bytes, the first six of their eight hex digits; without
// a random source, a pseudo-random number stands in.
export function newTemplateId(nowMs, { getRandomValues, random = Math.random } = {}) {
  let suffix;
  try {
    if (typeof getRandomValues !== "function") throw new Error("no random source");
    suffix = hex(getRandomValues(new Uint8Array(4))).slice(0, 6);
  } catch {
    suffix = Math.floor(random() * 0x1000000)
      .toString(16)
      .padStart(6, "0")
      .slice(0, 6);
  }
  return `custom_${Math.trunc(nowMs)}_${suffix}`;
}

// The list button's label and tooltip: the trimmed title (or the untitled text), the label
// cut to 17 characters and "…" beyond 18.
export function buttonTitle(title, untitled) {
  const trimmed = title.trim();
  const full = trimmed === "" ? untitled : trimmed;
  const chars = [...full];
  const label = chars.length > BUTTON_TITLE_MAX ? `${chars.slice(0, BUTTON_TITLE_MAX - 1).join("")}…` : full;
  return { label, tooltip: full };
}

// The name the saved line gives: the title, else the id, else the fallback, trimmed.
export function savedName(entry, fallback) {
  return (entry.title || entry.id || fallback).trim();
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Which entry the editor opens on, given the stored intent. makeNew builds a new template
// for {mode "create"}, which goes to the end. Returns the list and the active index.
export function applyIntent(list, active, intent, makeNew) {
  if (!isObject(intent)) return { list, active: 0 };
  if (intent.mode === "create") return { list: [...list, makeNew()], active: list.length };
  if (intent.mode === "edit" && intent.templateId !== undefined && intent.templateId !== null) {
    const wanted = String(intent.templateId);
    const found = list.findIndex((entry) => entry.id === wanted);
    return { list, active: found < 0 ? 0 : found };
  }
  return { list, active };
}

// The list without the entry at index, and where the editor goes: past the end moves to the
// last entry (0 for an empty list); after the removed entry moves back by one.
export function removeEntry(list, active, index) {
  const rest = list.filter((_, i) => i !== index);
  let next = active;
  if (next >= rest.length) next = Math.max(0, rest.length - 1);
  else if (next > index) next -= 1;
  return { list: rest, active: next };
}

// Puts a removed entry back where it stood: before the entry that followed it when that is
// still in the list, else at its old index (or the end). Returns the list and its index.
export function restoreEntry(list, entry, index, follower) {
  let at = follower ? list.indexOf(follower) : -1;
  if (at < 0) at = Math.min(index, list.length);
  return { list: [...list.slice(0, at), entry, ...list.slice(at)], index: at };
}

// Why the server refused the list: its detail (as JSON text when it is no string), else the
// status text. bodyText is the answer's body as received.
export function refusalText(statusText, bodyText) {
  let data;
  try {
    data = JSON.parse(bodyText);
  } catch {
    return statusText ?? "";
  }
  if (isObject(data) && data.detail !== undefined && data.detail !== null) {
    if (typeof data.detail === "string") {
      if (data.detail !== "") return data.detail;
    } else {
      return JSON.stringify(data.detail);
    }
  }
  return statusText ?? "";
}

// A stored file that cannot be read is told in a sentence of the catalogue that names it; the
// parser's own words stay in the server's detail.
export function damagedFileText(answer, translate) {
  const file =
    typeof answer?.stored_file === "string" && answer.stored_file ? answer.stored_file : "analysis_templates.json";
  return translate("notice.templatesDamaged", { file });
}
