// A page's elements by their id in the markup, looked up once at start and handed to the code
// that owns them. A missing one is a fault of the markup and fails at start, not on first use,
// unless it is optional (a shared frame over pages that do not all have it).
export function elementsById(ids, { optional = [], root = globalThis.document } = {}) {
  const found = {};
  for (const id of ids) {
    const element = root.getElementById(id);
    if (!element && !optional.includes(id)) throw new Error(`the page has no element #${id}`);
    found[id] = element;
  }
  return Object.freeze(found);
}

// Writes that leave an element alone when it already shows what is asked: the session detail
// is drawn again at every re-read of a running job, and an unchanged answer changes nothing.
export function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

// A boolean property such as disabled or hidden.
export function setFlag(element, name, on) {
  if (element && element[name] !== on) element[name] = on;
}

export function setAttr(element, name, value) {
  if (element && element.getAttribute(name) !== value) element.setAttribute(name, value);
}
