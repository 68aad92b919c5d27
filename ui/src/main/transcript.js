// The transcript as speaker messages: the line parser, times, labels and colours, and its plain
// text. Runs without a DOM; the message list is transcript-list.js.
import { translate } from "../shared/i18n.js";

const LINE = /^说话人\s+(\d+)\s*\[(.+?)\s*[–-]\s*(.+?)\]\s*[：:]\s*(.*)$/;
const HUES = [24, 154, 286, 344, 102, 186, 42, 318];
// Two or three colon-separated fields, each a non-negative number (fractions allowed), blanks
// around the colons; one pattern, as a long transcript parses two of them a line.
const FIELD = String.raw`(\d+(?:\.\d*)?|\.\d+)`;
const CLOCK = new RegExp(String.raw`^${FIELD}\s*:\s*${FIELD}(?:\s*:\s*${FIELD})?$`);

// The speaker the user was identified as, or null; only an explicit true counts.
export function selfSpeakerId(identity) {
  if (identity === null || typeof identity !== "object" || identity.self_identified !== true) return null;
  const raw = identity.self_speaker_id;
  if (typeof raw !== "number" && !(typeof raw === "string" && raw.trim() !== "")) return null;
  const id = Number(raw);
  return Number.isInteger(id) && id >= 0 ? id : null;
}

// Milliseconds from "1500ms", "1500", "01:05" or "00:01:05"; NaN for anything else.
export function parseTimeMs(text) {
  const value = String(text ?? "").trim();
  if (value === "") return Number.NaN;
  const ms = /^(\d+)\s*ms$/i.exec(value);
  if (ms) return Number(ms[1]);
  if (/^\d+$/.test(value)) return Number(value);
  const clock = CLOCK.exec(value);
  if (!clock) return Number.NaN;
  const [h, m, s] = clock[3] === undefined ? [0, clock[1], clock[2]] : [clock[1], clock[2], clock[3]];
  return ((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000;
}

function two(n) {
  return n < 10 ? `0${n}` : String(n);
}

// "mm:ss", or "hh:mm:ss" from an hour on; invalid and negative starts count as 0.
export function timeLabel(startMs) {
  const total = Number.isFinite(startMs) && startMs > 0 ? Math.floor(startMs / 1000) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function speakerAccent(line) {
  if (line.self) return "var(--accent)";
  if (!line.parsed || !Number.isInteger(line.speakerId) || line.speakerId < 0) return "var(--text-secondary)";
  return `hsl(${HUES[line.speakerId % HUES.length]}, 68%, 46%)`;
}

// A parsed line. Its times are read when first asked for: the search and the copy parse every
// line of a long transcript, and need only its speaker and text.
class Line {
  constructor(raw, match, selfId) {
    this.raw = raw;
    if (!match) {
      this.speakerNumber = null;
      this.speakerId = null;
      this.label = "说话人";
      this.text = raw;
      this.self = false;
      this.parsed = false;
      this.times = null;
    } else {
      this.speakerNumber = Number(match[1]);
      this.speakerId = this.speakerNumber - 1;
      this.self = selfId !== null && this.speakerId === selfId;
      this.label = this.self ? "我" : `说话人 ${this.speakerNumber}`;
      this.text = match[4].trim();
      this.parsed = true;
      this.times = [match[2], match[3]];
    }
    this.accent = speakerAccent(this);
    this.start = undefined;
  }

  get startMs() {
    if (this.start === undefined) this.start = this.times ? parseTimeMs(this.times[0]) : Number.NaN;
    return this.start;
  }

  get endMs() {
    return this.times ? parseTimeMs(this.times[1]) : Number.NaN;
  }

  get timeLabel() {
    return this.parsed ? timeLabel(this.startMs) : "";
  }

  get playable() {
    return Number.isFinite(this.startMs);
  }
}

function parseLine(raw, selfId) {
  return new Line(raw, LINE.exec(raw), selfId);
}

// The characters String.prototype.trim removes.
function isBlankChar(c) {
  return (
    c === 0x20 ||
    (c >= 0x09 && c <= 0x0d) ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

// The transcript's lines, each parsed when first asked for: a long transcript shows its first
// lines at once, and the rest is parsed as they are shown or the whole text is wanted. Only
// where each line starts and ends is found at once; its text is cut out when it is wanted.
export function transcriptLines(text, identity) {
  const selfId = selfSpeakerId(identity);
  const source = String(text ?? "");
  let starts = new Int32Array(1024);
  let ends = new Int32Array(1024);
  let count = 0;
  // Each line trimmed (a carriage return before the line feed with it); blank ones dropped.
  for (let from = 0; from <= source.length;) {
    let to = source.indexOf("\n", from);
    if (to < 0) to = source.length;
    let a = from;
    let b = to;
    while (a < b && isBlankChar(source.charCodeAt(a))) a += 1;
    while (b > a && isBlankChar(source.charCodeAt(b - 1))) b -= 1;
    if (b > a) {
      if (count === starts.length) {
        const grown = [new Int32Array(count * 2), new Int32Array(count * 2)];
        grown[0].set(starts);
        grown[1].set(ends);
        [starts, ends] = grown;
      }
      starts[count] = a;
      ends[count] = b;
      count += 1;
    }
    from = to + 1;
  }
  const lengths = new Int32Array(count);
  for (let i = 0; i < count; i += 1) lengths[i] = ends[i] - starts[i];
  const raw = (index) => source.slice(starts[index], ends[index]);
  const parsed = new Array(count);
  const at = (index) => (parsed[index] ??= parseLine(raw(index), selfId));
  let raws = null;
  return {
    count,
    at,
    raw,
    // The stored lines, trimmed: what the view's place is kept by when the transcript changes.
    keys() {
      if (!raws) {
        raws = new Array(count);
        for (let i = 0; i < count; i += 1) raws[i] = parsed[i]?.raw ?? raw(i);
      }
      return raws;
    },
    // Each line's stored length, trimmed.
    lengths,
    // A line's text without parsing it, for a height guess.
    textOf(index) {
      const line = raw(index);
      const close = line.startsWith("说话人") ? line.indexOf("]") : -1;
      return close < 0 ? line : line.slice(close + 2).trimStart();
    },
    all() {
      for (let i = 0; i < count; i += 1) at(i);
      return parsed;
    },
  };
}

// The speaker's name in the user's language; the view's label, its button's name and what the
// search finds in all take it from here. The parsed label keeps the stored Chinese form. A note
// (a line without a speaker) has none.
export function speakerLabel(line) {
  if (!line.parsed) return "";
  if (line.self) return translate("notice.speakerSelf");
  return translate("notice.speaker", { number: line.speakerNumber });
}

export function parseTranscript(text, identity) {
  return transcriptLines(text, identity).all();
}

// The label of each line as speakerLabel gives it, asked of the catalogue once per speaker.
function labelsOnce() {
  const seen = new Map();
  return (line) => {
    const key = line.parsed ? (line.self ? "self" : line.speakerNumber) : "note";
    let label = seen.get(key);
    if (label === undefined) {
      label = speakerLabel(line);
      seen.set(key, label);
    }
    return label;
  };
}

// What copy and search see: labels and texts, no times; the label set off by the language's
// own colon.
export function transcriptPlainText(lines) {
  const label = labelsOnce();
  const colon = translate("notice.speakerSeparator");
  return lines.map((line) => (line.parsed ? `${label(line)}${colon}${line.text}` : line.text)).join("\n");
}

// What the search finds in: each line's label and text as the view shows them, one line break
// apart (no needle holds one, so a find stays inside one of them), the times left out. Beside
// it, where each piece starts, its line and whether it is the label (0) or the text (1).
// Made a few lines at a time (step), so a long transcript's is made between other tasks; lines
// is transcriptLines() or a list of parsed lines.
export function searchTextMaker(lines) {
  const count = Array.isArray(lines) ? lines.length : lines.count;
  const lineAt = Array.isArray(lines) ? (i) => lines[i] : lines.at;
  const label = labelsOnce();
  const pieces = [];
  const starts = [];
  const lineOf = [];
  const partOf = [];
  let at = 0;
  let next = 0;
  let made = null;
  return {
    // Adds up to `n` lines; whether any are left.
    step(n) {
      for (const end = Math.min(count, next + n); next < end; next += 1) {
        const line = lineAt(next);
        for (let part = 0; part < 2; part += 1) {
          const piece = part === 0 ? label(line) : line.text;
          if (!piece) continue;
          if (pieces.length > 0) at += 1;
          starts.push(at);
          lineOf.push(next);
          partOf.push(part);
          pieces.push(piece);
          at += piece.length;
        }
      }
      return next < count;
    },
    get done() {
      return next >= count;
    },
    result() {
      if (!made) {
        this.step(count);
        made = { text: pieces.join("\n"), starts, lineOf, partOf };
      }
      return made;
    },
  };
}

export function transcriptSearchText(lines) {
  return searchTextMaker(lines).result();
}

// The text between two points of the transcript, as copy and search see it (label, the
// language's colon, text; no times): each point is {line, part (0 the label, 1 the text),
// offset}, in either order. lines is transcriptLines().
export function transcriptTextBetween(lines, a, b) {
  const before = (p, q) =>
    p.line < q.line || (p.line === q.line && (p.part < q.part || (p.part === q.part && p.offset <= q.offset)));
  const [from, to] = before(a, b) ? [a, b] : [b, a];
  const label = labelsOnce();
  const colon = translate("notice.speakerSeparator");
  const out = [];
  for (let i = Math.max(0, from.line); i <= Math.min(to.line, lines.count - 1); i += 1) {
    const line = lines.at(i);
    // The line as the two parts the view shows; a note has only its text.
    const parts = [line.parsed ? label(line) : "", line.text];
    const cut = (part, offset, end) => {
      const start = i === from.line && part === from.part ? offset : 0;
      const stop = i === to.line && part === to.part ? end : parts[part].length;
      if ((i === from.line && part < from.part) || (i === to.line && part > to.part)) return null;
      return parts[part].slice(start, Math.max(start, stop));
    };
    const head = cut(0, from.offset, to.offset);
    const body = cut(1, from.offset, to.offset);
    if (!line.parsed) out.push(body ?? "");
    else if (head !== null && body !== null) out.push(`${head}${colon}${body}`);
    else out.push(head ?? body ?? "");
  }
  return out.join("\n");
}
