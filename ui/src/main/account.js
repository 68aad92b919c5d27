// Sign-in and the account menu, usage events and the update offer.
import { channels } from "../shared/channels.js";
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { onLanguageChange, translate as t } from "../shared/i18n.js";
import {
  avatarUrl,
  displayName,
  initialOf,
  resetPasswordUrl,
  signInErrorText,
  updateOffered,
  usageEvent,
  userKey,
} from "./account-rules.js";
import { signInConfigured } from "./sign-in-rules.js";
import * as signIn from "./sign-in-client.js";

export { durationBucket, latencyBucket } from "./account-rules.js";

const NO_CACHE = { "Cache-Control": "no-cache", Pragma: "no-cache" };

const eventRandom = {
  uuid: typeof globalThis.crypto?.randomUUID === "function" ? () => globalThis.crypto.randomUUID() : undefined,
  now: () => Date.now(),
  fraction: () => Math.random(),
};

function text(value) {
  return typeof value === "string" ? value.trim() : "";
}

// deps: elements, api, fetch (the API's own fetch), bridge, showToast.
export function createAccount(deps) {
  const { elements, api, fetch: apiFetch, bridge, showToast } = deps;
  const el = (id) => elements[id] ?? null;

  // ---- current user -------------------------------------------------------------------------

  let user = null;
  const userListeners = new Set();

  function currentUser() {
    return user;
  }

  // The listener hears the current user at once and again after every change.
  function onUserChange(listener) {
    userListeners.add(listener);
    try {
      listener(user);
    } catch (error) {
      console.error("user listener failed:", error);
    }
    return () => userListeners.delete(listener);
  }

  function setUser(next) {
    user = next ?? null;
    for (const listener of [...userListeners]) {
      try {
        listener(user);
      } catch (error) {
        console.error("user listener failed:", error);
      }
    }
  }

  // ---- access token -------------------------------------------------------------------------

  async function accessToken() {
    if (!signInConfigured()) return "";
    let session = null;
    try {
      session = await signIn.getSession();
    } catch {
      session = null;
    }
    if (!session && user) {
      try {
        session = await signIn.refreshSession();
      } catch {
        session = null;
      }
    }
    return typeof session?.access_token === "string" ? session.access_token : "";
  }

  async function authHeaders(headers = {}) {
    const token = await accessToken();
    return token ? { ...headers, Authorization: `Bearer ${token}` } : { ...headers };
  }

  // A build without sign-in has no way to log in: it says so instead of asking for it.
  function requireSignedIn() {
    if (user) return true;
    if (!signInConfigured()) {
      showToast(t("auth.signInNotConfiguredForAi"));
      return false;
    }
    openAuthPanel();
    showToast(t("auth.loginRequiredForAi"));
    return false;
  }

  // ---- usage events -------------------------------------------------------------------------

  // Fire and forget: the answer and every failure are ignored. `time` (ISO text) is optional.
  function trackEvent(name, userId, sessionId, props, time) {
    if (typeof name !== "string" || !name) return;
    let body;
    try {
      body = JSON.stringify(usageEvent({ name, userId, sessionId, props, time }, eventRandom));
    } catch {
      return;
    }
    apiFetch(routes.analyticsTrack(), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    }).catch(() => {});
  }

  // ---- toolbar button, user menu and sign-in panel --------------------------------------------

  const panel = { mode: "login", busy: false };

  function setLine(id, text) {
    const line = el(id);
    if (line) line.textContent = text;
  }

  function showError(text) {
    setLine("auth-info", "");
    setLine("auth-error", text);
  }

  function showInfo(text) {
    setLine("auth-error", "");
    setLine("auth-info", text);
  }

  function clearLines() {
    setLine("auth-error", "");
    setLine("auth-info", "");
  }

  function renderPanelTexts() {
    const signup = panel.mode === "signup";
    setLine("auth-panel-title", t(signup ? "auth.panelTitleSignup" : "auth.panelTitleLogin"));
    setLine("auth-switch-link", t(signup ? "auth.switchToLogin" : "auth.switchToSignup"));
    const submit = el("auth-submit-btn");
    if (submit) {
      submit.textContent = panel.busy ? t("auth.loading") : t(signup ? "auth.signup" : "auth.login");
      submit.disabled = panel.busy;
    }
  }

  function renderToolbarButton() {
    const button = el("auth-toolbar-btn");
    if (!button) return;
    button.replaceChildren();
    button.classList.toggle("auth-signed-in", Boolean(user));
    if (!user) {
      button.textContent = t("auth.login");
      return;
    }
    const name = displayName(user);
    const picture = avatarUrl(user);
    if (picture) {
      const image = document.createElement("img");
      image.className = "auth-user-avatar";
      image.alt = "";
      image.src = picture;
      button.append(image);
    } else {
      const badge = document.createElement("span");
      badge.className = "auth-user-initial";
      badge.textContent = initialOf(name);
      button.append(badge);
    }
    const label = document.createElement("span");
    label.className = "auth-user-name";
    label.textContent = name;
    button.append(label);
  }

  // The panel and the menu hang below the toolbar button, which banners above may push down.
  function placeBelowButton(element) {
    const button = el("auth-toolbar-btn");
    if (!element || !button || button.hidden) return;
    element.style.top = `${Math.round(button.getBoundingClientRect().bottom + 6)}px`;
  }

  function openAuthPanel() {
    if (!signInConfigured()) return;
    const overlay = el("auth-panel-overlay");
    if (!overlay) return;
    overlay.hidden = false;
    placeBelowButton(el("auth-panel"));
    clearLines();
    el("auth-email")?.focus();
  }

  function closeAuthPanel() {
    const overlay = el("auth-panel-overlay");
    if (overlay) overlay.hidden = true;
    clearLines();
  }

  function userMenuOpen() {
    const menu = el("auth-user-menu");
    return Boolean(menu && !menu.hidden);
  }

  function closeUserMenu() {
    const menu = el("auth-user-menu");
    if (menu) menu.hidden = true;
  }

  function toggleUserMenu() {
    const menu = el("auth-user-menu");
    if (!menu) return;
    if (!menu.hidden) {
      menu.hidden = true;
      return;
    }
    setLine("auth-user-menu-email", typeof user?.email === "string" ? user.email : "");
    menu.hidden = false;
    placeBelowButton(menu);
  }

  async function submitAuthPanel() {
    if (panel.busy) return;
    const email = String(el("auth-email")?.value ?? "").trim();
    const password = String(el("auth-password")?.value ?? "");
    if (!email || !password) {
      showError(t("auth.fillEmailPassword"));
      return;
    }
    panel.busy = true;
    setLine("auth-error", "");
    renderPanelTexts();
    try {
      if (panel.mode === "signup") {
        const answer = await signIn.signUp(email, password);
        if (answer.error) showError(signInErrorText(answer.error, t));
        else if (answer.user && !answer.session) showInfo(t("auth.signupSuccessCheckEmail"));
      } else {
        const answer = await signIn.signInWithPassword(email, password);
        if (answer.error) showError(signInErrorText(answer.error, t));
        else trackEvent("auth_login_succeeded", answer.user?.id, null, { method: "password" });
      }
    } catch (error) {
      showError(signInErrorText(failureText(error), t));
    } finally {
      panel.busy = false;
      renderPanelTexts();
    }
  }

  async function openPasswordReset() {
    const url = resetPasswordUrl(globalThis.__KESTAN_AI_SERVER_URL__, el("auth-email")?.value);
    try {
      await bridge.invoke(channels.openUrl, { url });
      showInfo(t("auth.passwordResetOpened"));
    } catch (error) {
      showError(failureText(error) || t("auth.openResetFailed"));
    }
  }

  function wireAuthControls() {
    el("auth-toolbar-btn")?.addEventListener("click", () => {
      if (user) toggleUserMenu();
      else openAuthPanel();
    });
    document.addEventListener("click", (event) => {
      if (!userMenuOpen()) return;
      const inside = (id) => el(id)?.contains(event.target);
      if (!inside("auth-user-menu") && !inside("auth-toolbar-btn")) closeUserMenu();
    });
    const overlay = el("auth-panel-overlay");
    overlay?.addEventListener("click", (event) => {
      if (event.target === overlay) closeAuthPanel();
    });
    el("auth-submit-btn")?.addEventListener("click", () => submitAuthPanel());
    el("auth-password")?.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !event.isComposing) {
        event.preventDefault();
        submitAuthPanel();
      }
    });
    el("auth-switch-link")?.addEventListener("click", () => {
      panel.mode = panel.mode === "signup" ? "login" : "signup";
      renderPanelTexts();
      clearLines();
    });
    el("auth-forgot-link")?.addEventListener("click", () => openPasswordReset());
    el("auth-signout-btn")?.addEventListener("click", () => {
      closeUserMenu();
      signIn.signOut().catch((error) => console.error("sign out failed:", error));
    });
  }

  let signInStarted = false;

  // stored: the page preferences read at start-up. A build without sign-in has no user, so an
  // e-mail left by one with sign-in is cleared (the feedback dialog would offer it).
  function startSignIn(stored = {}) {
    if (!signInConfigured()) {
      if (typeof stored?.userEmail === "string" && stored.userEmail !== "")
        bridge.invoke(channels.uiPrefsSet, { userEmail: "" }).catch(() => {});
      return;
    }
    if (signInStarted) return;
    signInStarted = true;
    const button = el("auth-toolbar-btn");
    if (button) button.hidden = false;
    renderPanelTexts();
    const stopRelabel = onLanguageChange(() => {
      renderPanelTexts();
      renderToolbarButton();
    });
    window.addEventListener("pagehide", () => stopRelabel(), { once: true });

    let lastKey;
    onUserChange((next) => {
      const key = userKey(next);
      renderToolbarButton();
      closeAuthPanel();
      if (key !== lastKey) closeUserMenu();
      lastKey = key;
    });
    onUserChange((next) => {
      const userEmail = typeof next?.email === "string" ? next.email : "";
      bridge.invoke(channels.uiPrefsSet, { userEmail }).catch(() => {});
    });

    wireAuthControls();
    setUser(signIn.storedSession()?.user ?? null);
    signIn
      .onSessionChange((session) => setUser(session?.user ?? null))
      .catch((error) => {
        console.error("sign-in client failed to start:", error);
      });
  }

  // ---- update offer ---------------------------------------------------------------------------

  const update = { latest: "", url: "", remindLater: false, shown: false };

  function updateBanner() {
    return el("update-banner");
  }

  function hideUpdateBanner() {
    update.shown = false;
    const banner = updateBanner();
    if (banner) banner.style.display = "none";
  }

  function relabelUpdateBanner() {
    if (!update.shown) return;
    setLine("update-banner-msg", t("update.bannerMessage", { version: update.latest }));
    setLine("update-banner-download", t("update.download"));
    setLine("update-banner-skip", t("update.skipThisVersion"));
    setLine("update-banner-later", t("update.remindLater"));
  }

  // storedPrefs: the page's one read of the preferences (a promise).
  async function startUpdateCheck(storedPrefs) {
    try {
      const prefs = await storedPrefs;
      const skip =
        prefs !== null && typeof prefs === "object" && typeof prefs.skipVersion === "string"
          ? prefs.skipVersion
          : undefined;
      const options = () => ({ params: { _: Date.now() }, headers: { ...NO_CACHE } });
      const [status, meta] = await Promise.all([
        // The status address is the poll's own, whose preflight the engine keeps.
        api.get(routes.status(), { headers: { ...NO_CACHE } }),
        api.get(routes.updateMeta(), options()),
      ]);
      const current = text(status.data?.build_version);
      const latest = text(meta.data?.latest_version);
      const url = text(meta.data?.download_url);
      if (!updateOffered({ current, latest, skipVersion: skip }) || !url) {
        hideUpdateBanner();
        return;
      }
      update.latest = latest;
      update.url = url;
      if (update.remindLater) return;
      update.shown = true;
      relabelUpdateBanner();
      const banner = updateBanner();
      if (banner) banner.style.display = "flex";
    } catch {
      hideUpdateBanner();
    }
  }

  function wireUpdateBanner() {
    el("update-banner-download")?.addEventListener("click", () => {
      bridge.invoke(channels.openUrl, { url: update.url }).catch(() => showToast(t("update.openDownloadFailed")));
    });
    el("update-banner-skip")?.addEventListener("click", () => {
      bridge.invoke(channels.uiPrefsSet, { skipVersion: update.latest }).catch(() => {});
      hideUpdateBanner();
    });
    el("update-banner-later")?.addEventListener("click", () => {
      update.remindLater = true;
      hideUpdateBanner();
    });
  }

  // The update banner's buttons.
  wireUpdateBanner();

  return { currentUser, authHeaders, requireSignedIn, trackEvent, startSignIn, relabelUpdateBanner, startUpdateCheck };
}
