// What the shell gives a page, for the DOM-free modules under node: a local store and a
// fake shell object of the shell's shape.

export class MemoryStorage {
  constructor() {
    this.items = new Map();
    this.failing = false;
  }
  getItem(key) {
    if (this.failing) throw new Error("storage refused");
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    if (this.failing) throw new Error("storage refused");
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

// Records every invoke; answers per channel of ipc_invoke with a value, a rejection text or
// a promise that never settles.
export class FakeShell {
  constructor() {
    this.calls = [];
    this.answers = new Map();
    this.listeners = new Map();
  }
  answer(channel, value) {
    this.answers.set(channel, { value });
  }
  reject(channel, text) {
    this.answers.set(channel, { reject: text });
  }
  hang(channel) {
    this.answers.set(channel, { hang: true });
  }
  channelCalls(channel) {
    return this.calls.filter((c) => c.command === "ipc_invoke" && c.args.channel === channel).map((c) => c.args);
  }
  invoke(command, args) {
    this.calls.push({ command, args: structuredClone(args) });
    const plan = this.answers.get(args?.channel) ?? { value: { ok: true } };
    if (plan.hang) return new Promise(() => {});
    if ("reject" in plan) return Promise.reject(plan.reject);
    return Promise.resolve(structuredClone(plan.value));
  }
  listen(event, handler) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(handler);
    return Promise.resolve(() => this.listeners.get(event).delete(handler));
  }
  emit(event, payload) {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }
  version() {
    return Promise.resolve("1.1.4");
  }
}
