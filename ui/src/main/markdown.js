// AI results are untrusted markup: rendered from markdown, then sanitized with a narrow
// configuration, then parsed into an inert template, so nothing of them runs or loads before
// (or after) it reaches the page. Links leave the program only through the shell. A long
// result is rendered and sanitized in pieces of whole blocks, with the same rules.
import DOMPurify from "dompurify";
import { Marked } from "marked";

import { channels } from "../shared/channels.js";
import { ipc } from "../shared/native.js";
import { blockGroups, mayDefineLinks, openedByBlock, sourceChunks } from "./markdown-rules.js";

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

// Rendered markup, sanitized, as a fragment of an inert template.
function cleanFragment(html, doc) {
  const template = doc.createElement("template");
  template.innerHTML = purifier.sanitize(defuseMarkup(html), SANITIZER_CONFIG);
  // An image whose address was refused keeps only its description.
  for (const image of template.content.querySelectorAll("img:not([src])")) {
    image.replaceWith(doc.createTextNode(image.getAttribute("alt") ?? ""));
  }
  return template.content;
}

const plainCache = new Map();
const PLAIN_CACHE_LIMIT = 64;

function rememberPlainText(key, text) {
  if (plainCache.has(key)) return;
  if (plainCache.size >= PLAIN_CACHE_LIMIT) plainCache.delete(plainCache.keys().next().value);
  plainCache.set(key, text);
}

// A result rendered a piece at a time, so a long one shows its top at once and the rest in
// later tasks (sanitizing 200 kB takes WebKit most of a second). Its markdown is read a chunk
// at a time as the pieces are asked for (read whole, WebKit takes the square of its length);
// one that may define links, which serve the text before them too, is read whole first and cut
// into groups of blocks. A piece never ends inside raw HTML that the next one closes. next()
// gives the next piece as a fragment, or null after the last; text holds the text of the
// pieces given so far. Without a working sanitizer the text is one piece as it is.
export function markdownPieces(markdown, doc = document) {
  const source = String(markdown ?? "").replace(/\r\n?/g, "\n");
  let chunks = null;
  let groups = null;
  if (purifier !== null) {
    try {
      if (mayDefineLinks(source)) groups = blockGroups(renderer.lexer(source));
      else chunks = sourceChunks(source);
    } catch {
      groups = null;
    }
  }
  const plain = chunks === null && groups === null;
  const count = plain ? 1 : (chunks ?? groups).length;
  let next = 0;

  // The blocks of the next piece: a group, or chunks read on until no raw HTML is left open
  // (each chunk is read alone: the cuts are where every block ends).
  function nextBlocks() {
    if (groups !== null) return groups[next++];
    const blocks = [];
    let open = [];
    do {
      for (const block of renderer.lexer(chunks[next++])) {
        blocks.push(block);
        open = openedByBlock(block, open);
      }
    } while (open.length > 0 && next < chunks.length);
    return blocks;
  }

  const pieces = {
    text: "",
    get done() {
      return next >= count;
    },
    next() {
      if (pieces.done) return null;
      let fragment;
      if (plain) {
        next += 1;
        fragment = doc.createDocumentFragment();
        fragment.append(doc.createTextNode(source));
      } else {
        const from = next;
        let blocks = null;
        try {
          blocks = nextBlocks();
          fragment = cleanFragment(renderer.parser(blocks), doc);
        } catch {
          const raw = blocks
            ? blocks.map((block) => block.raw ?? "").join("")
            : (chunks ?? []).slice(from, next).join("");
          fragment = doc.createDocumentFragment();
          fragment.append(doc.createTextNode(raw));
        }
      }
      pieces.text += fragment.textContent ?? "";
      if (pieces.done) rememberPlainText(String(markdown ?? ""), pieces.text);
      return fragment;
    },
  };
  return pieces;
}

// The whole rendered result as one fragment, made of the same pieces.
export function markdownFragment(markdown, doc = document) {
  const whole = doc.createDocumentFragment();
  const pieces = markdownPieces(markdown, doc);
  for (let piece = pieces.next(); piece !== null; piece = pieces.next()) whole.append(piece);
  return whole;
}

// The rendered result's text, for search.
export function markdownPlainText(markdown) {
  const key = String(markdown ?? "");
  if (!plainCache.has(key)) markdownFragment(key);
  return plainCache.get(key) ?? "";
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
