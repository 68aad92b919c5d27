// The sign-in service's project address and public client key, fixed when the pages are built
// (KESTAN_SIGN_IN_URL, KESTAN_SIGN_IN_KEY). Without a key sign-in is not configured.
/* global __KESTAN_SIGN_IN_URL__, __KESTAN_SIGN_IN_KEY__ */
export const SIGN_IN_URL = typeof __KESTAN_SIGN_IN_URL__ === "string" ? __KESTAN_SIGN_IN_URL__.replace(/\/+$/, "") : "";
export const SIGN_IN_KEY = typeof __KESTAN_SIGN_IN_KEY__ === "string" ? __KESTAN_SIGN_IN_KEY__ : "";

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

// Passwords and tokens travel only over https, or to this machine.
export function signInUrlUsable(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.username || parsed.password || parsed.search || parsed.hash) return false;
  return parsed.protocol === "https:" || (parsed.protocol === "http:" && LOOPBACK.has(parsed.hostname));
}

export function signInConfigured() {
  return SIGN_IN_KEY !== "" && signInUrlUsable(SIGN_IN_URL);
}
