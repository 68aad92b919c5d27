// How a long result is cut for rendering, free of the page: its top-level markdown blocks in
// groups of a few thousand characters, each group rendered and sanitized on its own.

// The first group is small, so the top of a result shows at once; the others are larger.
export const FIRST_PIECE_CHARS = 4000;
export const PIECE_CHARS = 8000;

// Elements that hold nothing, so a tag of theirs opens nothing; and those a fragment's parser
// ignores (they are already open).
const OPENS_NOTHING = new Set([
  "area",
  "base",
  "br",
  "col",
  "embed",
  "frame",
  "hr",
  "img",
  "input",
  "link",
  "meta",
  "param",
  "source",
  "track",
  "wbr",
  "html",
  "head",
  "body",
]);
// A tag, its quoted attribute values read whole (they may hold "<" and ">").
const TAG = /<(\/?)([a-z][a-z0-9-]*)(?:[^<>"']|"[^"]*"|'[^']*')*?(\/?)>/gi;

// The elements left open after raw HTML (their names, outermost first), from those open
// before it: a closing tag closes its element and every one opened inside it, and one that
// matches nothing open is ignored, as the parser does.
export function openedElements(html, open = []) {
  const stack = [...open];
  for (const [, closing, tag, selfClosing] of String(html ?? "").matchAll(TAG)) {
    const name = tag.toLowerCase();
    if (closing) {
      const at = stack.lastIndexOf(name);
      if (at >= 0) stack.length = at;
    } else if (!selfClosing && !OPENS_NOTHING.has(name)) stack.push(name);
  }
  return stack;
}

// The same after a block: its own raw HTML when it is an HTML block, else the inline tags in
// its text, its items and its cells (code shows tags as text).
export function openedByBlock(block, open = []) {
  if (!block || typeof block !== "object") return open;
  if (block.type === "html") return openedElements(block.raw, open);
  let stack = open;
  const walk = (tokens) => {
    if (!Array.isArray(tokens)) return;
    for (const token of tokens) {
      if (!token || typeof token !== "object") continue;
      if (token.type === "html") stack = openedElements(token.raw, stack);
      walk(token.tokens);
      walk(token.items);
    }
  };
  walk(block.tokens);
  walk(block.items);
  if (block.type === "table") {
    walk(block.header);
    for (const row of Array.isArray(block.rows) ? block.rows : []) walk(row);
  }
  return stack;
}

// The blocks (marked's top-level tokens, each with its type and raw markdown) in groups: the
// first of about `firstSize` characters, the others of about `size`. A group never ends where
// raw HTML of its blocks is left open, so an element that a block opens and a later one closes
// stays whole. A block is never cut: one long list or table is a group of its own.
export function blockGroups(blocks, firstSize = FIRST_PIECE_CHARS, size = PIECE_CHARS) {
  const groups = [];
  let group = [];
  let length = 0;
  let open = [];
  const limit = () => (groups.length === 0 ? firstSize : size);
  const add = (block) => {
    group.push(block);
    length += String(block.raw ?? "").length;
    open = openedByBlock(block, open);
    if (length >= limit() && open.length === 0) {
      groups.push(group);
      group = [];
      length = 0;
    }
  };
  for (const block of blocks) add(block);
  if (group.length > 0) groups.push(group);
  return groups;
}

// Reading a long result's markdown in one go costs WebKit the square of its length (every block
// it reads copies what is left of the text: 200 kB took it 10 s), so it is read in chunks cut
// where every block ends: before a line at the start of the line after a blank one that no
// open block can take in. Not inside a fence or a raw HTML block that runs over blank lines,
// and not before a list item or a quote, which would join the block above.
const BLANK = /^[ \t]*$/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const JOINS_ABOVE = /^(?:[*+-]|\d{1,9}[.)])(?:[ \t]|$)|^>|^[ \t]/;
const RAW_HTML = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
];

// A link definition anywhere ("[name]: address") serves links before it as well, so a text
// that may hold one is read whole.
export function mayDefineLinks(text) {
  return /^[ \t>*+\-\d.)]*\[[^\]\n]+\]:/m.test(String(text ?? ""));
}

// The text in chunks of at least `firstSize` characters (the first) and `size` (the others),
// cut only where nothing read before the cut reaches over it; joined they are the text.
export function sourceChunks(text, firstSize = FIRST_PIECE_CHARS, size = PIECE_CHARS) {
  const source = String(text ?? "");
  const chunks = [];
  let from = 0;
  let fence = null;
  let rawEnd = null;
  let previousBlank = false;
  for (let at = 0; at < source.length;) {
    const newline = source.indexOf("\n", at);
    const end = newline < 0 ? source.length : newline + 1;
    const line = source.slice(at, newline < 0 ? source.length : newline);
    const limit = chunks.length === 0 ? firstSize : size;
    if (
      fence === null &&
      rawEnd === null &&
      previousBlank &&
      !BLANK.test(line) &&
      !JOINS_ABOVE.test(line) &&
      at - from >= limit
    ) {
      chunks.push(source.slice(from, at));
      from = at;
    }
    if (fence !== null) {
      const close = FENCE.exec(line);
      if (
        close &&
        close[1][0] === fence[0] &&
        close[1].length >= fence.length &&
        BLANK.test(line.slice(close[0].length))
      )
        fence = null;
    } else if (rawEnd !== null) {
      if (rawEnd.test(line)) rawEnd = null;
    } else {
      const open = FENCE.exec(line);
      if (open) fence = open[1];
      else {
        const raw = RAW_HTML.find(([start]) => start.test(line));
        if (raw && !raw[1].test(line.slice(line.indexOf("<") + 1))) rawEnd = raw[1];
      }
    }
    previousBlank = BLANK.test(line);
    at = end;
  }
  if (from < source.length) chunks.push(source.slice(from));
  return chunks;
}
