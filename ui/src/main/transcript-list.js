// The transcript's message list, a window at a time: only the lines near the view are in the
// document, between two paddings that give the list its whole height, so a transcript of
// 100,000 lines costs the page what a few screens of it do (WebKit styles every element in the
// document, in view or not). Heights are guessed from each line's length and corrected as lines
// show, the line at the top of the view held where it is. Search marks are drawn on the lines
// as they are made, from the find positions the search hands over.
import { translate } from "../shared/i18n.js";
import {
  LineHeights,
  estimateHeights,
  guessedUnits,
  learnedChrome,
  textUnits,
  visibleRange,
} from "./transcript-rules.js";
import { speakerLabel, transcriptTextBetween } from "./transcript.js";

// Beyond the view, this much is kept made either side, so a short scroll finds lines ready.
const OVERSCAN_PX = 800;
// However small the lines, no more than this many are in the document.
export const MAX_LINES_IN_DOCUMENT = 240;
// Lines made before the list has a view to measure (a hidden tab, or not yet placed).
const FIRST_LINES = 40;
const HIT = "session-search-hit";
const CURRENT = "session-search-hit--current";

const controls = new WeakMap();
// The list a scroller shows, so a new one takes over its scroll events from the old.
const mountedIn = new WeakMap();

// The controller of a message list element, or null.
export function listControl(element) {
  return (element && controls.get(element)) ?? null;
}

// A label or text, with the search's marks in it: ranges of {from, to, occurrence}.
function fillText(doc, element, text, ranges, current) {
  if (!ranges || ranges.length === 0) {
    element.textContent = text;
    return;
  }
  element.textContent = "";
  let at = 0;
  for (const { from, to, occurrence } of ranges) {
    if (from < at || to > text.length) continue;
    if (from > at) element.append(text.slice(at, from));
    const mark = doc.createElement("mark");
    mark.className = occurrence === current ? `${HIT} ${CURRENT}` : HIT;
    mark.dataset.occurrence = String(occurrence);
    mark.textContent = text.slice(from, to);
    element.append(mark);
    at = to;
  }
  if (at < text.length) element.append(text.slice(at));
}

// Each line's guessed width, once per transcript (a replaced one that is shown again keeps it).
const unitsOf = new WeakMap();
function lineUnits(lines) {
  let units = unitsOf.get(lines);
  if (!units) {
    units = guessedUnits(lines.lengths, (i) => textUnits(lines.textOf(i)));
    unitsOf.set(lines, units);
  }
  return units;
}

// What the list of transcriptLines() needs before its first lines can be made, done now: the
// opening does it in a task of its own before the one that draws them.
export function prepareMessageList(lines) {
  lineUnits(lines);
}

class TranscriptList {
  constructor(doc, lines) {
    this.doc = doc;
    this.lines = lines;
    this.element = doc.createElement("div");
    this.element.className = "transcript-chat-list";
    this.scroller = null;
    this.metrics = { chromePx: 74, rowPx: 21, unitsPerRow: 90 };
    this.calibrated = false;
    this.units = lineUnits(lines);
    this.heights = new LineHeights(estimateHeights(this.units, this.metrics));
    this.gap = 0;
    // The lines in the document: [from, to), each element by its index.
    this.from = 0;
    this.to = 0;
    this.made = new Map();
    // The search's marks: ranges by line and part ("0:index" label, "1:index" text).
    this.marks = null;
    this.current = null;
    this.onScroll = () => this.update();
    // A selection's two ends in the transcript's terms: a line scrolled out of the document
    // takes the end it held with it, and copy still gives the text from there.
    this.selected = null;
    this.onSelection = () => this.noteSelection();
    this.onCopy = (event) => this.copySelection(event);
    // A place asked for before the list could show it, and the last place seen in view.
    this.pending = null;
    this.seen = null;
    this.resizer = null;
    this.renderRange(0, Math.min(lines.count, FIRST_LINES));
    this.pad();
    controls.set(this.element, this);
  }

  // The scroller the list shows in takes the list's scroll and size changes.
  mount(scroller) {
    if (this.scroller === scroller) return;
    mountedIn.get(scroller)?.unmount();
    mountedIn.set(scroller, this);
    this.scroller = scroller;
    // Focus that leaves with a line goes to the scroller, so the keys still scroll it.
    if (!scroller.hasAttribute("tabindex")) scroller.tabIndex = -1;
    scroller.addEventListener("scroll", this.onScroll, { passive: true });
    if (typeof ResizeObserver === "function") {
      // The view's size, and the lines' own (a font that arrives late, a wider window).
      this.resizer = new ResizeObserver(() => this.update());
      this.resizer.observe(scroller);
      this.resizer.observe(this.element);
    }
    this.doc.addEventListener("selectionchange", this.onSelection);
    this.doc.addEventListener("copy", this.onCopy);
    this.update();
  }

  unmount() {
    if (!this.scroller) return;
    this.doc.removeEventListener("selectionchange", this.onSelection);
    this.doc.removeEventListener("copy", this.onCopy);
    this.scroller.removeEventListener("scroll", this.onScroll);
    this.resizer?.disconnect();
    this.resizer = null;
    if (mountedIn.get(this.scroller) === this) mountedIn.delete(this.scroller);
    this.scroller = null;
  }

  live() {
    if (this.scroller && this.element.isConnected && this.scroller.contains(this.element)) return true;
    if (this.scroller && !this.element.isConnected) this.unmount();
    return false;
  }

  message(index) {
    const { doc } = this;
    const line = this.lines.at(index);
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
    fillText(doc, speaker, label, this.marks?.get(`0:${index}`), this.current);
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
    fillText(doc, body, line.text, this.marks?.get(`1:${index}`), this.current);
    bubble.append(body);

    message.append(meta, bubble);
    return message;
  }

  // Makes the document hold the lines [from, to): those already there stay as they are.
  renderRange(from, to) {
    const { element, made } = this;
    const overlap = from < this.to && to > this.from;
    const active = this.doc.activeElement;
    const drop = (i) => {
      const node = made.get(i);
      if (!node) return;
      if (active && node.contains(active)) this.scroller?.focus({ preventScroll: true });
      node.remove();
      made.delete(i);
    };
    if (!overlap) {
      for (const i of [...made.keys()]) drop(i);
      const batch = this.doc.createDocumentFragment();
      for (let i = from; i < to; i += 1) {
        const node = this.message(i);
        made.set(i, node);
        batch.append(node);
      }
      element.append(batch);
    } else {
      for (let i = this.from; i < from; i += 1) drop(i);
      for (let i = to; i < this.to; i += 1) drop(i);
      if (from < this.from) {
        const batch = this.doc.createDocumentFragment();
        for (let i = from; i < this.from; i += 1) {
          const node = this.message(i);
          made.set(i, node);
          batch.append(node);
        }
        element.prepend(batch);
      }
      if (to > this.to) {
        const batch = this.doc.createDocumentFragment();
        for (let i = this.to; i < to; i += 1) {
          const node = this.message(i);
          made.set(i, node);
          batch.append(node);
        }
        element.append(batch);
      }
    }
    this.from = from;
    this.to = to;
  }

  pad() {
    const { heights } = this;
    this.element.style.paddingTop = `${heights.offsetOf(this.from)}px`;
    this.element.style.paddingBottom = `${Math.max(0, heights.total() - heights.offsetOf(this.to))}px`;
  }

  // The guess from the first lines shown: the text's row height and width, and the chrome.
  calibrate() {
    const sample = this.made.get(this.from);
    const text = sample?.querySelector(".transcript-text");
    const bubble = sample?.querySelector(".transcript-bubble");
    if (!text || !bubble) return;
    const style = getComputedStyle(text);
    const fontPx = parseFloat(style.fontSize) || 14;
    const rowPx = parseFloat(style.lineHeight) || fontPx * 1.5;
    const bubbleStyle = getComputedStyle(bubble);
    const max = parseFloat(bubbleStyle.maxWidth);
    const listWidth = this.element.clientWidth;
    const chrome =
      (parseFloat(bubbleStyle.paddingLeft) || 0) +
      (parseFloat(bubbleStyle.paddingRight) || 0) +
      (parseFloat(bubbleStyle.borderLeftWidth) || 0) +
      (parseFloat(bubbleStyle.borderRightWidth) || 0);
    const width = Math.max(
      40,
      (Number.isFinite(max) && max > 0 ? Math.min(max, listWidth * 0.92) : listWidth * 0.92) - chrome,
    );
    // An average narrow character is about half the font's size.
    const metrics = { chromePx: this.metrics.chromePx, rowPx, unitsPerRow: Math.max(8, width / (fontPx * 0.55)) };
    const samples = [];
    for (const [i, node] of this.made)
      samples.push({ units: this.units[i], height: node.getBoundingClientRect().height + this.gap });
    metrics.chromePx = learnedChrome(samples, metrics);
    this.metrics = metrics;
    this.calibrated = true;
    this.heights.reestimate(estimateHeights(this.units, metrics));
  }

  // The heights of the lines in the document, as laid out; whether any changed.
  measure() {
    let changed = false;
    for (const [i, node] of this.made) {
      const height = node.getBoundingClientRect().height;
      if (height <= 0) continue;
      if (this.heights.set(i, height + this.gap) !== 0) changed = true;
    }
    return changed;
  }

  // Where the list starts inside the scroller's content.
  listTop() {
    return (
      this.element.getBoundingClientRect().top - this.scroller.getBoundingClientRect().top + this.scroller.scrollTop
    );
  }

  // Brings the lines of the view into the document and corrects the guessed heights around
  // them, the line at the top of the view (or the bottom, when the view is there) held in place.
  update() {
    if (!this.live()) return;
    const { scroller } = this;
    const view = scroller.clientHeight;
    if (view <= 0 || this.element.getClientRects().length === 0) return;
    if (!this.gap) this.gap = parseFloat(getComputedStyle(this.element).rowGap) || 0;
    if (this.pending) {
      const wanted = this.pending;
      this.pending = null;
      if (wanted.end) this.scrollToEnd();
      else this.scrollToLine(wanted.index, wanted.delta);
      return;
    }
    this.settle();
    this.seen = this.place();
  }

  // The line in the document at the view's top, and how far the view's top is into it.
  domAnchor(viewTop) {
    for (let i = this.from; i < this.to; i += 1) {
      const box = this.made.get(i)?.getBoundingClientRect();
      if (box && box.height > 0 && box.bottom > viewTop)
        return box.top <= viewTop ? { index: i, delta: viewTop - box.top } : null;
    }
    return null;
  }

  settle() {
    const { scroller, heights } = this;
    const view = scroller.clientHeight;
    for (let pass = 0; pass < 4; pass += 1) {
      const viewTop = scroller.getBoundingClientRect().top + scroller.clientTop;
      const listTop = this.listTop();
      const top = scroller.scrollTop - listTop;
      const bottom = scroller.scrollHeight - view;
      const stuck = scroller.scrollTop > 0 && scroller.scrollTop >= bottom - 1;
      // Held by the line on screen when there is one: its height may have changed unseen.
      let anchor = top > 0 ? this.domAnchor(viewTop) : null;
      if (!anchor && top > 0) {
        const index = heights.indexAt(top);
        anchor = { index, delta: top - heights.offsetOf(index) };
      }
      const { from, to } = visibleRange(heights, top, view, OVERSCAN_PX, MAX_LINES_IN_DOCUMENT);
      const moved = from !== this.from || to !== this.to;
      if (moved) this.renderRange(from, to);
      let changed = false;
      if (!this.calibrated && this.made.size > 0) {
        this.calibrate();
        changed = true;
      }
      changed = this.measure() || changed;
      if (!changed && !moved) break;
      this.pad();
      if (stuck) scroller.scrollTop = scroller.scrollHeight;
      else if (anchor) {
        const node = this.made.get(anchor.index);
        if (node) scroller.scrollTop += node.getBoundingClientRect().top - (viewTop - anchor.delta);
        else scroller.scrollTop = listTop + heights.offsetOf(anchor.index) + anchor.delta;
      }
      if (!changed) break;
    }
  }

  // The reader's place: the line at the top of the view, how far into it, and whether the
  // view is at the bottom.
  place() {
    if (!this.live() || this.scroller.clientHeight <= 0 || this.element.getClientRects().length === 0) {
      return this.seen ?? null;
    }
    const { scroller } = this;
    const top = scroller.scrollTop - this.listTop();
    const seen = top > 0 ? this.domAnchor(scroller.getBoundingClientRect().top + scroller.clientTop) : null;
    const index = seen?.index ?? this.heights.indexAt(top);
    const bottom = scroller.scrollHeight - scroller.clientHeight;
    return {
      index,
      lines: this.lines,
      delta: seen ? seen.delta : Math.max(0, top - this.heights.offsetOf(index)),
      atTop: scroller.scrollTop <= 0,
      stuck: bottom > 24 && scroller.scrollTop > 0 && bottom - scroller.scrollTop <= 24,
    };
  }

  // Puts line `index` at the top of the view, `delta` px into it.
  scrollToLine(index, delta = 0) {
    if (!this.live()) return;
    const at = Math.max(0, Math.min(index, this.lines.count - 1));
    const top = () => this.listTop() + this.heights.offsetOf(at) + delta;
    for (let n = 0; n < 3; n += 1) {
      this.scroller.scrollTop = top();
      this.settle();
      // The guesses above it may have been corrected on the way.
      if (Math.abs(this.scroller.scrollTop - top()) <= 1) break;
    }
    this.seen = this.place();
  }

  // The place to show once the list can: now when it is in view, else when it comes into it.
  keepPlace(wanted) {
    this.pending = wanted;
    this.seen = null;
    this.update();
  }

  // Whether line `index` is wholly in the view.
  inView(index) {
    if (!this.live()) return false;
    const node = this.made.get(index);
    if (!node) return false;
    const box = node.getBoundingClientRect();
    const view = this.scroller.getBoundingClientRect();
    return box.height > 0 && box.top >= view.top && box.bottom <= view.bottom;
  }

  // Brings line `index` into the view: at once when it is far, the least scroll when near.
  reveal(index) {
    if (this.inView(index)) return;
    if (!this.made.has(index) && this.live()) {
      const lift = Math.max(0, this.scroller.clientHeight / 3);
      this.scrollToLine(index);
      this.scroller.scrollTop -= lift;
      this.update();
    }
  }

  scrollToEnd() {
    if (!this.live()) return;
    for (let n = 0; n < 3; n += 1) {
      this.scroller.scrollTop = this.scroller.scrollHeight;
      this.settle();
      if (this.scroller.scrollTop >= this.scroller.scrollHeight - this.scroller.clientHeight - 1) break;
    }
    this.seen = this.place();
  }

  // Where a point of the document falls in the transcript: {line, part, offset}; null outside a
  // line. A point in a line's speaker row or bubble but not in its label or text counts as the
  // start of the part it stands before.
  pointOf(node, offset) {
    const element = node?.nodeType === 1 ? node : node?.parentElement;
    const message = element?.closest(".transcript-message");
    if (!message || !this.element.contains(message)) return null;
    const line = Number(message.dataset.transcriptIndex);
    const part = element.closest(".transcript-speaker") ? 0 : element.closest(".transcript-text") ? 1 : null;
    if (part === null) return { line, part: element.closest(".transcript-bubble") ? 1 : 0, offset: 0 };
    const holder = message.querySelector(part === 0 ? ".transcript-speaker" : ".transcript-text");
    const range = this.doc.createRange();
    range.setStart(holder, 0);
    range.setEnd(node, offset);
    return { line, part, offset: range.toString().length };
  }

  noteSelection() {
    const selection = this.doc.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) {
      this.selected = null;
      return;
    }
    const { anchorNode, anchorOffset, focusNode, focusOffset } = selection;
    if (!this.element.contains(anchorNode) && !this.element.contains(focusNode)) {
      this.selected = null;
      return;
    }
    // An end whose line left the document stays where it was noted.
    const anchor =
      this.pointOf(anchorNode, anchorOffset) ?? (anchorNode === this.element ? this.selected?.anchor : null);
    const focus = this.pointOf(focusNode, focusOffset) ?? (focusNode === this.element ? this.selected?.focus : null);
    this.selected = anchor && focus ? { anchor, focus } : null;
  }

  // Copy of a selection one of whose ends left the document: the text between the ends,
  // from the transcript itself. A selection whose lines are all here copies as the page does.
  copySelection(event) {
    if (!this.selected || !event.clipboardData) return;
    this.noteSelection();
    const { anchor, focus } = this.selected ?? {};
    if (!anchor || !focus || (this.made.has(anchor.line) && this.made.has(focus.line))) return;
    event.clipboardData.setData("text/plain", transcriptTextBetween(this.lines, anchor, focus));
    event.preventDefault();
  }

  // The search's marks: ranges by "part:line"; lines in the document are redrawn where their
  // marks changed, the others take theirs as they are made.
  setMarks(byPart, current = null) {
    const before = this.marks;
    this.marks = byPart && byPart.size > 0 ? byPart : null;
    this.current = current;
    for (const [i, node] of this.made) {
      for (const part of [0, 1]) {
        const key = `${part}:${i}`;
        const had = before?.get(key);
        const has = this.marks?.get(key);
        if (!had && !has) continue;
        const line = this.lines.at(i);
        const element = node.querySelector(part === 0 ? ".transcript-speaker" : ".transcript-text");
        if (element) fillText(this.doc, element, part === 0 ? speakerLabel(line) : line.text, has, current);
      }
    }
  }

  setCurrent(occurrence) {
    if (this.current === occurrence) return;
    for (const mark of this.element.querySelectorAll(`mark.${CURRENT}`)) mark.classList.remove(CURRENT);
    this.current = occurrence;
    for (const mark of this.marksOf(occurrence)) mark.classList.add(CURRENT);
  }

  marksOf(occurrence) {
    if (occurrence === null || occurrence === undefined) return [];
    return [...this.element.querySelectorAll(`mark.${HIT}[data-occurrence="${Number(occurrence)}"]`)];
  }
}

// The message list of transcriptLines(), its first lines made; mount() on its scroller makes
// the others as they come into view. Every text goes in as text. An empty transcript gives
// null.
export function buildMessageList(doc, lines) {
  if (lines.count === 0) return null;
  return new TranscriptList(doc, lines).element;
}
