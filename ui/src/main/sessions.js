// The session list: loading with its fingerprint, the filter, rows and their menu, the
// width, import.
export function installSessionList() {}
// Applies the stored sessionListWidth preference (an answer of ui-prefs:get).
export function applySessionListWidth(prefs) {}
export async function loadSessions() {}
export function renderSessionList() {}
