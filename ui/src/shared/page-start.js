// Start-up and event handling that the pages share: the stored theme, and the theme and
// language events the native side sends to every window.
import { channels } from "./channels.js";
import { ipc } from "./native.js";
import { getLanguage, initI18n, setLanguage } from "./i18n.js";
import { shellListen } from "./shell.js";
import { applyThemeAttribute } from "./theme.js";

function ignore() {}

// Applies the stored theme unless it is the default; without an answer the page stays blue.
// prefs: the page's one read of the preferences, when it has already asked.
export function applyStoredTheme(prefs = ipc.invoke(channels.uiPrefsGet)) {
  return prefs
    .then((prefs) => {
      const theme = prefs !== null && typeof prefs === "object" ? prefs.theme : undefined;
      if (typeof theme === "string" && theme && theme !== "blue") applyThemeAttribute(theme);
    })
    .catch(ignore);
}

export function themeFromEvent(event) {
  const payload = event?.payload;
  return typeof payload === "string" && payload ? payload : "blue";
}

export function languageFromEvent(event) {
  const payload = event?.payload;
  return typeof payload === "string" ? payload : "";
}

// "set-theme" recolours the page (unless the page draws its own colours), "set-language"
// relabels it; the callbacks then redraw what the page's script wrote.
export function followThemeAndLanguage({ applyTheme = true, afterTheme, afterLanguage } = {}) {
  shellListen("set-theme", (event) => {
    const theme = themeFromEvent(event);
    if (applyTheme) applyThemeAttribute(theme);
    afterTheme?.(theme, event);
  }).catch(ignore);
  shellListen("set-language", (event) => {
    setLanguage(languageFromEvent(event));
    afterLanguage?.(getLanguage(), event);
  }).catch(ignore);
}

// The settings dialogs' start: language first, then the stored theme and the two events.
export function startDialogPage({ afterLanguage } = {}) {
  initI18n();
  applyStoredTheme();
  followThemeAndLanguage({ afterLanguage });
}
