// The library of analysis templates that the detail's tab strip names its tabs from.
import { routes } from "../shared/routes.js";
import { getLanguage } from "../shared/i18n.js";
import { libraryKey, libraryTemplates } from "./detail-rules.js";

const NO_CACHE = { "Cache-Control": "no-cache" };

// deps: api, state, tabs (the detail's tab strip).
export function createTemplateLibrary(deps) {
  const { api, state, tabs } = deps;
  let generation = 0;

  // Reads the library; a change of it rebuilds the strip (the transcript keeps its place).
  async function loadTemplateLibrary() {
    const mine = ++generation;
    let next;
    try {
      const { data } = await api.get(routes.analysisTemplates(), {
        headers: { ...NO_CACHE, "x-kestan-language": getLanguage() },
      });
      next = libraryTemplates(data);
    } catch {
      if (mine !== generation) return;
      if (state.templateLibrary.length > 0) {
        state.templateLibrary = [];
        tabs.rebuild();
        tabs.render();
      }
      return;
    }
    if (mine !== generation) return;
    const changed = libraryKey(next) !== libraryKey(state.templateLibrary);
    state.templateLibrary = next;
    if (changed) tabs.rebuild();
    tabs.render();
  }

  return { loadTemplateLibrary };
}
