// Searching the open session's content: the find bar, the count across the transcript and
// every result tab, and the highlight of the current match in its own tab.
import { setFlag, setText } from "../shared/elements.js";
import { onLanguageChange, translate } from "../shared/i18n.js";
import {
  chooseCurrent,
  countMatches,
  foldCase,
  isEditableField,
  keepCurrent,
  keyCommand,
  metaLine,
  occurrences,
  stepIndex,
} from "./search-rules.js";
import { listControl } from "./transcript-list.js";
import { piecesOf } from "./transcript-rules.js";

const DEBOUNCE_MS = 250;
const HIT = "session-search-hit";
const CURRENT = "session-search-hit--current";
const IDS = {
  bar: "session-content-search-bar",
  input: "session-content-search-input",
  previous: "session-content-search-prev",
  next: "session-content-search-next",
  meta: "session-content-search-meta",
};

function button(id, key) {
  const b = document.createElement("button");
  b.id = id;
  b.type = "button";
  b.className = "btn secondary";
  b.disabled = true;
  b.dataset.i18n = key;
  b.textContent = translate(key);
  return b;
}

// A result tab's text nodes, as its counted text runs on across them ("foo **bar**").
function searchableTextNodes(area) {
  const nodes = [];
  const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      if (!node.nodeValue) return NodeFilter.FILTER_REJECT;
      const parent = node.parentElement;
      if (parent && parent.closest("script, style")) return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  while (walker.nextNode()) nodes.push(walker.currentNode);
  return nodes;
}

// The pieces of a result tab to mark: one per text node an occurrence touches.
function resultPieces(area, needle) {
  const nodes = searchableTextNodes(area);
  const starts = [];
  let text = "";
  for (const node of nodes) {
    starts.push(text.length);
    text += node.nodeValue;
  }
  const length = foldCase(needle).length;
  const pieces = [];
  // Finds and nodes both run forwards: one pass over each.
  let n = 0;
  occurrences(text, needle).forEach((at, occurrence) => {
    const end = at + length;
    while (n < nodes.length && starts[n] + nodes[n].nodeValue.length <= at) n += 1;
    for (let k = n; k < nodes.length && starts[k] < end; k += 1) {
      const from = Math.max(at, starts[k]);
      const to = Math.min(end, starts[k] + nodes[k].nodeValue.length);
      const node = nodes[k];
      if (from < to) pieces.push({ node: () => node, from: from - starts[k], to: to - starts[k], occurrence });
    }
  });
  return pieces;
}

// The transcript's marks, found in the text its view shows (labels and texts, no times): the
// finds that the count reaches, each inside one line's label or text, by "part:line". The list
// draws those of the lines it has in the document, and the others as they come in.
function transcriptMarks(view, needle, reachable) {
  const { text, starts, lineOf, partOf } = view.searchable();
  const length = foldCase(needle).length;
  const byPart = new Map();
  const lineOfFind = [];
  piecesOf(occurrences(text, needle, reachable), starts).forEach(({ piece, from }, occurrence) => {
    const key = `${partOf[piece]}:${lineOf[piece]}`;
    const ranges = byPart.get(key) ?? [];
    ranges.push({ from, to: from + length, occurrence });
    byPart.set(key, ranges);
    lineOfFind.push(lineOf[piece]);
  });
  return { byPart, lineOfFind };
}

// Wraps each piece in a mark numbered by its occurrence; the markup around it is never
// rewritten. Runs from the last piece to the first, so the positions still to be wrapped stay
// where they were. Gives the marks by occurrence.
function wrap(pieces) {
  const byOccurrence = new Map();
  for (let i = pieces.length - 1; i >= 0; i -= 1) {
    const { node: nodeOf, from, to, occurrence } = pieces[i];
    const node = nodeOf();
    if (!node || node.nodeType !== Node.TEXT_NODE || to > node.nodeValue.length) continue;
    const hit = node.splitText(from);
    hit.splitText(to - from);
    const mark = document.createElement("mark");
    mark.className = HIT;
    mark.dataset.occurrence = String(occurrence);
    hit.replaceWith(mark);
    mark.append(hit);
    const marks = byOccurrence.get(occurrence) ?? [];
    marks.unshift(mark);
    byOccurrence.set(occurrence, marks);
  }
  return byOccurrence;
}

// deps: elements, state, activateTab, activeTabKey, searchableTabs (of the detail's tab strip).
export function createSearch(deps) {
  const { elements, state, activateTab, activeTabKey, searchableTabs } = deps;
  const el = (id) => elements[id] ?? null;

  const search = {
    open: false,
    needle: "",
    timer: null,
    matches: [],
    truncated: false,
    index: -1,
    returnFocus: null,
  };
  // Set while the search selects a tab, so the panel's render that follows does not recount
  // under the highlight being made.
  let showing = false;
  // What the marks on screen were made for: the needle, the tab, its area and the filling of
  // it, with the marks by occurrence and the one made current. A refresh that finds all of it
  // the same leaves the marks as they are.
  let marked = null;

  // The bar and its parts are made here, inside the detail panel, and found there.
  function inPanel(id) {
    return el("session-details")?.querySelector(`#${id}`) ?? null;
  }

  function fillBar(bar) {
    const label = document.createElement("label");
    label.className = "session-content-search-label";
    label.htmlFor = IDS.input;
    label.dataset.i18n = "session.searchContent";
    label.textContent = translate("session.searchContent");
    const input = document.createElement("input");
    input.id = IDS.input;
    input.type = "text";
    input.className = "search-input session-content-search-input";
    input.autocomplete = "off";
    input.spellcheck = false;
    input.dataset.i18nPlaceholder = "session.searchContentPlaceholder";
    input.placeholder = translate("session.searchContentPlaceholder");
    input.dataset.i18nAriaLabel = "session.searchContentAriaLabel";
    input.setAttribute("aria-label", translate("session.searchContentAriaLabel"));
    const meta = document.createElement("span");
    meta.id = IDS.meta;
    meta.className = "session-content-search-meta";
    meta.setAttribute("aria-live", "polite");
    bar.replaceChildren(label, input, button(IDS.previous, "session.previous"), button(IDS.next, "session.next"), meta);
    input.addEventListener("input", restartTimer);
    input.addEventListener("keydown", onInputKey);
    bar.querySelector(`#${IDS.previous}`).addEventListener("click", () => move(-1));
    bar.querySelector(`#${IDS.next}`).addEventListener("click", () => move(1));
  }

  // The bar sits in the detail panel above the tab strip. The panel may be rebuilt by its own
  // module, so the bar is looked up each time and made again when it is gone.
  function bar() {
    let found = inPanel(IDS.bar);
    if (!found) {
      const details = el("session-details");
      if (!details) return null;
      found = document.createElement("div");
      found.id = IDS.bar;
      found.className = "session-content-search-bar";
      found.setAttribute("role", "search");
      found.hidden = !search.open;
      found.setAttribute("aria-hidden", search.open ? "false" : "true");
      const strip = el("session-ai-tab-strip");
      const before =
        strip && details.contains(strip) ? [...details.children].find((child) => child.contains(strip)) : null;
      if (before) details.insertBefore(found, before);
      else details.append(found);
    }
    if (!found.querySelector(`#${IDS.input}`)) fillBar(found);
    return found;
  }

  function input() {
    bar();
    return inPanel(IDS.input);
  }

  function inputNeedle() {
    return (input()?.value ?? "").trim();
  }

  function detailsVisible() {
    const details = el("session-details");
    return Boolean(details) && !details.hidden && details.getClientRects().length > 0;
  }

  // Focus in a text field other than the bar's own input.
  function typingElsewhere() {
    const active = document.activeElement;
    if (!isEditableField(active)) return false;
    const own = inPanel(IDS.bar);
    return !(own && own.contains(active));
  }

  // The transcript is counted in the text its view shows, so every find can be marked there;
  // result tabs in their rendered text, which their areas show as it is.
  function tabs() {
    const list = searchableTabs();
    if (!Array.isArray(list)) return [];
    return list.filter((tab) => tab && typeof tab.key === "string");
  }

  // Every highlight goes, in every tab; the split text nodes are joined again.
  function clearHighlights() {
    marked = null;
    const root = el("session-details") ?? document.body;
    for (const list of root.querySelectorAll(".transcript-chat-list")) listControl(list)?.setMarks(null);
    const parents = new Set();
    for (const mark of root.querySelectorAll(`mark.${HIT}`)) {
      const parent = mark.parentNode;
      if (!parent) continue;
      mark.replaceWith(...mark.childNodes);
      parents.add(parent);
    }
    for (const parent of parents) parent.normalize();
  }

  // The marks of the needle in a tab's area, made afresh unless those on screen were made for
  // the same needle, tab and filling of its area.
  function markTab(tab) {
    const same =
      marked &&
      marked.needle === search.needle &&
      marked.tab === tab.key &&
      marked.element === tab.element &&
      marked.version === tab.version &&
      marked.element.isConnected;
    if (same) return;
    clearHighlights();
    const list = tab.view ? listControl(tab.element.querySelector(".transcript-chat-list")) : null;
    marked = {
      needle: search.needle,
      tab: tab.key,
      element: tab.element,
      version: tab.version,
      list,
      lineOfFind: null,
      byOccurrence: null,
      current: null,
    };
    if (list) {
      // Only the finds the count reaches can be gone to, so only they are marked.
      const reachable = search.matches.filter((match) => match.tab === tab.key).length;
      const { byPart, lineOfFind } = transcriptMarks(tab.view, search.needle, reachable);
      list.setMarks(byPart);
      marked.lineOfFind = lineOfFind;
    } else {
      marked.byOccurrence = wrap(resultPieces(tab.element, search.needle));
    }
  }

  // Moves the current class to the marks of this occurrence.
  function markCurrent(occurrence) {
    if (marked.current === occurrence) return;
    if (marked.list) {
      marked.list.setCurrent(occurrence);
      marked.current = occurrence;
      return;
    }
    for (const mark of marked.byOccurrence.get(marked.current) ?? []) mark.classList.remove(CURRENT);
    for (const mark of marked.byOccurrence.get(occurrence) ?? []) mark.classList.add(CURRENT);
    marked.current = occurrence;
  }

  // Marks the current match. A move of the user's goes to its tab and scrolls it into view; a
  // refresh after a render only redraws the marks where the user is reading, and only what
  // changed.
  function show({ follow = true } = {}) {
    const match = search.needle && search.index >= 0 ? search.matches[search.index] : null;
    if (!match) {
      clearHighlights();
      return;
    }
    if (match.tab !== activeTabKey()) {
      if (!follow) {
        clearHighlights();
        return;
      }
      showing = true;
      try {
        activateTab(match.tab);
      } finally {
        showing = false;
      }
    }
    // Selecting the tab may have rendered it afresh, which its filling tells.
    const tab = tabs().find((t) => t.key === match.tab);
    if (!tab?.element || typeof tab.element.querySelectorAll !== "function") {
      clearHighlights();
      return;
    }
    markTab(tab);
    markCurrent(match.occurrence);
    if (!follow) return;
    if (marked.list) {
      // The line is brought into the document and the view first, then its mark is shown.
      const line = marked.lineOfFind[match.occurrence];
      if (line !== undefined) marked.list.reveal(line);
      reveal(marked.list.marksOf(match.occurrence)[0], tab.element, true);
    } else {
      reveal(marked.byOccurrence.get(match.occurrence)?.[0], tab.element, false);
    }
  }

  // Scrolls the current mark into view, smoothly; a jump of more than a screen in the
  // transcript is made at once, since the heights of the lines passed on the way are guesses.
  function reveal(mark, area, guessed) {
    if (!mark) return;
    const box = mark.getBoundingClientRect();
    const visible = area.getBoundingClientRect();
    const far = box.bottom < visible.top - visible.height || box.top > visible.bottom + visible.height;
    mark.scrollIntoView({ block: "nearest", behavior: guessed && far ? "auto" : "smooth" });
  }

  function updateMeta() {
    setText(
      inPanel(IDS.meta),
      metaLine(
        { needle: search.needle, count: search.matches.length, index: search.index, truncated: search.truncated },
        translate,
      ),
    );
    const none = search.matches.length === 0;
    for (const id of [IDS.previous, IDS.next]) setFlag(inPanel(id), "disabled", none);
  }

  function clearMatches() {
    search.matches = [];
    search.truncated = false;
    search.index = -1;
  }

  // Counts the needle's matches in every tab's text (the marks are not part of it); gives the
  // tabs' keys in order.
  function recount() {
    const list = tabs();
    const counted = countMatches(list, search.needle);
    search.matches = counted.matches;
    search.truncated = counted.truncated;
    return list.map((tab) => tab.key);
  }

  function runSearch() {
    if (!search.open || !state.sessionDoc) return;
    search.needle = inputNeedle();
    if (!search.needle) {
      clearMatches();
      clearHighlights();
      updateMeta();
      return;
    }
    const keys = recount();
    search.index = chooseCurrent(search.matches, keys, activeTabKey());
    show();
    updateMeta();
  }

  function restartTimer() {
    clearTimeout(search.timer);
    search.timer = setTimeout(() => {
      search.timer = null;
      runSearch();
    }, DEBOUNCE_MS);
  }

  function move(direction) {
    if (search.matches.length === 0 || search.index < 0) return;
    search.index = stepIndex(search.index, search.matches.length, direction);
    show();
    updateMeta();
  }

  function onInputKey(event) {
    if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    move(event.shiftKey ? -1 : 1);
  }

  function openSearch() {
    const own = bar();
    if (!own) return;
    own.hidden = false;
    own.setAttribute("aria-hidden", "false");
    const field = input();
    if (document.activeElement !== field) search.returnFocus = document.activeElement;
    search.open = true;
    field.focus();
    field.select();
    runSearch();
  }

  function onKey(event) {
    if (event.key === "Escape") {
      if (search.open) closeSearch();
      return;
    }
    const command = keyCommand(event);
    if (command === "open") {
      if (state.openSessionId === null || state.openSessionId === undefined) return;
      if (!detailsVisible() || typingElsewhere()) return;
      event.preventDefault();
      openSearch();
      return;
    }
    if (command === "next" || command === "previous") {
      if (!search.open || search.index < 0 || typingElsewhere()) return;
      event.preventDefault();
      move(command === "next" ? 1 : -1);
    }
  }

  // After every render of the panel: recount and keep the current match where it still is.
  function refreshSearch() {
    if (showing || !search.open || !search.needle || !inputNeedle()) return;
    const previous = search.index >= 0 ? search.matches[search.index] : null;
    const previousIndex = search.index;
    const keys = recount();
    search.index = keepCurrent({ previous, previousIndex }, search.matches, keys, activeTabKey());
    show({ follow: false });
    updateMeta();
  }

  function closeSearch() {
    clearTimeout(search.timer);
    const focusBack = search.returnFocus;
    Object.assign(search, { open: false, needle: "", timer: null, returnFocus: null });
    clearMatches();
    const field = inPanel(IDS.input);
    if (field) field.value = "";
    const own = inPanel(IDS.bar);
    if (own) {
      own.hidden = true;
      own.setAttribute("aria-hidden", "true");
    }
    clearHighlights();
    updateMeta();
    try {
      if (focusBack?.isConnected) focusBack.focus();
    } catch {
      // A focus that fails leaves the focus where it is.
    }
  }

  bar();
  document.addEventListener("keydown", onKey, true);
  onLanguageChange(() => updateMeta());

  return { refreshSearch, closeSearch };
}
