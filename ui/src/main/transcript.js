// The transcript as speaker messages: the line parser, times, labels and colours, the message
// list and its plain text. Everything but the list builder runs without a DOM.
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

function parseLine(raw, selfId) {
  const match = LINE.exec(raw);
  if (!match) {
    const note = {
      raw,
      accent: "",
      speakerNumber: null,
      speakerId: null,
      label: "说话人",
      startMs: Number.NaN,
      endMs: Number.NaN,
      timeLabel: "",
      text: raw,
      self: false,
      playable: false,
      parsed: false,
    };
    note.accent = speakerAccent(note);
    return note;
  }
  const speakerNumber = Number(match[1]);
  const speakerId = speakerNumber - 1;
  const startMs = parseTimeMs(match[2]);
  const self = selfId !== null && speakerId === selfId;
  const line = {
    raw,
    accent: "",
    speakerNumber,
    speakerId,
    label: self ? "我" : `说话人 ${speakerNumber}`,
    startMs,
    endMs: parseTimeMs(match[3]),
    timeLabel: timeLabel(startMs),
    text: match[4].trim(),
    self,
    playable: Number.isFinite(startMs),
    parsed: true,
  };
  line.accent = speakerAccent(line);
  return line;
}

// The transcript's lines, each parsed when first asked for: a long transcript shows its first
// lines at once, and the rest is parsed as their blocks are made or the whole text is wanted.
export function transcriptLines(text, identity) {
  const selfId = selfSpeakerId(identity);
  // A carriage return before the line feed goes with the trimming.
  const raws = String(text ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  const parsed = new Array(raws.length);
  const at = (index) => (parsed[index] ??= parseLine(raws[index], selfId));
  return {
    count: raws.length,
    at,
    all() {
      for (let i = 0; i < raws.length; i += 1) at(i);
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

// What copy and search see: labels and texts, no times; the label set off by the language's
// own colon.
export function transcriptPlainText(lines) {
  const colon = translate("notice.speakerSeparator");
  return lines.map((line) => (line.parsed ? `${speakerLabel(line)}${colon}${line.text}` : line.text)).join("\n");
}

// What the search finds in: each line's label and text as the view shows them, one line break
// apart (no needle holds one, so a find stays inside one of them), the times left out. Beside
// it, where each piece starts, its line and whether it is the label (0) or the text (1).
export function transcriptSearchText(lines) {
  const starts = [];
  const lineOf = [];
  const partOf = [];
  let text = "";
  lines.forEach((line, index) => {
    for (const [part, piece] of [speakerLabel(line), line.text].entries()) {
      if (!piece) continue;
      if (starts.length > 0) text += "\n";
      starts.push(text.length);
      lineOf.push(index);
      partOf.push(part);
      text += piece;
    }
  });
  return { text, starts, lineOf, partOf };
}

// A transcript of tens of thousands of lines opens without holding the page: its lines sit in
// blocks that are laid out only while in view (their height until then an estimate, later the
// one last shown), and only the first blocks are made at once, the rest two a task: Chromium
// also skips the styles of a block out of view, but WebKit 2.50, given 40,000 lines at once,
// still took 0.7 s over them.
// Everything stays in the document, for selecting, copying and search.
export const LINES_PER_BLOCK = 100;
const BLOCKS_PER_TASK = 2;
const LINE_HEIGHT_GUESS_PX = 64;

// Each list still being made: its lines, how many are made, the height guess.
const making = new WeakMap();

// Runs fn in a task of its own, after what is queued (the page's timers may stand still in a
// test; a message never does).
function nextTask(fn) {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}

function messageOf(doc, line, index) {
  const message = doc.createElement("div");
  message.className = `transcript-message ${line.self ? "transcript-message--self" : "transcript-message--other"}`;
  if (!line.parsed) message.classList.add("transcript-message--note");
  message.dataset.transcriptIndex = String(index);
  message.style.setProperty("--transcript-speaker-accent", line.accent);
  const label = speakerLabel(line);

  const meta = doc.createElement("div");
  meta.className = "transcript-meta";
  const speaker = doc.createElement("span");
  speaker.className = "transcript-speaker";
  speaker.textContent = label;
  if (label) meta.append(speaker);
  if (line.timeLabel) {
    const time = doc.createElement("span");
    time.className = "transcript-time";
    time.textContent = line.timeLabel;
    meta.append(time);
  }

  const bubble = doc.createElement("div");
  bubble.className = "transcript-bubble";
  if (line.playable) {
    bubble.dataset.startSec = String(line.startMs / 1000);
    bubble.tabIndex = 0;
    bubble.setAttribute("role", "button");
    bubble.setAttribute(
      "aria-label",
      `${translate("waveform.play")} ${label}${line.timeLabel ? ` ${line.timeLabel}` : ""}`,
    );
  }
  const body = doc.createElement("div");
  body.className = "transcript-text";
  body.textContent = line.text;
  bubble.append(body);

  message.append(meta, bubble);
  return message;
}

function makeBlock(list, work) {
  const { doc, lines } = work;
  const from = work.made;
  const to = Math.min(lines.count, from + LINES_PER_BLOCK);
  const block = doc.createElement("div");
  block.className = "transcript-block";
  block.style.containIntrinsicSize = `auto ${Math.round((to - from) * work.lineHeight)}px`;
  for (let i = from; i < to; i += 1) block.append(messageOf(doc, lines.at(i), i));
  list.append(block);
  work.made = to;
  if (to === lines.count) making.delete(list);
}

// The first block as shown gives the guess for the rest (a hidden tab shows nothing to measure).
function learnLineHeight(list, work) {
  const first = list.firstElementChild;
  const height = first?.getBoundingClientRect().height ?? 0;
  if (height > 0 && first.childElementCount > 0) work.lineHeight = height / first.childElementCount;
}

function makeLater(list, work) {
  nextTask(() => {
    if (making.get(list) !== work || !list.isConnected) return;
    if (work.lineHeight === LINE_HEIGHT_GUESS_PX) learnLineHeight(list, work);
    for (let n = 0; n < BLOCKS_PER_TASK && making.has(list); n += 1) makeBlock(list, work);
    if (making.has(list)) makeLater(list, work);
  });
}

// The message list of transcriptLines(); every text goes in as text. An empty transcript gives
// null.
export function buildMessageList(doc, lines) {
  if (lines.count === 0) return null;
  const list = doc.createElement("div");
  list.className = "transcript-chat-list";
  const work = { doc, lines, made: 0, lineHeight: LINE_HEIGHT_GUESS_PX };
  making.set(list, work);
  for (let n = 0; n < BLOCKS_PER_TASK && making.has(list); n += 1) makeBlock(list, work);
  if (making.has(list)) makeLater(list, work);
  return list;
}

// The element of a line's label (part 0) or text (part 1), made now if it is not yet.
export function linePart(list, index, part) {
  const work = making.get(list);
  while (work && making.has(list) && work.made <= index) makeBlock(list, work);
  const message = list.children[Math.floor(index / LINES_PER_BLOCK)]?.children[index % LINES_PER_BLOCK];
  return message?.querySelector(part === 0 ? ".transcript-speaker" : ".transcript-text") ?? null;
}
