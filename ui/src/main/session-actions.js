// Template attachment, rename, delete and export of a session.
export function installSessionActions() {}
export function openAttachModal() {}
