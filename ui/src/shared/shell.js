// The only way to the native shell: the object its start-up script installs. A page opened
// outside the shell (the development server in a plain browser) gets rejections, not errors.
const NO_SHELL = "the Kestan shell is not available";

function shell() {
  return globalThis.__KESTAN_SHELL__;
}

// Resolves with the command's JSON result; a refusal rejects with the shell's plain text.
export function shellInvoke(command, args) {
  const s = shell();
  if (!s || typeof s.invoke !== "function") return Promise.reject(NO_SHELL);
  return new Promise((resolve) => resolve(s.invoke(command, args)));
}

// Subscribes to a native event of any target; the handler gets {event, payload}. Resolves
// with the function that ends the subscription.
export function shellListen(event, handler) {
  const s = shell();
  if (!s || typeof s.listen !== "function") return Promise.reject(NO_SHELL);
  return new Promise((resolve) => resolve(s.listen(event, handler)));
}

export function shellVersion() {
  const s = shell();
  if (!s || typeof s.version !== "function") return Promise.reject(NO_SHELL);
  return new Promise((resolve) => resolve(s.version()));
}
