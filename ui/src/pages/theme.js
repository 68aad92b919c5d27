// The theme picker shows every theme in its own colour and never takes an accent itself.
import { initI18n, translate } from "../shared/i18n.js";
import { followThemeAndLanguage } from "../shared/page-start.js";
import { THEMES } from "../shared/theme.js";

function drawList() {
  const list = document.getElementById("theme-list");
  list.replaceChildren(
    ...THEMES.map((theme) => {
      const row = document.createElement("li");
      row.className = "theme-row";
      row.dataset.themeId = theme.id;
      const dot = document.createElement("span");
      dot.className = "theme-dot";
      dot.style.background = theme.accent;
      const name = document.createElement("span");
      name.className = "theme-name";
      name.textContent = translate(theme.nameKey);
      const check = document.createElement("span");
      check.className = "theme-check";
      check.style.color = theme.accent;
      check.textContent = "✓";
      row.append(dot, name, check);
      return row;
    }),
  );
}

initI18n();
drawList();
followThemeAndLanguage({ applyTheme: false, afterLanguage: drawList });
