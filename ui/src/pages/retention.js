// Retention: how many days recordings are kept before the cleanup takes them.
import { retentionFromConfig, retentionToSend } from "../dialogs/settings-rules.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

const input = document.getElementById("retention-days");

startSettingsDialog({
  label: "retention-settings",
  readPath: "/api/config",
  readFailedKey: "settings.readConfigFailed",
  savePath: "/api/config",
  fill(config) {
    input.value = String(retentionFromConfig(config));
  },
  collect() {
    const outcome = retentionToSend(input.value);
    if (!outcome.error) input.value = String(outcome.shown);
    return outcome;
  },
});
