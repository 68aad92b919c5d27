// Toasts, the live status line, the warning banner, the full refresh and the foreground
// repaint.
export function showToast(message, durationMs = 3000) {}
export async function refreshAll() {}
export async function pollStatus() {}
// Wires the banner's close button (while the script body runs).
export function installPageFrame() {}
// The timers, the foreground repaint and the voice-profile read, after the preferences.
export function startLiveStatus() {}
export function installForegroundRepaint() {}
export async function readVoiceProfileStatus() {}
