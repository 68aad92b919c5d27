// The main window's page: the start-up order. The widgets live in ../main/.
import { installClientErrorCapture } from "../shared/client-error-log.js";
import { channels } from "../shared/channels.js";
import { ipc } from "../shared/native.js";
import { initI18n, onLanguageChange, setLanguage } from "../shared/i18n.js";
import { applyStoredTheme, followThemeAndLanguage } from "../shared/page-start.js";
import {
  installAccount,
  relabelUpdateBanner,
  startSignIn,
  startUpdateCheck,
  takePendingNativeAction,
} from "../main/account.js";
import { installDetail, loadTemplateLibrary } from "../main/detail.js";
import {
  installForegroundRepaint,
  installPageFrame,
  readVoiceProfileStatus,
  refreshAll,
  startLiveStatus,
} from "../main/page.js";
import { applyPlayerAccent, wireFallbackAudio } from "../main/player.js";
import { installSearch } from "../main/search.js";
import { installSessionActions } from "../main/session-actions.js";
import { applySessionListWidth, installSessionList, renderSessionList } from "../main/sessions.js";
import {
  applyTimeWindowPreference,
  installStrip,
  relabelStrip,
  repaintLevelStrip,
  sizeStripCanvas,
} from "../main/strip.js";

installClientErrorCapture("main-app");

document.body.addEventListener("contextmenu", (event) => event.preventDefault());

installPageFrame();
installSessionList();
installStrip();
installDetail();
installSearch();
installSessionActions();
installAccount();

followThemeAndLanguage({
  afterTheme(theme) {
    ipc.invoke(channels.uiPrefsSet, { theme }).catch(() => {});
    repaintLevelStrip();
    applyPlayerAccent();
  },
  afterLanguage(language, event) {
    if (typeof event?.payload === "string") ipc.invoke(channels.uiPrefsSet, { language }).catch(() => {});
    relabelUpdateBanner();
  },
});
onLanguageChange(() => {
  relabelStrip();
  renderSessionList();
});

// The stored preferences are asked for once, first; the markup is translated while they
// travel, and the one answer goes to all who need it.
const prefs = ipc.invoke(channels.uiPrefsGet);
applyStoredTheme(prefs);
initI18n();
// A menu action the shell left for this window, at once but after the language is known, so
// its toast speaks the user's language.
takePendingNativeAction();
// A failed read applies nothing; a fault while applying is not hidden as one.
let storedPrefs = {};
prefs
  .then(
    (stored) => {
      const answer = stored !== null && typeof stored === "object" ? stored : {};
      storedPrefs = answer;
      if (typeof answer.language === "string") setLanguage(answer.language);
      applyTimeWindowPreference(answer);
      applySessionListWidth(answer);
    },
    () => {},
  )
  .finally(() => {
    sizeStripCanvas();
    refreshAll();
    startLiveStatus();
    loadTemplateLibrary();
    window.addEventListener("focus", () => loadTemplateLibrary());
    installForegroundRepaint();
    wireFallbackAudio();
    startSignIn(storedPrefs);
    readVoiceProfileStatus();
    startUpdateCheck(prefs);
  });
