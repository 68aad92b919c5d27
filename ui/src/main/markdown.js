// AI results are untrusted markup: rendered from markdown, then sanitized with a narrow
// configuration, then parsed into an inert template, so nothing of them runs or loads before
// (or after) it reaches the page. Links leave the program only through the shell.
import DOMPurify from "dompurify";
import { Marked } from "marked";

import { channels } from "../shared/channels.js";
import { ipc } from "../shared/native.js";

const renderer = new Marked({ gfm: true, breaks: true, async: false });

// No styles, forms or controls, frames, plugins or media; no SVG or MathML. Page classes, ids
// and data attributes stay out too, so a result can neither restyle the page, shadow one of
// its elements nor pose as one of its controls.
export const SANITIZER_CONFIG = Object.freeze({
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    "style",
    "link",
    "meta",
    "base",
    "template",
    "slot",
    "noscript",
    "form",
    "input",
    "button",
    "select",
    "option",
    "optgroup",
    "textarea",
    "datalist",
    "output",
    "fieldset",
    "legend",
    "label",
    "progress",
    "meter",
    "dialog",
    "iframe",
    "frame",
    "frameset",
    "object",
    "embed",
    "applet",
    "portal",
    "audio",
    "video",
    "source",
    "track",
    "picture",
    "svg",
    "math",
  ],
  FORBID_ATTR: [
    "style",
    "class",
    "id",
    "name",
    "target",
    "srcset",
    "sizes",
    "action",
    "formaction",
    "form",
    "autofocus",
    "tabindex",
    "ping",
    "background",
    "poster",
    "usemap",
    "contenteditable",
  ],
  ALLOW_DATA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
});

const DATA_IMAGE = /^data:image\/[a-z0-9.+-]+[;,]/i;

// Parsing alone makes the engine act on some markup even in an inert document (an image whose
// address does not resolve reports its error at once, a base element sets the address base),
// and the page's policy then logs a violation. Before anything parses the markup, handler
// attributes and the elements that act on the document are renamed; the sanitizer removes the
// renamed ones, and anything this misses, as always.
const TAG = /<[a-z][^<>]*>/gi;
const HANDLER = /([\s/"'])on([a-z]+\s*=)/gi;
const DOCUMENT_TAG = /<(\/?)(base|meta|link)(?=[\s/>])/gi;

export function defuseMarkup(html) {
  return html.replace(TAG, (tag) => tag.replace(HANDLER, "$1data-defused-on$2")).replace(DOCUMENT_TAG, "<$1defused-$2");
}

// Only absolute http and https addresses are links; everything else loses its href.
export function webLink(value) {
  try {
    const url = new URL(String(value ?? "").trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

function makePurifier() {
  if (typeof window === "undefined") return null;
  const purifier = DOMPurify(window);
  if (!purifier.isSupported) return null;
  purifier.addHook("uponSanitizeAttribute", (node, data) => {
    const name = data.attrName;
    if (name === "src" && !(node.nodeName === "IMG" && DATA_IMAGE.test(String(data.attrValue).trim())))
      data.keepAttr = false;
    if (name === "href") {
      const href = node.nodeName === "A" ? webLink(data.attrValue) : null;
      if (href === null) data.keepAttr = false;
      else data.attrValue = href;
    }
  });
  purifier.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "A" && node.hasAttribute("href")) node.setAttribute("rel", "noopener noreferrer");
  });
  return purifier;
}

const purifier = makePurifier();

export function sanitizedHtml(markdown) {
  if (purifier === null) return null;
  let html;
  try {
    html = renderer.parse(String(markdown ?? ""));
  } catch {
    return null;
  }
  return purifier.sanitize(defuseMarkup(html), SANITIZER_CONFIG);
}

// The rendered result as a fragment of an inert template. Without a working sanitizer the
// text is shown as it is.
export function markdownFragment(markdown, doc = document) {
  const template = doc.createElement("template");
  const html = sanitizedHtml(markdown);
  if (html === null) {
    template.content.append(doc.createTextNode(String(markdown ?? "")));
    return template.content;
  }
  template.innerHTML = html;
  // An image whose address was refused keeps only its description.
  for (const image of template.content.querySelectorAll("img:not([src])")) {
    image.replaceWith(doc.createTextNode(image.getAttribute("alt") ?? ""));
  }
  return template.content;
}

const plainCache = new Map();
const PLAIN_CACHE_LIMIT = 64;

// The rendered result's text, for search.
export function markdownPlainText(markdown) {
  const key = String(markdown ?? "");
  if (plainCache.has(key)) return plainCache.get(key);
  const text = markdownFragment(key).textContent ?? "";
  if (plainCache.size >= PLAIN_CACHE_LIMIT) plainCache.delete(plainCache.keys().next().value);
  plainCache.set(key, text);
  return text;
}

// A click inside rendered results never navigates the page; a web link opens outside.
export function interceptResultLink(event, root) {
  const link = event.target instanceof Element ? event.target.closest("a") : null;
  if (!link || !root.contains(link) || !link.closest(".markdown-body")) return false;
  event.preventDefault();
  const url = webLink(link.getAttribute("href"));
  if (url !== null && event.type === "click") ipc.invoke(channels.openUrl, { url }).catch(() => {});
  return true;
}
