// The main window's page: the start-up order and the wiring. The parts live in ../main/ and
// know nothing of each other: each gets its elements, the API, the bridge and the operations
// of the other parts it needs from here, so calls between parts go through this file alone.
import { installClientErrorCapture } from "../shared/client-error-log.js";
import { channels } from "../shared/channels.js";
import { apiClient, apiFetch, ipc, mediaUrl } from "../shared/native.js";
import { initI18n, languageFromPreference, onLanguageChange, setLanguage } from "../shared/i18n.js";
import { applyStoredTheme, followThemeAndLanguage } from "../shared/page-start.js";
import * as account from "../main/account.js";
import * as detail from "../main/detail.js";
import * as frame from "../main/page.js";
import * as player from "../main/player.js";
import * as search from "../main/search.js";
import * as sessionActions from "../main/session-actions.js";
import * as sessions from "../main/sessions.js";
import { mainState } from "../main/state.js";
import * as strip from "../main/strip.js";
import { mainElements } from "./main-elements.js";

installClientErrorCapture("main-app");

document.body.addEventListener("contextmenu", (event) => event.preventDefault());

const elements = mainElements(document);
const shared = { api: apiClient, bridge: ipc, state: mainState };
const { showToast } = frame;
const { authHeaders, currentUser, requireSignedIn, trackEvent } = account;

frame.installPageFrame({
  ...shared,
  elements: elements.frame,
  loadSessions: sessions.loadSessions,
  loadLevelHistory: strip.loadLevelHistory,
  repaintLevelStrip: strip.repaintLevelStrip,
  sizeStripCanvas: strip.sizeStripCanvas,
});
sessions.installSessionList({
  ...shared,
  elements: elements.sessions,
  showToast,
  repaintLevelStrip: strip.repaintLevelStrip,
  openSessionDetails: detail.openSessionDetails,
  closeSessionDetails: detail.closeSessionDetails,
  openRenameSessionModal: sessionActions.openRenameSessionModal,
  askToDeleteSession: sessionActions.askToDeleteSession,
});
strip.installStrip({
  ...shared,
  elements: elements.strip,
  mediaUrl,
  showToast,
  refreshAll: frame.refreshAll,
  loadSessions: sessions.loadSessions,
  pauseSessionPlayback: player.pauseSessionPlayback,
  currentUser,
  trackEvent,
});
player.installPlayer({ ...shared, elements: elements.player, showToast });
detail.installDetail({
  ...shared,
  elements: elements.detail,
  showToast,
  authHeaders,
  currentUser,
  requireSignedIn,
  trackEvent,
  loadSessions: sessions.loadSessions,
  loadSessionAudio: player.loadSessionAudio,
  relabelPlayer: player.relabelPlayer,
  stopPlayer: player.stopPlayer,
  transcriptView: player.transcriptView,
  closeSearch: search.closeSearch,
  refreshSearch: search.refreshSearch,
  openAttachModal: sessionActions.openAttachModal,
  readVoiceProfileStatus: frame.readVoiceProfileStatus,
});
search.installSearch({
  ...shared,
  elements: elements.search,
  activateTab: detail.activateTab,
  activeTabKey: detail.activeTabKey,
  searchableTabs: detail.searchableTabs,
});
sessionActions.installSessionActions({
  ...shared,
  elements: elements.sessionActions,
  showToast,
  authHeaders,
  requireSignedIn,
  loadSessions: sessions.loadSessions,
  repaintLevelStrip: strip.repaintLevelStrip,
  closeSessionMenus: sessions.closeSessionMenus,
  closeSessionDetails: detail.closeSessionDetails,
  reloadOpenSession: detail.reloadOpenSession,
});
account.installAccount({ ...shared, fetch: apiFetch, elements: elements.account, showToast });

followThemeAndLanguage({
  afterTheme(theme) {
    ipc.invoke(channels.uiPrefsSet, { theme }).catch(() => {});
    strip.repaintLevelStrip();
    player.applyPlayerAccent();
  },
  afterLanguage(language, event) {
    if (typeof event?.payload === "string") ipc.invoke(channels.uiPrefsSet, { language }).catch(() => {});
    account.relabelUpdateBanner();
  },
});
onLanguageChange(() => {
  strip.relabelStrip();
  sessions.renderSessionList();
});

// The stored preferences are asked for once, first; the markup is translated while they
// travel, and the one answer goes to all who need it.
const prefs = ipc.invoke(channels.uiPrefsGet);
applyStoredTheme(prefs);
initI18n();
// A menu action the shell left for this window, at once but after the language is known, so
// its toast speaks the user's language.
account.takePendingNativeAction();
// A failed read applies nothing; a fault while applying is not hidden as one.
let storedPrefs = {};
prefs
  .then(
    (stored) => {
      const answer = stored !== null && typeof stored === "object" ? stored : {};
      storedPrefs = answer;
      const language = languageFromPreference(answer.language);
      if (language !== null) setLanguage(language);
      strip.applyTimeWindowPreference(answer);
      sessions.applySessionListWidth(answer);
    },
    () => {},
  )
  .finally(() => {
    strip.sizeStripCanvas();
    frame.refreshAll();
    frame.startLiveStatus();
    detail.loadTemplateLibrary();
    window.addEventListener("focus", () => detail.loadTemplateLibrary());
    frame.installForegroundRepaint();
    player.wireFallbackAudio();
    account.startSignIn(storedPrefs);
    frame.readVoiceProfileStatus();
    account.startUpdateCheck(prefs);
  });
