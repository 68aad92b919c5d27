// Language runtime over the message tables: picks the page language, translates keys with
// their placeholders and relabels the markup.
import { messages } from "./messages.js";
import { storageGet, storageSet } from "./storage.js";

export const LANGUAGE_STORAGE_KEY = "kestan.language";

export const LANGUAGES = Object.freeze({
  "zh-CN": Object.freeze({ htmlLang: "zh-CN", dir: "ltr" }),
  en: Object.freeze({ htmlLang: "en", dir: "ltr" }),
  ar: Object.freeze({ htmlLang: "ar", dir: "rtl" }),
});

let current = "en";
const listeners = new Set();

// Only the three codes exactly: "zh", "zh-cn" and "en-US" are not codes.
export function isLanguageCode(code) {
  return typeof code === "string" && Object.hasOwn(LANGUAGES, code);
}

// A "zh" entry anywhere wins over an "ar" entry before it; anything else is English.
export function languageFromBrowser(languages, language) {
  const list = Array.isArray(languages) && languages.length > 0 ? languages : [language ?? ""];
  const lower = list.map((entry) => String(entry ?? "").toLowerCase());
  if (lower.some((entry) => entry.startsWith("zh"))) return "zh-CN";
  if (lower.some((entry) => entry.startsWith("ar"))) return "ar";
  return "en";
}

// The "language" preference read as the native side reads it (menus, dialog titles and the
// injected code come from there): trimmed, any case; "zh", "zh-cn" or "zh-…" is Chinese, "ar"
// or "ar-…" Arabic, any other text English. A value that is no text is none (null).
export function languageFromPreference(value) {
  if (typeof value !== "string") return null;
  const text = value.trim().toLowerCase();
  if (text === "zh" || text === "zh-cn" || text.startsWith("zh-")) return "zh-CN";
  if (text === "ar" || text.startsWith("ar-")) return "ar";
  return "en";
}

// The injected code, else the stored one, else the browser's languages.
export function chooseLanguage({ injected, stored, languages, language } = {}) {
  if (isLanguageCode(injected)) return injected;
  if (isLanguageCode(stored)) return stored;
  return languageFromBrowser(languages, language);
}

function applyDocumentLanguage() {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  const descriptor = LANGUAGES[current];
  root.setAttribute("lang", descriptor.htmlLang);
  root.setAttribute("dir", descriptor.dir);
}

export function initI18n() {
  const nav = globalThis.navigator;
  current = chooseLanguage({
    injected: globalThis.__KESTAN_LANGUAGE__,
    stored: storageGet(LANGUAGE_STORAGE_KEY),
    languages: nav?.languages,
    language: nav?.language,
  });
  storageSet(LANGUAGE_STORAGE_KEY, current);
  applyDocumentLanguage();
  applyTranslations();
  // The markup's own texts are Chinese: the page shows (themes.css) once it speaks the user's
  // language, so its first painted frame already does.
  globalThis.document?.documentElement?.setAttribute("data-i18n-ready", "");
}

// An invalid code means English; switching to the current code does nothing at all.
export function setLanguage(code) {
  const target = isLanguageCode(code) ? code : "en";
  if (target === current) return;
  current = target;
  storageSet(LANGUAGE_STORAGE_KEY, current);
  applyDocumentLanguage();
  applyTranslations();
  for (const listener of [...listeners]) {
    try {
      listener(target);
    } catch (error) {
      console.error("language listener failed:", error);
    }
  }
}

export function getLanguage() {
  return current;
}

export function onLanguageChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const PLACEHOLDER = /\{(\w+)\}/g;

// The text of the key in the current language, or the key itself when it names no text (a
// missing part or a group). No other language stands in.
export function translate(key, params) {
  const path = String(key);
  let node = messages[current];
  for (const part of path.split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) {
      node = undefined;
      break;
    }
    node = node[part];
  }
  const text = typeof node === "string" ? node : path;
  if (params === null || typeof params !== "object") return text;
  return text.replace(PLACEHOLDER, (whole, name) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
}

const TRANSLATED_ATTRIBUTES = [
  [
    "data-i18n",
    (element, text) => {
      element.textContent = text;
    },
  ],
  ["data-i18n-title", (element, text) => element.setAttribute("title", text)],
  ["data-i18n-placeholder", (element, text) => element.setAttribute("placeholder", text)],
  ["data-i18n-aria-label", (element, text) => element.setAttribute("aria-label", text)],
];

export function applyTranslations(root = globalThis.document) {
  if (!root || typeof root.querySelectorAll !== "function") return;
  for (const [attribute, apply] of TRANSLATED_ATTRIBUTES) {
    const elements = [...root.querySelectorAll(`[${attribute}]`)];
    if (typeof root.hasAttribute === "function" && root.hasAttribute(attribute)) elements.unshift(root);
    for (const element of elements) apply(element, translate(element.getAttribute(attribute)));
  }
}
