// The feedback dialog: the user's text with technical context and a summary of the pages'
// recent errors, sent through the local relay; and the export of the client error log.
import { elementsById } from "../shared/elements.js";
import { checkFeedbackText, feedbackBody, refusalLogText, refusalText } from "../dialogs/feedback-rules.js";
import {
  LAST_EXPORT_STORAGE_KEY,
  appendClientError,
  exportClientErrorLog,
  getClientErrorSummary,
  installClientErrorCapture,
} from "../shared/client-error-log.js";
import { channels } from "../shared/channels.js";
import { apiFetch, failureText, ipc } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { initI18n, translate } from "../shared/i18n.js";
import { followThemeAndLanguage } from "../shared/page-start.js";
import { signInConfigured } from "../main/sign-in-rules.js";
import { storageGet } from "../shared/storage.js";
import { isolatedPath } from "../shared/stored-text-rules.js";
import { applyThemeAttribute } from "../shared/theme.js";

// The page's elements, looked up once.
const els = elementsById(["err", "btn-submit", "feedback-body", "feedback-email", "btn-export-log", "btn-cancel"]);
const el = (id) => els[id] ?? null;

const SOURCE = "feedback-dialog";
const WINDOW_LABEL = "feedback";

function ignore() {}

function showMessage(text) {
  el("err").textContent = text;
}

function closeWindow() {
  return ipc.invoke(channels.windowClose, { label: WINDOW_LABEL });
}

function record(prefix, error) {
  appendClientError({
    source: SOURCE,
    message: prefix + (failureText(error) || "unknown"),
    stack: typeof error?.stack === "string" ? error.stack : "",
  });
}

// Loaded only when a submission needs it; without it the version is an empty text.
async function appVersion() {
  try {
    const { getVersion } = await import("../shared/app.js");
    const version = await getVersion();
    return typeof version === "string" ? version : "";
  } catch {
    return "";
  }
}

async function submit() {
  const submitButton = el("btn-submit");
  if (submitButton.disabled) return;
  const checked = checkFeedbackText(el("feedback-body").value);
  if (checked.error) {
    showMessage(translate(checked.error, checked.params));
    return;
  }
  showMessage("");
  submitButton.disabled = true;
  const nav = globalThis.navigator;
  const body = feedbackBody({
    body: checked.body,
    email: el("feedback-email").value,
    version: await appVersion(),
    userAgent: nav?.userAgent,
    platform: nav?.platform,
    locale: nav?.language,
    nowMs: Date.now(),
    fraction: Math.random(),
    summary: getClientErrorSummary(),
    logRef: storageGet(LAST_EXPORT_STORAGE_KEY),
  });
  let response;
  try {
    response = await apiFetch(routes.feedbackSubmit(), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (error) {
    // The technical reason goes to the log; the person reads a sentence of the catalogue.
    record("feedback submit failed: ", error);
    showMessage(translate("feedback.networkFailed"));
    submitButton.disabled = false;
    return;
  }
  if (response.ok) {
    // Sent: the button stays off so the same feedback cannot go twice.
    closeWindow().catch((error) => showMessage(failureText(error)));
    return;
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    // an answer whose body breaks off counts as empty
  }
  appendClientError({ source: SOURCE, message: `feedback submit failed: ${refusalLogText(response.status, text)}` });
  showMessage(refusalText(response.status, translate));
  submitButton.disabled = false;
}

async function exportLog() {
  try {
    const path = await exportClientErrorLog();
    if (path) showMessage(translate("feedback.exportLogSuccessPrefix") + isolatedPath(path));
  } catch (error) {
    record("export client log failed: ", error);
    showMessage(failureText(error) || translate("feedback.networkFailed"));
  }
}

function start() {
  initI18n();
  document.addEventListener("contextmenu", (event) => event.preventDefault());
  installClientErrorCapture(SOURCE);
  // One read gives the theme and the signed-in user's address; a field the user has already
  // typed into is left alone.
  ipc
    .invoke(channels.uiPrefsGet)
    .then((prefs) => {
      if (prefs === null || typeof prefs !== "object") return;
      if (typeof prefs.theme === "string" && prefs.theme && prefs.theme !== "blue") applyThemeAttribute(prefs.theme);
      const email = el("feedback-email");
      // Only a build with sign-in has a signed-in user's address to offer.
      const stored = signInConfigured() && typeof prefs.userEmail === "string" ? prefs.userEmail : "";
      if (stored !== "" && email.value === "") email.value = stored;
    })
    .catch(ignore);
  followThemeAndLanguage();
  el("btn-submit").addEventListener("click", submit);
  el("btn-export-log").addEventListener("click", exportLog);
  el("btn-cancel").addEventListener("click", () => {
    closeWindow().catch((error) => showMessage(failureText(error)));
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeWindow().catch(ignore);
  });
  el("feedback-body").focus();
}

start();
