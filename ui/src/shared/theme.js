// The six colour themes in the order the theme dialog lists them. A theme changes only the
// two accent tokens; "blue" is the root rules' own accent and carries no attribute.
export const THEMES = Object.freeze([
  { id: "blue", accent: "#007aff", accentHover: "#0066cc", nameKey: "themeDialog.themeBlue" },
  { id: "deep_dark", accent: "#7c5cfc", accentHover: "#6a48e8", nameKey: "themeDialog.themeDeepDark" },
  { id: "warm_studio", accent: "#c06832", accentHover: "#a85828", nameKey: "themeDialog.themeWarmStudio" },
  { id: "minimal_mono", accent: "#111111", accentHover: "#333333", nameKey: "themeDialog.themeMinimalMono" },
  { id: "green", accent: "#22c55e", accentHover: "#16a34a", nameKey: "themeDialog.themeGreen" },
  { id: "pink", accent: "#ec4899", accentHover: "#db2777", nameKey: "themeDialog.themePink" },
]);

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
