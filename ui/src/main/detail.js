// The session detail: opening and closing, the tab strip, AI results and actions, the
// analysis-template library.
export function installDetail() {}
export async function openSessionDetails(sessionId) {}
export function closeSessionDetails() {}
export async function loadTemplateLibrary() {}
