// Retention: how many days recordings are kept before the cleanup takes them.
import { elementsById } from "../shared/elements.js";
import { routes } from "../shared/routes.js";
import { retentionFromConfig, retentionToSend, retentionUnreadable } from "../dialogs/settings-rules.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

// The page's elements, looked up once.
const els = elementsById(["retention-days", "retention-unread"]);
const el = (id) => els[id] ?? null;

const input = el("retention-days");
const unread = el("retention-unread");

startSettingsDialog({
  label: "retention-settings",
  readUrl: routes.config(),
  readFailedKey: "settings.readConfigFailed",
  saveUrl: routes.config(),
  fill(config) {
    input.value = String(retentionFromConfig(config));
    unread.hidden = !retentionUnreadable(config);
  },
  collect() {
    const outcome = retentionToSend(input.value);
    if (!outcome.error) input.value = String(outcome.shown);
    return outcome;
  },
});
