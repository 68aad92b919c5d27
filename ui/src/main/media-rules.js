// Where the local API serves a stored session file: the part after the data root folder
// "datas", each component encoded; a path outside it is looked up by its file name alone.
import { mediaUrl } from "../shared/native.js";
import { routes } from "../shared/routes.js";

function mediaPieces(storedPath) {
  const path = String(storedPath ?? "").replace(/\\/g, "/");
  const root = path.indexOf("/datas/");
  if (root < 0) return [path.split("/").pop()];
  let rest = path.slice(root + "/datas/".length);
  if (rest.startsWith("datas/")) rest = rest.slice("datas/".length);
  return rest.split("/");
}

export function mediaPath(storedPath) {
  return routes.mediaPath(mediaPieces(storedPath));
}

// The address the player loads: a fresh "t" so no cache answers, and the run's token.
export function playbackAddress(storedPath, nowMs = Date.now()) {
  return mediaUrl(`${routes.media(mediaPieces(storedPath))}?t=${nowMs}`);
}
