// The voice-profile dialog: the stored profile's state, enrollment, the recognition threshold
// and deletion, all through the bridge. One native call at a time (busy).
import { elementsById } from "../shared/elements.js";
import {
  enrollmentScript,
  failureWording,
  formatThreshold,
  pageThreshold,
  voiceProfileView,
} from "../dialogs/voice-profile-rules.js";
import { channels } from "../shared/channels.js";
import { failureText, ipc } from "../shared/native.js";
import { getLanguage, initI18n, translate } from "../shared/i18n.js";
import { applyStoredTheme, followThemeAndLanguage } from "../shared/page-start.js";
import { createThresholdSaver } from "../shared/threshold-saver-rules.js";

// The page's elements, looked up once.
const els = elementsById([
  "summary-title",
  "summary-subtitle",
  "btn-enroll",
  "btn-delete",
  "threshold-input",
  "threshold-value",
  "enroll-script",
  "toast",
  "enroll-status",
  "enroll-overlay",
  "enroll-confirm",
  "enroll-cancel",
  "btn-close",
]);
const el = (id) => els[id] ?? null;

const WINDOW_LABEL = "voice-profile";
const TOAST_MS = 2000;

const page = { status: null, busy: false, toastTimer: null };

function formatDate(date) {
  return date.toLocaleString(getLanguage());
}

// keepSlider: a change of busy alone leaves the slider where the user put it, so a pending
// save does not show the old value until its answer arrives.
function draw({ keepSlider = false } = {}) {
  const view = voiceProfileView(page.status, page.busy, { translate, formatDate, language: getLanguage() });
  el("summary-title").textContent = view.title;
  el("summary-subtitle").textContent = view.subtitle;
  const enroll = el("btn-enroll");
  enroll.textContent = view.enrollText;
  enroll.disabled = view.enrollDisabled;
  el("btn-delete").disabled = view.deleteDisabled;
  const slider = el("threshold-input");
  slider.disabled = view.sliderDisabled;
  if (!keepSlider) {
    slider.value = view.thresholdText;
    el("threshold-value").textContent = view.thresholdText;
  }
  el("enroll-script").textContent = view.script;
}

function setBusy(flag) {
  page.busy = flag;
  draw({ keepSlider: true });
}

function showStatus(status) {
  page.status = status;
  draw();
}

function showToast(text) {
  const toast = el("toast");
  toast.textContent = text;
  toast.classList.add("show");
  clearTimeout(page.toastTimer);
  page.toastTimer = setTimeout(() => toast.classList.remove("show"), TOAST_MS);
}

function reason(error) {
  const text = failureText(error);
  return text ? failureWording(text, translate) : translate("common.unknownError");
}

function setStatusLine(text) {
  el("enroll-status").textContent = text;
}

function overlayOpen() {
  return el("enroll-overlay").classList.contains("open");
}

function setOverlay(open) {
  el("enroll-overlay").classList.toggle("open", open);
}

function closeWindow() {
  ipc.invoke(channels.windowClose, { label: WINDOW_LABEL }).catch(() => {});
}

const saveThreshold = createThresholdSaver({
  isEnrolled: () => page.status?.enrolled === true,
  isBusy: () => page.busy,
  getInputValue: () => el("threshold-input").value,
  clampThreshold: pageThreshold,
  setBusy,
  invoke: (threshold) => ipc.invoke(channels.voiceProfileSetThreshold, { threshold }),
  render: showStatus,
  getState: () => page.status,
});

function onThresholdChange() {
  saveThreshold().then(
    (status) => {
      if (status !== null) showToast(translate("voiceProfile.updateThresholdSuccess"));
    },
    (error) => showToast(translate("voiceProfile.updateThresholdFailedPrefix") + reason(error)),
  );
}

function openEnrollment() {
  if (page.busy) return;
  setStatusLine(translate("voiceProfile.ready"));
  el("enroll-confirm").disabled = false;
  setOverlay(true);
}

function cancelEnrollment() {
  if (page.busy) return;
  setOverlay(false);
}

// The native side holds the call for the whole capture (about 12 s). A refusal keeps the
// overlay open with its text, ready for another attempt.
async function confirmEnrollment() {
  if (page.busy) return;
  const confirm = el("enroll-confirm");
  setBusy(true);
  confirm.disabled = true;
  setStatusLine(translate("voiceProfile.enrolling"));
  const script = enrollmentScript(page.status, getLanguage(), translate);
  try {
    const status = await ipc.invoke(channels.voiceProfileEnroll, { script_id: script.id });
    showStatus(status);
    setOverlay(false);
    showToast(translate(status?.enrolled === true ? "voiceProfile.enrollDone" : "voiceProfile.enrollUpdated"));
  } catch (error) {
    const text = reason(error);
    setStatusLine(text);
    showToast(translate("voiceProfile.enrollFailedPrefix") + text);
  } finally {
    setBusy(false);
    confirm.disabled = false;
  }
}

async function deleteProfile() {
  if (page.status?.enrolled !== true || page.busy) return;
  if (!window.confirm(translate("voiceProfile.deleteConfirm"))) return;
  setBusy(true);
  try {
    showStatus(await ipc.invoke(channels.voiceProfileDelete));
    showToast(translate("voiceProfile.deleteSuccess"));
  } catch (error) {
    showToast(translate("voiceProfile.deleteFailedPrefix") + reason(error));
  } finally {
    setBusy(false);
  }
}

function onKey(event) {
  if (event.key !== "Escape") return;
  if (overlayOpen() && !page.busy) setOverlay(false);
  else closeWindow();
}

function start() {
  initI18n();
  document.addEventListener("contextmenu", (event) => event.preventDefault());
  draw();
  setStatusLine(translate("voiceProfile.ready"));
  applyStoredTheme();
  followThemeAndLanguage({
    afterLanguage: () => {
      draw({ keepSlider: page.busy });
      if (!page.busy) setStatusLine(translate("voiceProfile.ready"));
    },
  });

  const slider = el("threshold-input");
  slider.addEventListener("input", () => {
    el("threshold-value").textContent = formatThreshold(slider.value);
  });
  slider.addEventListener("change", onThresholdChange);
  el("btn-enroll").addEventListener("click", openEnrollment);
  el("enroll-cancel").addEventListener("click", cancelEnrollment);
  el("enroll-confirm").addEventListener("click", confirmEnrollment);
  el("btn-delete").addEventListener("click", deleteProfile);
  el("btn-close").addEventListener("click", closeWindow);
  document.addEventListener("keydown", onKey);

  ipc.invoke(channels.voiceProfileGet).then(showStatus, (error) => {
    showStatus(null);
    showToast(translate("voiceProfile.readStatusFailedPrefix") + reason(error));
  });
}

start();
