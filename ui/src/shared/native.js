// The pages' ways to the native side: the local HTTP API (every request through apiFetch,
// which adds the per-run token) and the bridge command through ipc.
import { shellInvoke } from "./shell.js";
import { nextTask } from "./tasks.js";

function apiPort() {
  const port = Number(globalThis.__KESTAN_PORT__);
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : 8000;
}

export const apiBase = `http://127.0.0.1:${apiPort()}`;
const apiOrigin = new URL(apiBase).origin;

function apiToken() {
  const token = globalThis.__KESTAN_API_TOKEN__;
  return typeof token === "string" ? token : "";
}

function resolve(url) {
  return new URL(String(url), globalThis.location?.href ?? `${apiBase}/`);
}

// The one request function for the local API. The token goes only to the API's own origin,
// never to another server a page talks to.
export function apiFetch(url, init = {}) {
  const target = resolve(url);
  const headers = new Headers(init.headers ?? undefined);
  const token = apiToken();
  if (token && target.origin === apiOrigin) headers.set("X-Kestan-Token", token);
  return fetch(target.href, { ...init, headers });
}

// Audio elements cannot send headers: an API media address carries the token in its query.
export function mediaUrl(url) {
  const target = resolve(url);
  const token = apiToken();
  if (token && target.origin === apiOrigin) target.searchParams.set("token", token);
  return target.href;
}

// Above this length an answer is parsed in a task of its own: two long answers that arrive
// together (a session and its transcript) then never hold the page in one task.
const LONG_BODY = 1 << 20;

// Resolves in a task of its own, after what is queued.
function taskDone() {
  return new Promise((done) => nextTask(done));
}

async function readBody(response) {
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("application/json")) {
    const text = await response.text();
    if (text.length > LONG_BODY) await taskDone();
    return JSON.parse(text);
  }
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function failureMessage(response, data) {
  if (data !== null && typeof data === "object" && !Array.isArray(data)) {
    const detail = data.detail;
    if (typeof detail === "string" && detail) return detail;
    if (detail !== undefined && detail !== null && typeof detail !== "string") return JSON.stringify(detail);
  }
  if (response.statusText) return response.statusText;
  return `Request failed with status ${response.status}`;
}

function withParams(url, params) {
  if (params === null || typeof params !== "object") return url;
  const target = resolve(url);
  for (const [name, value] of Object.entries(params)) {
    if (value !== null && value !== undefined) target.searchParams.set(name, String(value));
  }
  return target.href;
}

async function request(method, url, body, options = {}) {
  const timeout = Number(options?.timeout) || 0;
  const controller = new AbortController();
  let timedOut = false;
  const timer =
    timeout > 0
      ? setTimeout(() => {
          timedOut = true;
          controller.abort();
        }, timeout)
      : null;
  try {
    const headers = { ...(options?.headers ?? {}) };
    const init = { method, headers, signal: controller.signal };
    if (body !== undefined && body !== null) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await apiFetch(withParams(url, options?.params), init);
    const data = await readBody(response);
    if (response.status < 200 || response.status > 299) {
      const error = new Error(failureMessage(response, data));
      error.response = { status: response.status, data };
      throw error;
    }
    return { data, status: response.status, headers: Object.fromEntries(response.headers.entries()) };
  } catch (error) {
    if (timedOut) throw new Error(`timeout of ${timeout}ms exceeded`);
    throw error;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

export const apiClient = {
  get: (url, options) => request("GET", url, undefined, options),
  delete: (url, options) => request("DELETE", url, undefined, options),
  post: (url, body, options) => request("POST", url, body, options),
  patch: (url, body, options) => request("PATCH", url, body, options),
};

// The bridge: channel and optional payload; a refusal rejects with the channel's plain text.
export const ipc = {
  invoke(channel, payload) {
    return shellInvoke("ipc_invoke", payload === undefined ? { channel } : { channel, payload });
  },
};

// The last dot and what follows it, unless that is empty or holds a slash or backslash.
export function extname(path) {
  const text = String(path ?? "");
  const dot = text.lastIndexOf(".");
  if (dot < 0 || dot === text.length - 1) return "";
  return /[/\\]/.test(text.slice(dot + 1)) ? "" : text.slice(dot);
}

// What a failure says: its message member, else the rejected text itself (bridge refusals
// are plain texts), else nothing.
export function failureText(error) {
  if (error !== null && typeof error === "object" && typeof error.message === "string" && error.message) {
    return error.message;
  }
  if (typeof error === "string") return error;
  return "";
}
