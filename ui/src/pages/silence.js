// Silence-stop window: the minimum and maximum seconds of silence before a recording stops.
import { routes } from "../shared/routes.js";
import { silenceFromConfig, silenceToSend } from "../dialogs/settings-rules.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

const minInput = document.getElementById("silence-min");
const maxInput = document.getElementById("silence-max");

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
    const outcome = silenceToSend(minInput.value, maxInput.value);
    // A swapped pair is written back so the fields show what was sent.
    if (outcome.shown) {
      minInput.value = String(outcome.shown.min);
      maxInput.value = String(outcome.shown.max);
    }
    return outcome;
  },
});
