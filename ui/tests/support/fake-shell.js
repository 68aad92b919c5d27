// The in-page stand-in for the shell object: the same shape and the same habits as the
// shell's start-up script (arguments copied as JSON, refusals as plain texts, a handler's
// exception thrown on its own task, a channel the native table lacks refused as the bridge
// refuses it). window.__fakeShell lets a test steer it.
import { nativeChannels, unsupportedChannelPrefix } from "./native-channels.js";

function installFakeShell(plan) {
  const calls = [];
  const listeners = new Map();
  const answers = new Map(Object.entries(plan.answers ?? {}));
  const defaults = { "ui-prefs:get": { value: {} } };
  const control = {
    calls,
    answer(channel, value) {
      answers.set(channel, { value });
    },
    reject(channel, text) {
      answers.set(channel, { reject: text });
    },
    hang(channel) {
      answers.set(channel, { hang: true });
    },
    channelCalls(channel) {
      return calls.filter((c) => c.command === "ipc_invoke" && c.args.channel === channel).map((c) => c.args);
    },
    listening(event) {
      return listeners.get(event)?.size ?? 0;
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler({ event, payload });
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    },
  };
  const shell = Object.freeze({
    invoke(command, args) {
      let copy;
      try {
        copy = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      } catch (error) {
        return Promise.reject(`arguments are not JSON: ${error.message}`);
      }
      calls.push({ command: String(command), args: copy });
      if (command !== "ipc_invoke") return Promise.reject(`command ${command} not found`);
      if (!plan.channels.includes(copy.channel)) return Promise.reject(`${plan.unsupported}${copy.channel}`);
      const step = answers.get(copy.channel) ?? defaults[copy.channel] ?? { value: { ok: true } };
      if (step.hang) return new Promise(() => {});
      if ("reject" in step) return Promise.reject(step.reject);
      return Promise.resolve(JSON.parse(JSON.stringify(step.value ?? null)));
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== "function") return Promise.reject("listen needs a function");
      if (!listeners.has(name)) listeners.set(name, new Set());
      const wrapped = (e) => handler(e);
      listeners.get(name).add(wrapped);
      return Promise.resolve(() => listeners.get(name).delete(wrapped));
    },
    version() {
      return Promise.resolve("1.1.4");
    },
  });
  Object.defineProperty(window, "__KESTAN_SHELL__", { value: shell, enumerable: true });
  Object.defineProperty(window, "__fakeShell", { value: control });
}

// Sets up a page from the test's word in its address (?kestan-test=JSON), before any of the
// page's scripts: a fresh local store, the fake shell, then the start-up globals. The globals
// come as the very line the shell writes, a run of `window.NAME = JSON;` assignments, and are
// applied as written (the pages' policy allows no eval).
function setUpPage(native) {
  let setup = null;
  try {
    setup = JSON.parse(new URLSearchParams(location.search).get("kestan-test"));
  } catch {
    return;
  }
  if (!setup) return;
  localStorage.clear();
  for (const [key, value] of Object.entries(setup.storage ?? {})) localStorage.setItem(key, value);
  installFakeShell({ answers: setup.shell ?? {}, ...native });
  const assignment = /window\.(__KESTAN_\w+__) = ("(?:[^"\\]|\\.)*"|[^;]*);( |$)/gy;
  let consumed = 0;
  for (const m of setup.globals.matchAll(assignment)) {
    window[m[1]] = JSON.parse(m[2]);
    consumed = m.index + m[0].length;
  }
  if (consumed !== setup.globals.length) throw new Error(`start-up line not understood: ${setup.globals}`);
}

export function pageSetupScript() {
  const native = { channels: nativeChannels(), unsupported: unsupportedChannelPrefix() };
  return `${installFakeShell.toString()}\n(${setUpPage.toString()})(${JSON.stringify(native)});`;
}

// The start-up globals, written exactly as the shell writes them.
export function startupGlobalsScript({ port, token, aiServerUrl, language, pendingAction }) {
  let script = `window.__KESTAN_PORT__ = ${port};`;
  script += ` window.__KESTAN_API_TOKEN__ = ${JSON.stringify(token)};`;
  script += ` window.__KESTAN_AI_SERVER_URL__ = ${JSON.stringify(aiServerUrl)}; window.__KESTAN_LANGUAGE__ = "${language}";`;
  if (pendingAction !== undefined)
    script += ` window.__KESTAN_PENDING_NATIVE_MENU_ACTION__ = ${JSON.stringify(pendingAction)};`;
  return script;
}
