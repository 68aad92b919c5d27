// What the native side asks of the main window: the menu's actions (import audio, export the
// open session's audio, export the error log) and the question before quitting while busy.
import { appendClientError, exportClientErrorLog } from "../shared/client-error-log.js";
import { channels } from "../shared/channels.js";
import { failureText } from "../shared/native.js";
import { translate as t } from "../shared/i18n.js";
import { shellListen } from "../shared/shell.js";
import { isolatedPath } from "../shared/stored-text-rules.js";
import { quitMessage } from "./account-rules.js";

// deps: elements, bridge, showToast.
export function createMenuActions(deps) {
  const { elements, bridge, showToast } = deps;
  const el = (id) => elements[id] ?? null;

  // The menu does what the page's own button does, and only when that button could be clicked.
  function clickIfEnabled(id) {
    const button = el(id);
    if (!button || button.disabled) return false;
    button.click();
    return true;
  }

  async function exportErrorLog() {
    try {
      const path = await exportClientErrorLog();
      showToast(path ? t("feedback.exportLogSuccessPrefix") + isolatedPath(path) : t("common.operationFailed"));
    } catch (error) {
      const message = failureText(error);
      appendClientError({
        source: "native-menu",
        message: `export client log failed: ${message || "unknown"}`,
        stack: typeof error?.stack === "string" ? error.stack : "",
      });
      showToast(message || t("common.operationFailed"));
    }
  }

  function dispatchNativeAction(action) {
    switch (action) {
      case "import-audio":
        if (!clickIfEnabled("import-audio-btn")) showToast(t("common.operationFailed"));
        break;
      case "export-audio":
        if (!clickIfEnabled("export-session-audio-btn")) showToast(t("session.noExportableAudio"));
        break;
      case "export-error-log":
        exportErrorLog();
        break;
      default:
        break;
    }
  }

  // The action the shell left for a main window it opened to receive one: taken once.
  function takePendingNativeAction() {
    const pending = window.__KESTAN_PENDING_NATIVE_MENU_ACTION__;
    if (typeof pending !== "string" || !pending) return;
    try {
      if (!delete window.__KESTAN_PENDING_NATIVE_MENU_ACTION__)
        window.__KESTAN_PENDING_NATIVE_MENU_ACTION__ = undefined;
    } catch {
      try {
        window.__KESTAN_PENDING_NATIVE_MENU_ACTION__ = undefined;
      } catch {
        // a read-only global stays; it is taken only once anyway
      }
    }
    dispatchNativeAction(pending);
  }

  // ---- quit confirmation ----------------------------------------------------------------------

  function setQuitModal(shown) {
    const modal = el("quit-confirm-modal");
    if (modal) modal.style.display = shown ? "flex" : "none";
  }

  function confirmQuit(payload) {
    const line = el("quit-confirm-msg");
    if (line) line.textContent = quitMessage(payload, t);
    setQuitModal(true);
  }

  el("quit-confirm-cancel")?.addEventListener("click", () => setQuitModal(false));
  el("quit-confirm-ok")?.addEventListener("click", () => {
    setQuitModal(false);
    bridge.invoke(channels.appExit).catch(() => {});
  });
  shellListen("native-menu-action", (event) => {
    dispatchNativeAction(typeof event?.payload === "string" ? event.payload : "");
  }).catch(() => {});
  shellListen("confirm-quit", (event) => confirmQuit(event?.payload)).catch(() => {});

  return { takePendingNativeAction };
}
