// Local storage of the pages' origin, shared by every window. A read that fails counts as
// absent and a write that fails is dropped: storage may be missing, full or refused.
export function storageGet(key) {
  try {
    const store = globalThis.localStorage;
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // not remembered, nothing else changes
  }
}
