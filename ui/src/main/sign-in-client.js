// The page's adapter over the sign-in service's auth client: the six operations the page uses,
// each answering plain values. The library is loaded on first use, so a build without sign-in
// never loads it.
import { SIGN_IN_KEY, SIGN_IN_URL } from "./sign-in-rules.js";

// The client keeps its session in local storage under this key (and "-code-verifier" beside it).
export const SESSION_STORAGE_KEY = "kestan.auth.session";

// Local storage, guarded: a refused store behaves as an empty one.
const guardedStorage = {
  getItem(key) {
    try {
      return globalThis.localStorage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  setItem(key, value) {
    try {
      globalThis.localStorage?.setItem(key, value);
    } catch {
      // not kept: the user signs in again next time
    }
  },
  removeItem(key) {
    try {
      globalThis.localStorage?.removeItem(key);
    } catch {
      // nothing to do
    }
  },
};

function message(error) {
  if (error && typeof error.message === "string") return error.message;
  return typeof error === "string" ? error : "";
}

let client = null;

async function auth() {
  if (!client) {
    client = import("@supabase/auth-js").then(
      ({ GoTrueClient }) =>
        new GoTrueClient({
          url: `${SIGN_IN_URL}/auth/v1`,
          headers: { apikey: SIGN_IN_KEY },
          storageKey: SESSION_STORAGE_KEY,
          storage: guardedStorage,
          flowType: "pkce",
          autoRefreshToken: true,
          persistSession: true,
          detectSessionInUrl: false,
        }),
    );
  }
  return client;
}

// The session as last stored, read without asking the service (it may have expired).
export function storedSession() {
  try {
    const session = JSON.parse(guardedStorage.getItem(SESSION_STORAGE_KEY) ?? "null");
    return session !== null && typeof session === "object" && typeof session.access_token === "string" ? session : null;
  } catch {
    return null;
  }
}

// The current session (the client renews one that has run out), or null.
export async function getSession() {
  const { data, error } = await (await auth()).getSession();
  if (error) throw error;
  return data?.session ?? null;
}

export async function refreshSession() {
  const { data, error } = await (await auth()).refreshSession();
  if (error) throw error;
  return data?.session ?? null;
}

// {user, session, error}: error is the service's message, "" on success.
async function credentials(operation, email, password) {
  try {
    const { data, error } = await (await auth())[operation]({ email, password });
    if (error) return { user: null, session: null, error: message(error) };
    return { user: data?.user ?? null, session: data?.session ?? null, error: "" };
  } catch (error) {
    return { user: null, session: null, error: message(error) };
  }
}

export function signInWithPassword(email, password) {
  return credentials("signInWithPassword", email, password);
}

export function signUp(email, password) {
  return credentials("signUp", email, password);
}

export async function signOut() {
  const { error } = await (await auth()).signOut();
  if (error) throw error;
}

// Calls back with the new session (or null) after every change; resolves with the function
// that ends the subscription.
export async function onSessionChange(callback) {
  const { data } = (await auth()).onAuthStateChange((event, session) => {
    if (event === "INITIAL_SESSION") return;
    callback(session ?? null);
  });
  return () => data.subscription.unsubscribe();
}
