// Test page script: records the shell's events so a test can read them back, and leaves a
// trace of the exit and menu events in the preferences, where a test of the real program
// finds them.
const shell = window.__KESTAN_SHELL__;
const probe = { label: document.documentElement.dataset.label, events: [], ready: false };
window.__kestanTest = probe;

const kept = new Set(["confirm-quit", "native-menu-action"]);
const names = ["set-theme", "set-language", "confirm-quit", "native-menu-action"];

function record(name, event) {
  probe.events.push({ event: name, payload: event.payload });
  if (kept.has(name)) {
    shell.invoke("ui-prefs:set", { lastShellEvent: { event: name, payload: event.payload } }).catch(() => {});
  }
}

Promise.all(names.map((name) => shell.listen(name, (event) => record(name, event)))).then(() => {
  probe.ready = true;
  document.getElementById("shell-state").textContent = `shell ready on ${location.href}`;
});
