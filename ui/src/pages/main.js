// The main window's page. Its widgets come in their own modules; here the page starts in
// its language and theme and follows the native side's theme and language events.
import { installClientErrorCapture } from "../shared/client-error-log.js";
import { ipc } from "../shared/compat.js";
import { initI18n, setLanguage } from "../shared/i18n.js";
import { applyStoredTheme, followThemeAndLanguage } from "../shared/page-start.js";

installClientErrorCapture("main-app");

followThemeAndLanguage({
  afterTheme(theme) {
    ipc.invoke("ui-prefs:set", { theme }).catch(() => {});
  },
  afterLanguage(language, event) {
    if (typeof event?.payload === "string") ipc.invoke("ui-prefs:set", { language }).catch(() => {});
  },
});
applyStoredTheme();

// The stored preferences are asked for first; the markup is translated while they travel.
const prefs = ipc.invoke("ui-prefs:get");
initI18n();
prefs
  .then((stored) => {
    if (stored !== null && typeof stored === "object" && typeof stored.language === "string") {
      setLanguage(stored.language);
    }
  })
  .catch(() => {});
