// The transcript as speaker messages: the line parser, times, labels and colours, the message
// list and its plain text. Everything but the list builder runs without a DOM.
import { translate } from "../shared/i18n.js";

const LINE = /^说话人\s+(\d+)\s*\[(.+?)\s*[–-]\s*(.+?)\]\s*[：:]\s*(.*)$/;
const HUES = [24, 154, 286, 344, 102, 186, 42, 318];
const NUMBER_FIELD = /^(?:\d+(?:\.\d*)?|\.\d+)$/;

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
  const parts = value.split(":").map((part) => part.trim());
  if (parts.length < 2 || parts.length > 3 || !parts.every((part) => NUMBER_FIELD.test(part))) return Number.NaN;
  const [h, m, s] = parts.length === 3 ? parts.map(Number) : [0, ...parts.map(Number)];
  return ((h * 60 + m) * 60 + s) * 1000;
}

function two(n) {
  return String(n).padStart(2, "0");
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
    return { ...note, accent: speakerAccent(note) };
  }
  const speakerNumber = Number(match[1]);
  const speakerId = speakerNumber - 1;
  const startMs = parseTimeMs(match[2]);
  const self = selfId !== null && speakerId === selfId;
  const line = {
    raw,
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
  return { ...line, accent: speakerAccent(line) };
}

// The label as the user's language writes it. The parsed label keeps the stored Chinese form.
export function speakerLabel(line) {
  if (!line.parsed) return translate("notice.speakerNote");
  if (line.self) return translate("notice.speakerSelf");
  return translate("notice.speaker", { number: line.speakerNumber });
}

export function parseTranscript(text, identity) {
  const selfId = selfSpeakerId(identity);
  return String(text ?? "")
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((line) => parseLine(line, selfId));
}

// What copy and search see: labels and texts, no times.
export function transcriptPlainText(lines) {
  return lines.map((line) => (line.parsed ? `${speakerLabel(line)}：${line.text}` : line.text)).join("\n");
}

// The message list; every text goes in as text. An empty transcript gives null.
export function buildMessageList(doc, lines) {
  if (lines.length === 0) return null;
  const list = doc.createElement("div");
  list.className = "transcript-chat-list";
  lines.forEach((line, index) => {
    const message = doc.createElement("div");
    message.className = `transcript-message ${line.self ? "transcript-message--self" : "transcript-message--other"}`;
    if (!line.parsed) message.classList.add("transcript-message--note");
    message.dataset.transcriptIndex = String(index);
    message.style.setProperty("--transcript-speaker-accent", line.accent);

    const meta = doc.createElement("div");
    meta.className = "transcript-meta";
    const speaker = doc.createElement("span");
    speaker.className = "transcript-speaker";
    const label = speakerLabel(line);
    speaker.textContent = label;
    meta.append(speaker);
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
    list.append(message);
  });
  return list;
}
