// The main window's page: the start-up order and the wiring. The parts live in ../main/ and
// know nothing of each other: each is installed or made here with its elements, the API, the
// bridge and the operations of the other parts it needs, so calls between parts go through
// this file alone.
import { installClientErrorCapture } from "../shared/client-error-log.js";
import { channels } from "../shared/channels.js";
import { apiClient, apiFetch, ipc, mediaUrl } from "../shared/native.js";
import { initI18n, languageFromPreference, onLanguageChange, setLanguage } from "../shared/i18n.js";
import { applyStoredTheme, followThemeAndLanguage } from "../shared/page-start.js";
import { createAccount } from "../main/account.js";
import { createDetailActions } from "../main/detail-actions.js";
import { createDetailSession } from "../main/detail-session.js";
import { createDetailTabs } from "../main/detail-tabs.js";
import { createMenuActions } from "../main/menu-actions.js";
import { createPageFrame } from "../main/page.js";
import { createPlayer } from "../main/player.js";
import { createSearch } from "../main/search.js";
import { createSessionActions } from "../main/session-actions.js";
import { createSessionList } from "../main/sessions.js";
import { mainState } from "../main/state.js";
import { createStripCanvas } from "../main/strip-canvas.js";
import { createStripClip } from "../main/strip-clip.js";
import { newStripView } from "../main/strip-rules.js";
import { createStripPreview } from "../main/strip-preview.js";
import { createStripSelection } from "../main/strip-selection.js";
import { createStripWindow } from "../main/strip-window.js";
import { createTemplateLibrary } from "../main/template-library.js";
import { mainElements } from "./main-elements.js";

installClientErrorCapture("main-app");

document.body.addEventListener("contextmenu", (event) => event.preventDefault());

const elements = mainElements(document);
const shared = { api: apiClient, bridge: ipc, state: mainState };
// The parts are made in the order their listeners must run in (the session list's resize before
// the strip's, the player's clicks in the panels before the detail's), so a part reaches one
// made after it through these.
let sessions, strip, player, detail, search, sessionActions, account;
const later = {
  loadSessions: () => sessions.loadSessions(),
  pauseSessionPlayback: () => player.pauseSessionPlayback(),
  loadLevelHistory: () => strip.timeWindow.loadLevelHistory(),
  repaintLevelStrip: () => strip.canvas.repaintLevelStrip(),
  sizeStripCanvas: () => strip.canvas.sizeStripCanvas(),
  openSessionDetails: (sessionId) => detail.session.openSessionDetails(sessionId),
  closeSessionDetails: () => detail.session.closeSessionDetails(),
  refreshSearch: () => search.refreshSearch(),
  closeSearch: () => search.closeSearch(),
  openAttachModal: () => sessionActions.openAttachModal(),
  openRenameSessionModal: (sessionId) => sessionActions.openRenameSessionModal(sessionId),
  askToDeleteSession: (sessionId) => sessionActions.askToDeleteSession(sessionId),
  currentUser: () => account.currentUser(),
  authHeaders: (headers) => account.authHeaders(headers),
  requireSignedIn: () => account.requireSignedIn(),
  trackEvent: (...event) => account.trackEvent(...event),
};

const frame = createPageFrame({
  ...shared,
  elements: elements.frame,
  loadSessions: later.loadSessions,
  loadLevelHistory: later.loadLevelHistory,
  repaintLevelStrip: later.repaintLevelStrip,
  sizeStripCanvas: later.sizeStripCanvas,
});
const { showToast } = frame;
sessions = createSessionList({
  ...shared,
  elements: elements.sessions,
  showToast,
  repaintLevelStrip: later.repaintLevelStrip,
  openSessionDetails: later.openSessionDetails,
  closeSessionDetails: later.closeSessionDetails,
  openRenameSessionModal: later.openRenameSessionModal,
  askToDeleteSession: later.askToDeleteSession,
});
strip = makeStrip();
player = createPlayer({ ...shared, elements: elements.player, showToast });
detail = makeDetail();
search = createSearch({
  ...shared,
  elements: elements.search,
  activateTab: detail.tabs.activateTab,
  activeTabKey: detail.tabs.activeTabKey,
  searchableTabs: detail.tabs.searchableTabs,
});
sessionActions = createSessionActions({
  ...shared,
  elements: elements.sessionActions,
  showToast,
  authHeaders: later.authHeaders,
  requireSignedIn: later.requireSignedIn,
  loadSessions: sessions.loadSessions,
  repaintLevelStrip: strip.canvas.repaintLevelStrip,
  closeSessionMenus: sessions.closeSessionMenus,
  closeSessionDetails: detail.session.closeSessionDetails,
  reloadOpenSession: detail.session.reloadOpenSession,
});
const menuActions = createMenuActions({ elements: elements.menuActions, bridge: ipc, showToast });
account = createAccount({ ...shared, fetch: apiFetch, elements: elements.account, showToast });

// The level strip: one view of the window and the selection that its five parts share.
function makeStrip() {
  const view = newStripView();
  const canvas = createStripCanvas({ elements: elements.stripCanvas, state: mainState, view });
  const preview = createStripPreview({
    elements: elements.stripPreview,
    api: apiClient,
    mediaUrl,
    view,
    canvas,
    showToast,
    pauseSessionPlayback: later.pauseSessionPlayback,
  });
  const selection = createStripSelection({ elements: elements.stripSelection, view, canvas, preview });
  const timeWindow = createStripWindow({
    ...shared,
    elements: elements.stripWindow,
    view,
    canvas,
    selection,
    refreshAll: frame.refreshAll,
  });
  createStripClip({
    ...shared,
    elements: elements.stripClip,
    view,
    selection,
    preview,
    showToast,
    pauseSessionPlayback: later.pauseSessionPlayback,
    loadSessions: sessions.loadSessions,
    currentUser: later.currentUser,
    trackEvent: later.trackEvent,
  });
  return { canvas, selection, timeWindow };
}

// The session detail: its tab strip, the opening of a session, the AI actions and the library.
function makeDetail() {
  const tabs = createDetailTabs({
    ...shared,
    elements: elements.detailTabs,
    transcriptView: player.transcriptView,
    openAttachModal: later.openAttachModal,
    refreshSearch: later.refreshSearch,
    relabelPlayer: player.relabelPlayer,
  });
  const session = createDetailSession({
    ...shared,
    elements: elements.detailSession,
    tabs,
    loadSessions: sessions.loadSessions,
    loadSessionAudio: player.loadSessionAudio,
    stopPlayer: player.stopPlayer,
    closeSearch: later.closeSearch,
  });
  createDetailActions({
    ...shared,
    elements: elements.detailActions,
    tabs,
    session,
    showToast,
    authHeaders: later.authHeaders,
    currentUser: later.currentUser,
    requireSignedIn: later.requireSignedIn,
    trackEvent: later.trackEvent,
    transcriptView: player.transcriptView,
    readVoiceProfileStatus: frame.readVoiceProfileStatus,
  });
  const library = createTemplateLibrary({ ...shared, tabs });
  return { tabs, session, library };
}

// The tests' probe reaches the page's own detail, session actions and account.
export const { openSessionDetails, openRenameSessionModal, authHeaders, currentUser, requireSignedIn } = later;

followThemeAndLanguage({
  afterTheme(theme) {
    ipc.invoke(channels.uiPrefsSet, { theme }).catch(() => {});
    strip.canvas.repaintLevelStrip();
    player.applyPlayerAccent();
  },
  afterLanguage(language, event) {
    if (typeof event?.payload === "string") ipc.invoke(channels.uiPrefsSet, { language }).catch(() => {});
    account.relabelUpdateBanner();
  },
});
onLanguageChange(() => {
  strip.timeWindow.relabel();
  strip.selection.relabel();
  sessions.renderSessionList();
});

// The stored preferences are asked for once, first; the markup is translated while they
// travel, and the one answer goes to all who need it.
const prefs = ipc.invoke(channels.uiPrefsGet);
applyStoredTheme(prefs);
initI18n();
// A menu action the shell left for this window, at once but after the language is known, so
// its toast speaks the user's language.
menuActions.takePendingNativeAction();
// A failed read applies nothing; a fault while applying is not hidden as one.
let storedPrefs = {};
prefs
  .then(
    (stored) => {
      const answer = stored !== null && typeof stored === "object" ? stored : {};
      storedPrefs = answer;
      const language = languageFromPreference(answer.language);
      if (language !== null) setLanguage(language);
      strip.timeWindow.applyTimeWindowPreference(answer);
      sessions.applySessionListWidth(answer);
    },
    () => {},
  )
  .finally(() => {
    strip.canvas.sizeStripCanvas();
    frame.refreshAll();
    frame.startLiveStatus();
    detail.library.loadTemplateLibrary();
    window.addEventListener("focus", () => detail.library.loadTemplateLibrary());
    frame.installForegroundRepaint();
    player.wireFallbackAudio();
    account.startSignIn(storedPrefs);
    frame.readVoiceProfileStatus();
    account.startUpdateCheck(prefs);
  });
