// The content search's rules, free of the page: counting matches across tabs, choosing and
// keeping the current one, the meta line.

export const MATCH_LIMIT = 800;

// The last few long texts folded: a running job's every re-read counts in the same transcript.
const FOLDED_KEPT = 8;
const LONG_TEXT = 4096;
const folded = new Map();

function foldEach(source) {
  // Of the default lower-case mappings only "İ" changes a text's length, and only "Σ" depends
  // on its neighbours (a final sigma); without them the whole text is lowered at once, each
  // position kept. A length that still differs falls back to one character at a time.
  if (!/[\u0130\u03a3]/.test(source)) {
    const lower = source.toLowerCase();
    if (lower.length === source.length) return lower;
  }
  let out = "";
  for (const ch of source) {
    const lower = ch.toLowerCase();
    out += lower.length === ch.length ? lower : ch;
  }
  return out;
}

// Lower-cases one character at a time and keeps a character whose lower case has another
// length, so a position in the folded text is the same position in the original. Counting and
// highlighting both fold this way, and so agree.
export function foldCase(text) {
  const source = String(text ?? "");
  if (source.length < LONG_TEXT) return foldEach(source);
  const out = folded.get(source) ?? foldEach(source);
  keepFolded(source, out);
  return out;
}

// The most recently used long text stays kept the longest.
function keepFolded(source, out) {
  if (folded.has(source)) folded.delete(source);
  else if (folded.size >= FOLDED_KEPT) folded.delete(folded.keys().next().value);
  folded.set(source, out);
}

// foldCase of a long text made a part at a time, each part ending at a line break, so a caller
// can spread it over short tasks; once every part is folded, foldCase of the text is at hand.
export function foldCaseMaker(text) {
  const source = String(text ?? "");
  const parts = [];
  let at = 0;
  return {
    // Folds about `chars` more characters; whether any are left.
    step(chars) {
      if (at >= source.length) return false;
      let end = Math.min(source.length, at + Math.max(1, chars));
      if (end < source.length) {
        const stop = source.indexOf("\n", end);
        end = stop < 0 ? source.length : stop + 1;
      }
      parts.push(foldEach(source.slice(at, end)));
      at = end;
      if (at < source.length) return true;
      if (source.length >= LONG_TEXT) keepFolded(source, parts.join(""));
      return false;
    },
  };
}

// Start positions of the needle's non-overlapping occurrences, at most `limit` of them.
export function occurrences(text, needle, limit = Infinity) {
  const hay = foldCase(text);
  const want = foldCase(needle);
  const found = [];
  if (!want) return found;
  let at = hay.indexOf(want);
  while (at >= 0 && found.length < limit) {
    found.push(at);
    at = hay.indexOf(want, at + want.length);
  }
  return found;
}

// tabs: [{key, text}] in tab order. Each find is {tab, occurrence} with the occurrence counted
// within its tab from 0; one find past the limit stops the count with truncated set.
export function countMatches(tabs, needle, limit = MATCH_LIMIT) {
  const matches = [];
  if (!foldCase(needle)) return { matches, truncated: false };
  for (const tab of tabs) {
    const room = limit + 1 - matches.length;
    const found = occurrences(tab.text, needle, room);
    for (let i = 0; i < found.length; i += 1) {
      if (matches.length === limit) return { matches, truncated: true };
      matches.push({ tab: tab.key, occurrence: i });
    }
  }
  return { matches, truncated: false };
}

// The tab keys from the active one on, then those before it; the plain order when the active
// key is not among them.
export function rotation(tabKeys, activeKey) {
  const at = tabKeys.indexOf(activeKey);
  return at < 0 ? [...tabKeys] : [...tabKeys.slice(at), ...tabKeys.slice(0, at)];
}

// The first match of the first tab in the rotation that has one; the first match overall when
// no tab qualifies; -1 without matches.
export function chooseCurrent(matches, tabKeys, activeKey) {
  if (matches.length === 0) return -1;
  for (const key of rotation(tabKeys, activeKey)) {
    const index = matches.findIndex((match) => match.tab === key);
    if (index >= 0) return index;
  }
  return 0;
}

// After a re-render: the old current match where it still exists, else the rotation's choice,
// else the old index held inside the new list.
export function keepCurrent({ previous, previousIndex }, matches, tabKeys, activeKey) {
  if (matches.length === 0) return -1;
  if (previous) {
    const same = matches.findIndex((m) => m.tab === previous.tab && m.occurrence === previous.occurrence);
    if (same >= 0) return same;
  }
  const chosen = chooseCurrent(matches, tabKeys, activeKey);
  if (chosen >= 0) return chosen;
  return Math.max(0, Math.min(previousIndex, matches.length - 1));
}

// Next (+1) or previous (-1), wrapping at both ends; nothing moves without a current match.
export function stepIndex(index, count, direction) {
  if (count === 0 || index < 0) return index;
  return (index + direction + count) % count;
}

// The meta line: empty without a needle, the no-result text without matches, else "n / total"
// with the truncated suffix when more exist.
export function metaLine({ needle, count, index, truncated }, translate) {
  if (!needle) return "";
  if (count === 0) return translate("search.noResult");
  const position = `${index + 1} / ${count}`;
  return truncated ? position + translate("search.truncatedSuffix", { max: MATCH_LIMIT }) : position;
}

// Ctrl+F / Cmd+F, F3 and Ctrl+G / Cmd+G, read from a key event's fields.
export function keyCommand({ key, ctrlKey, metaKey, altKey, shiftKey }) {
  const lower = typeof key === "string" ? key.toLowerCase() : "";
  const command = ctrlKey || metaKey;
  if (command && lower === "f") return "open";
  if (key === "F3" && !altKey) return shiftKey ? "previous" : "next";
  if (command && !altKey && lower === "g") return shiftKey ? "previous" : "next";
  return null;
}

const NON_TEXT_INPUT_TYPES = new Set(["button", "checkbox", "radio", "submit", "reset", "file", "hidden"]);

// Whether an element takes typed text: a text area, a text-like input or editable content.
export function isEditableField(element) {
  if (!element || typeof element !== "object") return false;
  const tag = String(element.tagName ?? "").toLowerCase();
  if (tag === "textarea") return true;
  if (tag === "input") return !NON_TEXT_INPUT_TYPES.has(String(element.type ?? "text").toLowerCase());
  return element.isContentEditable === true;
}
