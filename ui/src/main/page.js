// Toasts, the live status line, the warning banner, the full refresh and the foreground
// repaint.
import { channels } from "../shared/channels.js";
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { onLanguageChange, translate as t } from "../shared/i18n.js";
import {
  FULL_REFRESH_MS,
  STATUS_POLL_MS,
  STATUS_TIMEOUT_MS,
  NO_BANNER,
  badge,
  bannerShown,
  closeBanner,
  levelLineParts,
  pulseRing,
  stoppedByError,
  takeAnswer,
} from "./live-status-rules.js";

const TOAST_MS = 3000;
// The closing animation takes 0.25 s; a window that runs no animations (hidden, or motion
// reduced) still loses its toasts.
const TOAST_REMOVE_FALLBACK_MS = 1000;

// The states whose dot pulses.
const PULSING = new Set(["listening", "recording"]);

async function settle(load, failurePrefix) {
  try {
    await load();
  } catch (error) {
    console.error(failurePrefix, error);
  }
}

// Nobody sees a hidden page (minimised, or closed to the tray): its timers skip their turn, and
// it polls at once when it shows again (the foreground repaint refreshes the rest).
const whileShown = (run) => () => {
  if (!document.hidden) run();
};

// deps: elements, api, bridge, state, and what the frame asks of the session list and the strip:
// loadSessions, loadLevelHistory, repaintLevelStrip, sizeStripCanvas.
export function createPageFrame(deps) {
  const { elements, api, bridge, state, loadSessions, loadLevelHistory, repaintLevelStrip, sizeStripCanvas } = deps;
  const el = (id) => elements[id] ?? null;

  // Returns a function that takes the toast away before its time.
  function showToast(message, durationMs = TOAST_MS) {
    const container = el("toast-container");
    if (!container) return () => {};
    const toast = document.createElement("div");
    toast.className = "toast";
    toast.textContent = typeof message === "string" ? message : String(JSON.stringify(message) ?? "");
    container.append(toast);
    const duration = Number(durationMs);
    setTimeout(
      () => {
        toast.classList.add("toast-out");
        toast.addEventListener("animationend", () => toast.remove(), { once: true });
        setTimeout(() => toast.remove(), TOAST_REMOVE_FALLBACK_MS);
      },
      Number.isFinite(duration) && duration >= 0 ? duration : TOAST_MS,
    );
    return () => toast.remove();
  }

  // ---- live status ------------------------------------------------------------------------

  let statusInFlight = false;
  let bannerMemory = NO_BANNER;
  // The state shown in place of "recording" after an error stopped the recording, or null.
  let afterError = null;

  // The ring moves with the status answers (four a second) in the frame that draws them, instead
  // of in frames of its own: one repaint a poll while the dot pulses.
  let pulseSince = null;
  let ring = null;
  let ringShown = "";

  function drawRing() {
    const dot = el("status-dot");
    if (!dot) return;
    if (!ring) {
      ring = document.createElement("span");
      ring.className = "status-ring";
      dot.append(ring);
    }
    const { scale, opacity } =
      pulseSince === null ? { scale: 1, opacity: 0 } : pulseRing(performance.now() - pulseSince);
    const shown = `${scale.toFixed(2)} ${opacity.toFixed(3)}`;
    if (shown === ringShown) return;
    ringShown = shown;
    ring.style.transform = `scale(${scale.toFixed(2)})`;
    ring.style.opacity = opacity.toFixed(3);
  }

  // Every write below leaves the element alone when it already shows that: four polls a second
  // must not make the engine lay out and repaint a status line that has not changed.
  function setDot(extraClass) {
    const dot = el("status-dot");
    if (!dot) return;
    const name = extraClass ? `status-dot ${extraClass}` : "status-dot";
    if (dot.className !== name) {
      dot.className = name;
      // A new pulsing state starts its pulse afresh, as a new animation would.
      pulseSince = PULSING.has(extraClass) ? performance.now() : null;
    }
    drawRing();
  }

  // The status line starts with catalogue texts from the markup; once the poll writes it, a
  // language switch must not put the start texts back.
  function setText(id, text) {
    const element = el(id);
    if (!element) return;
    element.removeAttribute("data-i18n");
    if (element.textContent !== text) element.textContent = text;
  }

  function showBanner() {
    const banner = el("warning-banner");
    if (!banner) return;
    const key = bannerShown(bannerMemory);
    if (key) {
      setText("warning-banner-msg", t(key));
      banner.style.display = "flex";
    } else {
      banner.style.display = "none";
    }
  }

  function showLevelLine(status) {
    const element = el("live-level-value");
    if (!element) return;
    element.removeAttribute("data-i18n");
    const parts = levelLineParts(status, t);
    const shown = [...element.childNodes];
    const sameShape =
      shown.length === parts.length &&
      parts.every(
        ({ text, value }, i) => (shown[i].nodeType === 1) === value && (value || shown[i].textContent === text),
      );
    // Only the values move from one answer to the next: their own text is rewritten in place,
    // so the engine builds no new elements (and styles none) four times a second.
    if (sameShape) {
      parts.forEach(({ text }, i) => {
        if (shown[i].textContent !== text) shown[i].textContent = text;
      });
      return;
    }
    element.replaceChildren(
      ...parts.map(({ text, value }) => {
        if (!value) return text;
        const number = document.createElement("span");
        number.dir = "ltr";
        number.textContent = text;
        return number;
      }),
    );
  }

  // The last answer (or null after a failure), so a language switch can redraw it at once;
  // undefined until the first poll ends.
  let lastStatus;

  function drawStatus(status) {
    showLevelLine(status);
    showBanner();
    const { key, dotClass } = badge(status, afterError);
    setText("status-text", t(key));
    setDot(dotClass);
  }

  function applyStatus(status) {
    lastStatus = status;
    bannerMemory = takeAnswer(bannerMemory, status);
    afterError = stoppedByError(status, afterError);
    drawStatus(status);
  }

  function showDisconnected() {
    lastStatus = null;
    setText("status-text", t("status.disconnected"));
    setDot("");
    setText("live-level-value", t("toolbar.level"));
  }

  async function pollStatus() {
    if (statusInFlight) {
      drawRing();
      return;
    }
    statusInFlight = true;
    try {
      const { data } = await api.get(routes.status(), {
        headers: { "Cache-Control": "no-cache", Pragma: "no-cache" },
        timeout: STATUS_TIMEOUT_MS,
      });
      applyStatus(data);
    } catch {
      showDisconnected();
    } finally {
      statusInFlight = false;
    }
  }

  // ---- full refresh -----------------------------------------------------------------------

  let refreshRunning = false;
  let refreshPending = false;

  // Calls while one runs collapse into one more run after it.
  async function refreshAll() {
    if (refreshRunning) {
      refreshPending = true;
      return;
    }
    refreshRunning = true;
    try {
      await Promise.all([
        settle(loadLevelHistory, "Failed to fetch volume data:"),
        settle(loadSessions, "Failed to fetch sessions:"),
      ]);
    } finally {
      refreshRunning = false;
    }
    if (refreshPending) {
      refreshPending = false;
      await refreshAll();
    }
  }

  // ---- start-up pieces --------------------------------------------------------------------

  // The first poll now, then the two timers, which run for the life of the page.
  function startLiveStatus() {
    pollStatus();
    setInterval(whileShown(pollStatus), STATUS_POLL_MS);
    setInterval(whileShown(refreshAll), FULL_REFRESH_MS);
    document.addEventListener("visibilitychange", whileShown(pollStatus));
  }

  let repaintPending = false;

  function resizeStrip() {
    void document.body?.offsetHeight;
    sizeStripCanvas();
    repaintLevelStrip();
  }

  // A window coming back to the front repaints over two frames, then refreshes.
  function foregroundRepaint() {
    if (document.hidden || repaintPending) return;
    repaintPending = true;
    const container = document.querySelector(".container");
    container?.classList.add("app-foreground-repaint");
    requestAnimationFrame(() => {
      resizeStrip();
      requestAnimationFrame(() => {
        resizeStrip();
        container?.classList.remove("app-foreground-repaint");
        repaintPending = false;
        refreshAll();
      });
    });
  }

  function installForegroundRepaint() {
    window.addEventListener("focus", foregroundRepaint);
    window.addEventListener("pageshow", foregroundRepaint);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") foregroundRepaint();
    });
  }

  async function readVoiceProfileStatus() {
    try {
      state.voiceProfileStatus = await bridge.invoke(channels.voiceProfileGet);
    } catch (error) {
      state.voiceProfileStatus = null;
      showToast(t("voiceProfile.readStatusFailedPrefix") + failureText(error));
    }
  }

  // Wires the banner's close button (while the script body runs).
  el("warning-banner-close")?.addEventListener("click", () => {
    bannerMemory = closeBanner(bannerMemory);
    showBanner();
  });
  // Draws the last answer again without taking it in once more: an error it handed out is not
  // a new one.
  onLanguageChange(() => {
    if (lastStatus === null) showDisconnected();
    else if (lastStatus !== undefined) drawStatus(lastStatus);
  });

  return { showToast, refreshAll, startLiveStatus, installForegroundRepaint, readVoiceProfileStatus };
}
