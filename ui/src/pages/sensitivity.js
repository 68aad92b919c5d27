// Detector sensitivity: the start ratios of the three profiles and the profile in use.
import { elementsById } from "../shared/elements.js";
import { routes } from "../shared/routes.js";
import { sensitivityFromConfig, sensitivityStoredDiffers, sensitivityToSend } from "../dialogs/settings-rules.js";
import { translate } from "../shared/i18n.js";
import { startSettingsDialog } from "../dialogs/settings-dialog.js";

// The page's elements, looked up once.
const els = elementsById(["thr-low", "thr-medium", "thr-high"]);
const el = (id) => els[id] ?? null;

const inputs = {
  low: el("thr-low"),
  medium: el("thr-medium"),
  high: el("thr-high"),
};
// What the user typed at the last save.
let typed = null;
const radios = () => [...document.querySelectorAll('input[type="radio"][name="sens"]')];

startSettingsDialog({
  label: "sensitivity-settings",
  readUrl: routes.config(),
  readFailedKey: "settings.readConfigFailed",
  saveUrl: routes.config(),
  fill(config) {
    const values = sensitivityFromConfig(config);
    for (const [name, input] of Object.entries(inputs)) input.value = String(values[name]);
    for (const radio of radios()) radio.checked = radio.value === values.profile;
  },
  collect() {
    const selected = radios().find((radio) => radio.checked)?.value;
    typed = { low: inputs.low.value, medium: inputs.medium.value, high: inputs.high.value };
    return sensitivityToSend(typed, selected);
  },
  storedNotice(config) {
    const stored = sensitivityStoredDiffers(typed, config);
    return stored ? translate("notice.sensitivityStored", stored) : "";
  },
});
