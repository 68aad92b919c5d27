// Silence-stop window: the minimum and maximum seconds of silence before a recording stops.
import { elementsById } from "../shared/elements.js";
import { routes } from "../shared/routes.js";
import { silenceFromConfig, silenceStoredDiffers, silenceToSend } from "../dialogs/settings-rules.js";
import { translate } from "../shared/i18n.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

// The page's elements, looked up once.
const els = elementsById(["silence-min", "silence-max"]);
const el = (id) => els[id] ?? null;

const minInput = el("silence-min");
const maxInput = el("silence-max");
// What the user typed at the last save, before the page's own swap.
let typed = null;

startSettingsDialog({
  label: "silence-settings",
  readUrl: routes.config(),
  readFailedKey: "settings.readConfigFailed",
  saveUrl: routes.config(),
  fill(config) {
    const { min, max } = silenceFromConfig(config);
    minInput.value = String(min);
    maxInput.value = String(max);
  },
  collect() {
    typed = { min: minInput.value, max: maxInput.value };
    const outcome = silenceToSend(minInput.value, maxInput.value);
    // A swapped pair is written back so the fields show what was sent.
    if (outcome.shown) {
      minInput.value = String(outcome.shown.min);
      maxInput.value = String(outcome.shown.max);
    }
    return outcome;
  },
  storedNotice(config) {
    const stored = silenceStoredDiffers(typed, config);
    return stored ? translate("notice.silenceStored", stored) : "";
  },
});
