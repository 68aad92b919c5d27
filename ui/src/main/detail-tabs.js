// The session detail's tab strip: the transcript tab and one per template, which tab shows, and
// what each tab's panel draws from the open session.
import { setAttr, setFlag, setText } from "../shared/elements.js";
import { onLanguageChange, translate } from "../shared/i18n.js";
import {
  hasTranscript,
  isBlank,
  isBusyStatus,
  jobTab,
  orphanKeys,
  orphanLabel,
  restoredScrollTop,
  saveScroll,
  statusLine,
  tabContent,
  tabList,
  tabSignature,
  templateEntries,
} from "./detail-rules.js";
import { markdownPieces, markdownPlainText } from "./markdown.js";
import { listControl } from "./transcript-list.js";
import { keptLine } from "./transcript-rules.js";
import { sameId } from "./session-list-rules.js";
import { nextTask } from "../shared/tasks.js";

const ACTIVE_ERROR_TAB = "*active*";
// What holds each piece of a long result: no markup of a result can make one (the sanitizer
// keeps no custom elements), so the style sheet finds these alone.
const RESULT_PART = "kestan-result-part";

// The ids of a tab's elements: a template's key is stored data, so it goes behind a prefix that
// no fixed id of the strip has ("add" must not give the id of the "+"), encoded so that a blank
// or any other character makes no broken id.
function tabIdPart(key, kind) {
  return kind === "transcript" ? "transcript" : `tpl-${encodeURIComponent(key)}`;
}

function emptyState(text, action, label, templateId) {
  const block = document.createElement("div");
  block.className = "tab-empty-state";
  const line = document.createElement("p");
  line.className = "tab-empty-text";
  line.textContent = text;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn primary tab-empty-action";
  button.dataset.emptyAction = action;
  if (templateId !== undefined) button.dataset.templateId = templateId;
  button.textContent = label;
  block.append(line, button);
  return block;
}

function loadingLine(text) {
  const line = document.createElement("p");
  line.className = "session-transcript-note";
  line.textContent = text;
  return line;
}

// deps: elements, state, transcriptView, openAttachModal, refreshSearch, relabelPlayer.
export function createDetailTabs(deps) {
  const { elements, state, transcriptView, openAttachModal, refreshSearch, relabelPlayer } = deps;
  const el = (id) => elements[id] ?? null;
  const tabs = {
    keys: ["transcript"],
    views: new Map(),
    active: "transcript",
    remembered: "transcript",
    userPicked: false,
    busyAtLastRender: false,
    awaitingRender: new Set(),
    builtSignature: null,
  };
  // The open session as the panels draw it; the opening sets it while its reads travel.
  const opened = { item: null, loading: false, quiet: false, transcriptFailed: false, scrollToTop: false };
  // Where the reader was in the transcript that was last replaced, with its lines, until a new
  // one shows; a newly opened session forgets it.
  let lastPlace = null;
  // The "⋯" of each tab and a rebuild of the strip reach the tab menu of the AI actions.
  const menu = { toggle: () => {}, close: () => {} };

  const isOpenEmpty = () => state.openSessionId === null || state.openSessionId === undefined;
  // The "+" of the tab strip is made with the strip.
  const addButton = () => el("session-ai-tab-strip")?.querySelector("#session-ai-tab-add") ?? null;

  function listItem(sessionId) {
    const sessions = Array.isArray(state.sessions) ? state.sessions : [];
    return sessions.find((session) => sameId(session?.id, sessionId)) ?? null;
  }

  // The document, or the list item standing in for it until the first read answers.
  function currentSource() {
    if (isOpenEmpty()) return null;
    return state.sessionDoc ?? listItem(state.openSessionId) ?? opened.item;
  }

  function transcriptArea() {
    return tabs.views.get("transcript")?.area ?? null;
  }

  function makeTab(key, kind, label, tooltip) {
    const part = tabIdPart(key, kind);
    const group = document.createElement("div");
    group.className = "session-ai-tab-group";
    if (kind === "orphan") group.classList.add("session-ai-tab-group--orphan");
    group.setAttribute("role", "presentation");

    const tab = document.createElement("button");
    tab.type = "button";
    tab.id = `session-ai-tab-${part}`;
    tab.className = "session-ai-tab";
    tab.setAttribute("role", "tab");
    tab.setAttribute("aria-controls", `session-ai-panel-${part}`);
    if (kind === "transcript") tab.dataset.i18n = "session.transcript";
    tab.textContent = label;
    if (tooltip) tab.title = tooltip;
    tab.addEventListener("click", () => {
      tabs.userPicked = true;
      tabs.remembered = key;
      selectTab(key);
    });

    const trigger = document.createElement("button");
    trigger.type = "button";
    trigger.className = "session-ai-tab-menu-trigger";
    trigger.textContent = "⋯";
    trigger.title = translate("session.moreActions");
    trigger.setAttribute("aria-label", translate("session.moreActions"));
    trigger.setAttribute("aria-haspopup", "menu");
    trigger.addEventListener("click", (event) => {
      event.stopPropagation();
      menu.toggle(key, trigger);
    });
    group.append(tab, trigger);

    const view = document.createElement("div");
    view.id = `session-ai-panel-${part}`;
    view.className = "session-ai-panel";
    view.setAttribute("role", "tabpanel");
    view.setAttribute("aria-labelledby", tab.id);
    const status = document.createElement("div");
    status.id = `tab-ai-status-${part}`;
    status.className = "tab-ai-status";
    view.append(status);
    let stale = null;
    let area;
    if (kind === "transcript") {
      area = document.createElement("div");
      area.className = "session-transcript";
    } else {
      if (kind === "template") {
        stale = document.createElement("div");
        stale.id = `session-ai-stale-${part}`;
        stale.className = "session-ai-stale";
        stale.hidden = true;
        view.append(stale);
      }
      area = document.createElement("div");
      area.id = `session-analysis-md-${part}`;
      area.className = "markdown-body";
    }
    view.append(area);
    // shown: what the area was last filled from; version counts the fillings, so the search
    // knows when its marks went with the old content.
    // filling: the pieces of a result still going in.
    return {
      key,
      kind,
      group,
      tab,
      trigger,
      view,
      status,
      stale,
      area,
      shown: null,
      version: 0,
      plain: null,
      filling: null,
    };
  }

  function buildTabStrip(entries, orphans, signature) {
    const strip = el("session-ai-tab-strip");
    const root = el("session-ai-tab-panels-root");
    menu.close();
    tabs.views = new Map();
    tabs.awaitingRender = new Set();
    const views = [makeTab("transcript", "transcript", translate("session.transcript"))];
    for (const entry of entries) views.push(makeTab(entry.id, "template", entry.title));
    for (const key of orphans)
      views.push(makeTab(key, "orphan", orphanLabel(key), translate("session.deletedTemplateTitle", { id: key })));
    for (const view of views) tabs.views.set(view.key, view);

    const add = document.createElement("button");
    add.type = "button";
    add.id = "session-ai-tab-add";
    add.className = "session-ai-tab-add";
    add.textContent = "+";
    add.title = translate("session.addTemplate");
    add.setAttribute("aria-label", translate("session.addTemplate"));
    add.disabled = isOpenEmpty();
    add.addEventListener("click", () => openAttachModal());

    strip?.replaceChildren(...views.map((view) => view.group), add);
    root?.replaceChildren(...views.map((view) => view.view));
    tabs.keys = tabList(entries, orphans);
    if (tabs.keys.includes(tabs.remembered)) {
      selectTab(tabs.remembered);
      tabs.userPicked = true;
    } else {
      tabs.remembered = "transcript";
      selectTab("transcript");
    }
    tabs.builtSignature = signature;
  }

  function selectTab(key) {
    if (!tabs.views.has(key)) return;
    tabs.active = key;
    for (const view of tabs.views.values()) {
      const active = view.key === key;
      setAttr(view.tab, "aria-selected", active ? "true" : "false");
      view.tab.classList.toggle("is-active", active);
      view.group.classList.toggle("session-ai-tab-group--active", active);
      view.view.classList.toggle("is-active", active);
      setFlag(view.view, "hidden", !active);
    }
    if (key !== "transcript" && tabs.awaitingRender.has(key)) {
      const source = currentSource();
      if (source) renderTabContent(tabs.views.get(key), source, templateEntries(source, translate));
    }
  }

  function renderTabContent(view, source, entries) {
    tabs.awaitingRender.delete(view.key);
    const content = tabContent(source, entries, view.key, "");
    if (!isBlank(content)) {
      if (view.shown !== content) fillResult(view, content);
      view.area.classList.toggle("markdown-body--empty", false);
    } else {
      const title = entries.find((entry) => entry.id === view.key)?.title || view.key;
      const label = `${translate("session.generateLabel")} ${title}`;
      const marker = `\u0000empty\u0000${translate("session.noContentYet")}\u0000${label}`;
      if (view.shown !== marker) {
        fill(view, marker, () => [emptyState(translate("session.noContentYet"), "analyze", label, view.key)]);
      }
      view.area.classList.toggle("markdown-body--empty", true);
    }
  }

  function fill(view, marker, content) {
    view.filling = null;
    view.area.replaceChildren(...content());
    view.shown = marker;
    view.version += 1;
  }

  // A result goes in a piece a task: its top now, the rest after, so a long one neither holds
  // the page nor waits whole before it shows. A result of one piece goes in as it is; the
  // pieces of a longer one each in a holder the style sheet leaves unlaid while out of view.
  // Once it is whole the search counts and marks it again.
  function fillResult(view, content) {
    const pieces = markdownPieces(content);
    const first = pieces.next();
    if (pieces.done) {
      fill(view, content, () => [first].filter(Boolean));
      return;
    }
    fill(view, content, () => [held(first)]);
    view.filling = pieces;
    const more = () => {
      if (view.filling !== pieces || !view.area.isConnected) return;
      view.area.append(held(pieces.next()));
      if (!pieces.done) {
        nextTask(more);
        return;
      }
      filled(view, content);
      refreshSearch();
    };
    nextTask(more);
  }

  function held(piece) {
    const holder = document.createElement(RESULT_PART);
    holder.append(piece);
    return holder;
  }

  function filled(view, content) {
    view.plain = { content, text: view.filling.text };
    view.filling = null;
    view.version += 1;
  }

  // The search marks and goes to finds anywhere in a result, so a result it reads goes in whole
  // now (the task that would have gone on finds nothing left to do).
  function fillNow(view, content) {
    const pieces = view.filling;
    while (!pieces.done) view.area.append(held(pieces.next()));
    filled(view, content);
  }

  function renderTranscriptArea(source, before) {
    const area = transcriptArea();
    if (!area) return;
    let marker;
    let content;
    let quiet = false;
    let empty = false;
    if (opened.loading && opened.quiet) {
      marker = "quiet";
      content = () => [];
      quiet = true;
    } else if (opened.loading) {
      const text = translate("session.loadingTranscriptContent");
      marker = `loading\u0000${text}`;
      content = () => [loadingLine(text)];
    } else if (hasTranscript(source)) {
      // The same view while text, speakers and language stay: an unchanged re-read keeps it.
      const view = transcriptView(source);
      marker = view;
      content = () => [view.build()].filter(Boolean);
    } else if (opened.transcriptFailed) {
      const text = translate("session.loadTranscriptFailed");
      marker = `failed\u0000${text}`;
      content = () => [loadingLine(text)];
    } else {
      const text = translate("session.noTranscriptYet");
      const label = translate("session.startTranscribe");
      marker = `empty\u0000${text}\u0000${label}`;
      content = () => [emptyState(text, "transcript", label)];
      empty = true;
    }
    area.classList.toggle("session-transcript--silent-pending", quiet);
    area.classList.toggle("has-empty-state", empty);
    const view = tabs.views.get("transcript");
    if (view.shown === marker) return false;
    // The place in the list this one replaces (the strip may have been rebuilt since, with a
    // new area).
    const place = opened.scrollToTop ? null : before.list?.place();
    if (place) lastPlace = place;
    before.list?.unmount();
    fill(view, marker, content);
    const arriving = listControl(area.querySelector(".transcript-chat-list"));
    if (!arriving) return false;
    arriving.mount(area);
    if (!lastPlace || opened.scrollToTop) return false;
    // The same line at the top as before, or the nearest that is still there.
    const { lines, index, delta, stuck, atTop } = lastPlace;
    lastPlace = null;
    if (stuck) arriving.keepPlace({ end: true });
    else if (atTop) arriving.keepPlace({ index: 0, delta: 0 });
    else {
      const kept = lines === marker.lines ? { index, same: true } : keptLine(lines.keys(), marker.lines.keys(), index);
      arriving.keepPlace({ index: kept.index, delta: kept.same ? delta : 0 });
    }
    return true;
  }

  function render() {
    const source = currentSource();
    if (!source) return;
    const area = transcriptArea();
    const saved = !opened.scrollToTop && area ? saveScroll(area) : null;
    // The list shown now: the place in it is read only if it is replaced (from the list itself
    // when the strip is rebuilt under it, as it was last seen).
    const before = { list: area ? listControl(area.querySelector(".transcript-chat-list")) : null };

    const entries = templateEntries(source, translate);
    const orphans = orphanKeys(source, entries);
    const signature = tabSignature(entries, orphans);
    if (signature !== tabs.builtSignature) buildTabStrip(entries, orphans, signature);

    const busy = isBusyStatus(source.ai_status);
    const runAll = el("session-ai-run-btn");
    setFlag(runAll, "disabled", busy);
    setFlag(addButton(), "disabled", busy || isOpenEmpty());

    const status = statusLine(source, entries, translate);
    const statusTab = status === null ? null : status.tab === ACTIVE_ERROR_TAB ? tabs.active : status.tab;
    for (const view of tabs.views.values()) setText(view.status, view.key === statusTab ? status.text : "");

    const placed = renderTranscriptArea(source, before);

    for (const view of tabs.views.values()) {
      if (view.kind === "transcript") continue;
      if (view.key === tabs.active) renderTabContent(view, source, entries);
      else tabs.awaitingRender.add(view.key);
      if (view.stale) {
        const entry = entries.find((e) => e.id === view.key);
        const showHint = Boolean(entry?.stale) && !isBlank(tabContent(source, entries, view.key, ""));
        setText(view.stale, showHint ? translate("session.promptChangedHint") : "");
        setFlag(view.stale, "hidden", !showHint);
      }
    }

    if (busy && !tabs.userPicked) {
      const tab = jobTab(source.ai_status);
      if (tabs.keys.includes(tab)) selectTab(tab);
    }
    if (!busy && tabs.busyAtLastRender) tabs.userPicked = false;
    tabs.busyAtLastRender = busy;

    const withTranscript = hasTranscript(source);
    for (const button of el("session-ai-tab-panels-root")?.querySelectorAll(".tab-empty-action") ?? []) {
      setFlag(button, "disabled", button.dataset.emptyAction === "transcript" ? busy : busy || !withTranscript);
    }

    refreshSearch();

    const after = transcriptArea();
    if (!after) return;
    if (opened.scrollToTop) {
      after.scrollTop = 0;
      opened.scrollToTop = false;
    } else if (saved && !placed) {
      after.scrollTop = restoredScrollTop(saved, after);
    }
  }

  // The transcript that the next render shows, its lines found ahead of it: a long one is
  // parsed in one task and its first lines drawn in the next.
  function prepareTranscript() {
    const source = currentSource();
    if (hasTranscript(source)) transcriptView(source).prepare();
  }

  // A newly opened session starts on its transcript, at the top.
  function showFromStart() {
    tabs.userPicked = false;
    tabs.busyAtLastRender = false;
    tabs.remembered = "transcript";
    opened.scrollToTop = true;
    lastPlace = null;
    selectTab("transcript");
    const area = transcriptArea();
    if (area) area.scrollTop = 0;
  }

  // The tab of a job just started shows, and the running job may move it on.
  function showJobTab(key) {
    tabs.userPicked = false;
    if (tabs.keys.includes(key)) {
      tabs.remembered = key;
      selectTab(key);
    }
  }

  // A removed template's tab is no longer the one to come back to.
  function forgetTab(key) {
    if (tabs.remembered !== key) return;
    tabs.remembered = "transcript";
    tabs.userPicked = false;
  }

  // The next render builds the strip again (the library changed).
  function rebuild() {
    tabs.builtSignature = null;
  }

  // ---- what the content search reads ---------------------------------------------------------

  // A result's text as its area shows it, kept while its content stays.
  // A result still going in goes in whole first.
  function renderedText(view, content) {
    if (view.filling && view.shown === content) fillNow(view, content);
    if (view.plain?.content !== content) view.plain = { content, text: markdownPlainText(content) };
    return view.plain.text;
  }

  // The tabs in order with their plain texts, the element that shows each and how often it was
  // filled; the transcript also with its view while the area shows it.
  function searchableTabs() {
    const source = currentSource();
    if (!source) return [];
    const entries = templateEntries(source, translate);
    return tabs.keys
      .filter((key) => tabs.views.has(key))
      .map((key) => {
        const view = tabs.views.get(key);
        const { area: element, version } = view;
        if (key === "transcript") {
          const shown = typeof view.shown === "object" ? view.shown : null;
          if (shown)
            return {
              key,
              title: translate("session.transcript"),
              text: shown.searchable().text,
              element,
              version,
              view: shown,
            };
          const plain = transcriptView(source).plainText;
          let text = plain;
          if (isBlank(plain)) {
            const shown = view.area.textContent ?? "";
            text =
              view.area.classList.contains("has-empty-state") ||
              shown.includes(translate("session.loadingTranscriptContent"))
                ? ""
                : shown;
          }
          return { key, title: translate("session.transcript"), text, element, version };
        }
        const content = tabContent(source, entries, key, "");
        const title = entries.find((entry) => entry.id === key)?.title ?? key;
        return { key, title, text: isBlank(content) ? "" : renderedText(view, content), element, version };
      });
  }

  // Selects a tab the way a click does.
  function activateTab(key) {
    if (!tabs.views.has(key)) return;
    tabs.userPicked = true;
    tabs.remembered = key;
    selectTab(key);
  }

  buildTabStrip([], [], tabSignature([], []));
  onLanguageChange(() => {
    relabelPlayer();
    tabs.builtSignature = null;
    for (const view of tabs.views.values()) view.shown = null;
    render();
  });

  return {
    opened,
    currentSource,
    transcriptArea,
    addButton,
    render,
    prepareTranscript,
    selectTab,
    showFromStart,
    showJobTab,
    forgetTab,
    rebuild,
    searchableTabs,
    activateTab,
    activeTabKey: () => tabs.active,
    // The tab menu of the AI actions: opened by a tab's "⋯", closed when the strip is rebuilt.
    useTabMenu({ toggle, close }) {
      menu.toggle = toggle;
      menu.close = close;
    },
  };
}
