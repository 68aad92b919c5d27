// Which of the main page's elements each part owns (a few, such as the import button, are
// shared), by their id in the markup. The wiring looks them up once and hands each part its own.
import { elementsById } from "../shared/elements.js";

const OWNED = {
  frame: [
    "toast-container", "status-dot", "warning-banner", "warning-banner-msg", "live-level-value",
    "status-text", "warning-banner-close",
  ],
  strip: [
    "waveform-container", "waveform", "selection-box", "selection-handle-left",
    "selection-handle-right", "time-start-label", "time-end-label", "wave-pan-left",
    "wave-pan-right", "handle-time-left", "selection-preview-audio", "preview-selection-btn",
    "create-session-btn", "time-window-control", "time-window-select", "time-window-trigger",
    "time-window-menu", "prompt-modal", "session-name-input", "modal-cancel", "modal-confirm",
    "refresh-btn",
  ],
  sessions: [
    "session-details", "detail-title", "sessions", "session-list-search-input",
    "floating-session-menu", "session-list-panel", "session-list-resizer", "import-audio-btn",
    "floating-session-rename", "floating-session-delete",
  ],
  sessionActions: [
    "add-session-templates-list", "add-session-templates-add-only",
    "add-session-templates-run-now", "add-session-templates-modal", "add-session-templates-empty",
    "add-session-templates-cancel", "add-session-templates-new", "add-session-templates-manage",
    "rename-modal", "rename-session-input", "rename-modal-cancel", "rename-modal-confirm",
    "delete-modal", "delete-modal-cancel", "delete-modal-confirm",
  ],
  detail: [
    "session-ai-tab-strip", "session-ai-tab-panels-root", "session-ai-run-btn", "session-details",
    "session-empty-state", "ai-regen-modal", "export-session-audio-btn", "detail-title",
    "detail-time", "ai-regen-modal-msg", "floating-tab-menu", "tab-menu-copy", "tab-menu-regen",
    "tab-menu-sync-template", "tab-menu-remove-template", "tab-menu-identify-self",
    "tab-menu-run-all", "ai-regen-modal-confirm", "ai-regen-modal-cancel",
  ],
  player: [
    "session-fallback-audio", "ws-play-pause", "ws-time-current", "ws-time-total", "ws-waveform",
    "session-ai-tab-panels-root",
  ],
  search: ["session-details", "session-ai-tab-strip"],
  account: [
    "auth-info", "auth-error", "auth-panel-title", "auth-switch-link", "auth-submit-btn",
    "auth-toolbar-btn", "auth-panel-overlay", "auth-panel", "auth-email", "auth-user-menu",
    "auth-user-menu-email", "auth-password", "auth-forgot-link", "auth-signout-btn",
    "update-banner", "update-banner-msg", "update-banner-download", "update-banner-skip",
    "update-banner-later", "quit-confirm-modal", "quit-confirm-msg", "quit-confirm-cancel",
    "quit-confirm-ok", "import-audio-btn", "export-session-audio-btn",
  ],
};

export function mainElements(root = document) {
  return Object.fromEntries(Object.entries(OWNED).map(([part, ids]) => [part, elementsById(ids, { root })]));
}
