// Retention: how many days recordings are kept before the cleanup takes them.
import { routes } from "../shared/routes.js";
import { retentionFromConfig, retentionToSend } from "../dialogs/settings-rules.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

const input = document.getElementById("retention-days");

startSettingsDialog({
  label: "retention-settings",
  readUrl: routes.config(),
  readFailedKey: "settings.readConfigFailed",
  saveUrl: routes.config(),
  fill(config) {
    input.value = String(retentionFromConfig(config));
  },
  collect() {
    const outcome = retentionToSend(input.value);
    if (!outcome.error) input.value = String(outcome.shown);
    return outcome;
  },
});
