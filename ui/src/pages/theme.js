// The theme picker shows every theme in its own colour and never takes an accent itself. A
// pick goes to the native side, which stores it and tells every window.
import { elementsById } from "../shared/elements.js";
import { channels } from "../shared/channels.js";
import { ipc } from "../shared/native.js";
import { initI18n, translate } from "../shared/i18n.js";
import { followThemeAndLanguage } from "../shared/page-start.js";
import { THEMES } from "../shared/theme.js";

// The page's elements, looked up once.
const els = elementsById(["theme-list", "btn-close"]);
const el = (id) => els[id] ?? null;

const WINDOW_LABEL = "theme-picker";

function ignore() {}

const page = { current: "blue", toldByEvent: false };

function drawList() {
  const list = el("theme-list");
  list.replaceChildren(
    ...THEMES.map((theme) => {
      const row = document.createElement("li");
      const current = theme.id === page.current;
      row.className = current ? "theme-row current" : "theme-row";
      row.dataset.themeId = theme.id;
      row.setAttribute("role", "option");
      row.setAttribute("aria-selected", String(current));
      const dot = document.createElement("span");
      dot.className = "theme-dot";
      dot.dataset.theme = theme.id;
      const name = document.createElement("span");
      name.className = "theme-name";
      name.textContent = translate(theme.nameKey);
      const check = document.createElement("span");
      check.className = "theme-check";
      check.dataset.theme = theme.id;
      check.textContent = "✓";
      row.append(dot, name, check);
      row.addEventListener("click", () => pick(theme.id));
      return row;
    }),
  );
}

function pick(id) {
  page.current = id;
  drawList();
  ipc.invoke(channels.themeApply, { theme: id }).catch(ignore);
}

// An empty payload names no theme; the dialog's own colours never change.
function onSetTheme(_theme, event) {
  const payload = event?.payload;
  if (typeof payload !== "string" || payload === "" || payload === page.current) return;
  page.current = payload;
  page.toldByEvent = true;
  drawList();
}

function start() {
  initI18n();
  document.addEventListener("contextmenu", (event) => event.preventDefault());
  followThemeAndLanguage({ applyTheme: false, afterTheme: onSetTheme, afterLanguage: drawList });
  el("btn-close").addEventListener("click", () => {
    ipc.invoke(channels.windowClose, { label: WINDOW_LABEL }).catch(ignore);
  });
  // Any stored text is taken, one outside the list too (then no row is marked). A theme the
  // native side announced meanwhile is newer than this read.
  ipc
    .invoke(channels.uiPrefsGet)
    .then((prefs) => {
      const theme = prefs !== null && typeof prefs === "object" ? prefs.theme : undefined;
      if (typeof theme === "string" && !page.toldByEvent) page.current = theme;
    })
    .catch(ignore)
    .finally(drawList);
}

start();
