// Where the local API serves a stored session file: the part after the data root folder
// "datas", each component encoded; a path outside it is looked up by its file name alone.
import { apiBase, mediaUrl } from "../shared/compat.js";

export function mediaPath(storedPath) {
  const path = String(storedPath ?? "").replace(/\\/g, "/");
  const root = path.indexOf("/datas/");
  if (root < 0) return `/media/${encodeURIComponent(path.split("/").pop())}`;
  let rest = path.slice(root + "/datas/".length);
  if (rest.startsWith("datas/")) rest = rest.slice("datas/".length);
  return `/media/${rest.split("/").map(encodeURIComponent).join("/")}`;
}

// The address the player loads: a fresh "t" so no cache answers, and the run's token.
export function playbackAddress(storedPath, nowMs = Date.now()) {
  return mediaUrl(`${apiBase}${mediaPath(storedPath)}?t=${nowMs}`);
}
