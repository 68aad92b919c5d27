// The application version as the shell reports it.
import { shellVersion } from "./shell.js";

export function getVersion() {
  return shellVersion();
}
