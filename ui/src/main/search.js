// Searching the open session's content.
export function installSearch() {}
export function refreshSearch() {}
export function closeSearch() {}
