// The six colour themes in the order the theme dialog lists them. Their colours are in
// styles/themes.css alone: a theme changes only the two accent tokens there, and "blue" is the
// root rules' own accent and carries no attribute.
export const THEMES = Object.freeze([
  { id: "blue", nameKey: "themeDialog.themeBlue" },
  { id: "deep_dark", nameKey: "themeDialog.themeDeepDark" },
  { id: "warm_studio", nameKey: "themeDialog.themeWarmStudio" },
  { id: "minimal_mono", nameKey: "themeDialog.themeMinimalMono" },
  { id: "green", nameKey: "themeDialog.themeGreen" },
  { id: "pink", nameKey: "themeDialog.themePink" },
]);

// What a page draws with when the style sheet gives no accent.
export const DEFAULT_ACCENT = "#007aff";

// Not validated: an id without a rule sets the attribute and the default accent stays.
export function applyThemeAttribute(theme) {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  if (theme === undefined || theme === null || theme === "" || theme === "blue") {
    root.removeAttribute("data-theme");
  } else {
    root.setAttribute("data-theme", String(theme));
  }
}

// The accent in force on the page, for what a page draws itself.
export function currentAccent() {
  const root = globalThis.document?.documentElement;
  const value = root ? globalThis.getComputedStyle(root).getPropertyValue("--accent").trim() : "";
  return value || DEFAULT_ACCENT;
}
