// Sign-in and the account menu, usage events, the update offer, the quit confirmation and
// the native menu's actions.
export function requireSignedIn() { return false; }
export async function authHeaders(headers = {}) { return { ...headers }; }
export function currentUser() { return null; }
export function onUserChange(listener) { return () => {}; }
export function trackEvent(name, userId, sessionId, props) {}
export function dispatchNativeAction(action) {}
// Listeners for "native-menu-action" and "confirm-quit", the toolbar button and the menus.
export function installAccount() {}
export function startSignIn() {}
export function startUpdateCheck() {}
// Sets the update banner's texts again after a language switch.
export function relabelUpdateBanner() {}
