// Hotwords: one word per line, given to the transcription. A save shows how many were kept
// and closes the window a moment later.
import { elementsById } from "../shared/elements.js";
import { routes } from "../shared/routes.js";
import { hotwordLines, hotwordsText, hotwordsWithTyped } from "../dialogs/settings-rules.js";
import { closeWindow, showSuccess, startSettingsDialog } from "../dialogs/settings-dialog.js";
import { translate } from "../shared/i18n.js";

// The page's elements, looked up once.
const els = elementsById(["hotwords", "word-count"]);
const el = (id) => els[id] ?? null;

const LABEL = "hotwords-settings";
const CLOSE_DELAY_MS = 600;
const area = el("hotwords");
const counter = el("word-count");

// While the stored list is on its way the counter says so, rather than "0 hotwords".
let loading = true;

function recount() {
  // The count is the script's own text from now on; the markup's key would undo it.
  counter.removeAttribute("data-i18n");
  counter.textContent = loading
    ? translate("notice.loading")
    : translate("hotwords.count", { count: hotwordLines(area.value).length });
}

// Whether the user has typed before the stored list arrived: what they typed survives the read.
let typed = false;
area.addEventListener("input", () => {
  typed = true;
  loading = false;
  recount();
});

startSettingsDialog({
  label: LABEL,
  readUrl: routes.hotwords(),
  readFailedKey: "hotwords.readFailed",
  saveUrl: routes.hotwords(),
  // The save replaces every stored hot word.
  saveNeedsRead: true,
  reading(on) {
    loading = on && !typed;
    recount();
  },
  fill(answer) {
    loading = false;
    area.value = typed ? hotwordsWithTyped(answer, area.value) : hotwordsText(answer);
    recount();
  },
  collect() {
    return { body: { hotwords: hotwordLines(area.value) } };
  },
  saved(body) {
    showSuccess(translate("hotwords.saved", { count: body.hotwords.length }));
    setTimeout(() => closeWindow(LABEL).catch(() => {}), CLOSE_DELAY_MS);
  },
  afterLanguage() {
    recount();
  },
});
