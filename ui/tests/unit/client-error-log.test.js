import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { FakeShell, MemoryStorage } from "../support/globals.js";

const storage = new MemoryStorage();
const shell = new FakeShell();
globalThis.localStorage = storage;
globalThis.__KESTAN_SHELL__ = shell;
const log = await import("../../src/shared/client-error-log.js");
const { appendClientError, exportClientErrorLog, getClientErrorSummary, installClientErrorCapture, readRing } = log;

const RING = "kestan_client_error_log_v1";
const LAST_EXPORT = "kestan_client_error_log_last_export";

function seed(count) {
  const ring = Array.from({ length: count }, (_, i) => ({
    ts: `2026-01-01T00:00:${String(i).padStart(2, "0")}.000Z`,
    level: "error",
    source: "main-app",
    message: `m${i + 1}`,
    stack: "",
    meta: null,
  }));
  storage.setItem(RING, JSON.stringify(ring));
}

beforeEach(() => {
  storage.clear();
  storage.failing = false;
  shell.calls.length = 0;
  shell.answers.clear();
});

describe("appendClientError", () => {
  test("writes the six members in order, with the defaults, to the ring and the native log", (t) => {
    t.mock.timers.enable({ apis: ["Date"], now: Date.parse("2026-03-04T05:06:07.089Z") });
    appendClientError({ message: "boom" });
    appendClientError({
      source: "feedback-dialog",
      level: "warn",
      message: "x",
      stack: "at a\n  at b",
      meta: { lineno: 3 },
    });
    const ring = readRing();
    assert.deepEqual(Object.keys(ring[0]), ["ts", "level", "source", "message", "stack", "meta"]);
    assert.deepEqual(ring[0], {
      ts: "2026-03-04T05:06:07.089Z",
      level: "error",
      source: "ui",
      message: "boom",
      stack: "",
      meta: null,
    });
    assert.deepEqual(ring[1], {
      ts: "2026-03-04T05:06:07.089Z",
      level: "warn",
      source: "feedback-dialog",
      message: "x",
      stack: "at a at b",
      meta: { lineno: 3 },
    });
    assert.deepEqual(
      shell.channelCalls("client-logs:append").map((a) => a.payload),
      ring.map((e) => ({ entry: JSON.stringify(e) })),
    );
  });

  test("a message becomes one line, cut at 600 units with an ellipsis; a stack at 1200", () => {
    const cases = [
      ["  a\tb\r\n\n  c  ", "a b c"],
      ["x".repeat(600), "x".repeat(600)],
      ["x".repeat(700), `${"x".repeat(600)}…`],
      [`${"x".repeat(599)}😀tail`, `${"x".repeat(599)}…`],
      [{ toString: () => "object text" }, "object text"],
      [undefined, ""],
    ];
    for (const [message] of cases) appendClientError({ message, stack: "s ".repeat(700) });
    const ring = readRing();
    assert.deepEqual(
      ring.map((e) => e.message),
      cases.map(([, want]) => want),
    );
    assert.equal(ring[0].stack, `${"s ".repeat(600)}…`);
  });

  test("keeps the last 80 entries", () => {
    for (let i = 1; i <= 81; i += 1) appendClientError({ message: `m${i}` });
    const ring = readRing();
    assert.equal(ring.length, 80);
    assert.deepEqual([ring[0].message, ring[79].message], ["m2", "m81"]);
  });

  test("a broken ring, a refused store and a refusing bridge never reach the caller", async () => {
    storage.setItem(RING, "{not json");
    shell.reject("client-logs:append", "folder not writable");
    appendClientError({ message: "after a broken ring" });
    assert.deepEqual(
      readRing().map((e) => e.message),
      ["after a broken ring"],
    );
    storage.setItem(RING, JSON.stringify({ not: "an array" }));
    assert.deepEqual(readRing(), []);
    storage.failing = true;
    appendClientError({ message: "store refused" });
    const circular = {};
    circular.self = circular;
    appendClientError({ message: "circular meta", meta: circular });
    await new Promise((r) => setImmediate(r));
  });
});

describe("getClientErrorSummary", () => {
  test("is empty without entries", () => assert.equal(getClientErrorSummary(), ""));

  test("lists the newest 20 entries, newest first", () => {
    seed(25);
    const lines = getClientErrorSummary().split("\n");
    assert.equal(lines.length, 20);
    assert.equal(lines[0], "[2026-01-01T00:00:24.000Z] main-app: m25");
    assert.equal(lines[19], "[2026-01-01T00:00:05.000Z] main-app: m6");
  });

  test("when it must cut, keeps the newest lines and marks the dropped ones", () => {
    const ring = Array.from({ length: 20 }, (_, i) => ({
      ts: `t${i + 1}`,
      source: "main-app",
      message: `${i + 1}:${"y".repeat(200)}`,
    }));
    storage.setItem(RING, JSON.stringify(ring));
    const summary = getClientErrorSummary();
    assert.equal(summary.length, 1800 + 2);
    assert.ok(summary.startsWith(`[t20] main-app: 20:`), "the newest entry stays");
    assert.ok(summary.endsWith("\n…"));
    assert.ok(!summary.includes("[t1] "), "the oldest entry goes");
    assert.equal(getClientErrorSummary(30), `[t20] main-app: 20:${"y".repeat(11)}\n…`);
  });
});

describe("exportClientErrorLog", () => {
  test("prefers the native log and remembers where it went", async () => {
    shell.answer("client-logs:export-current", {
      ok: true,
      filePath: "/home/me/Downloads/errors.log",
      sourcePath: "/x",
    });
    assert.equal(await exportClientErrorLog(), "/home/me/Downloads/errors.log");
    assert.equal(storage.getItem(LAST_EXPORT), "/home/me/Downloads/errors.log");
    assert.deepEqual(shell.channelCalls("client-logs:export-current"), [
      { channel: "client-logs:export-current", payload: {} },
    ]);
    assert.deepEqual(shell.channelCalls("client-logs:save"), []);
  });

  test("without a native log it saves the local ring, one JSON line per entry", async (t) => {
    t.mock.timers.enable({ apis: ["Date"], now: 1767225600123 });
    shell.answer("client-logs:export-current", { ok: false, error: "暂无错误日志" });
    shell.answer("client-logs:save", { ok: true, filePath: "/tmp/saved.log" });
    storage.setItem(
      RING,
      JSON.stringify([
        { ts: "a", level: "error", source: "ui", message: "one" },
        { ts: "b", level: "error", source: "ui", message: "two", stack: "s", meta: { x: 1 } },
      ]),
    );
    assert.equal(await exportClientErrorLog(), "/tmp/saved.log");
    const [save] = shell.channelCalls("client-logs:save");
    assert.equal(save.payload.suggestedName, "kestan-client-errors-1767225600123.log");
    assert.equal(
      save.payload.content,
      [
        '{"ts":"a","level":"error","source":"ui","message":"one","stack":"","meta":null}',
        '{"ts":"b","level":"error","source":"ui","message":"two","stack":"s","meta":{"x":1}}',
      ].join("\n"),
    );
    assert.equal(storage.getItem(LAST_EXPORT), "/tmp/saved.log");
  });

  test("a refused native export also falls back; a cancelled save gives null", async () => {
    shell.reject("client-logs:export-current", "copy failed");
    shell.answer("client-logs:save", { ok: false, canceled: true });
    assert.equal(await exportClientErrorLog(), null);
    assert.equal(storage.getItem(LAST_EXPORT), null);
  });

  test("a failing save reaches the caller", async () => {
    shell.answer("client-logs:export-current", { ok: false, canceled: true });
    shell.reject("client-logs:save", "disk full");
    await assert.rejects(exportClientErrorLog(), (error) => error === "disk full");
  });
});

describe("console capture", () => {
  test("records the call before the console prints it, once however often installed", () => {
    const printed = [];
    const original = console.error;
    console.error = (...args) => printed.push(args);
    globalThis.addEventListener = () => {};
    try {
      installClientErrorCapture("main-app");
      installClientErrorCapture("other");
      const error = new Error("bad thing");
      console.error("loading failed:", error, { code: 7 });
      console.error();
      const circular = [];
      circular.push(circular);
      console.error("cannot write", circular);
      const ring = readRing();
      assert.deepEqual(
        ring.map((e) => [e.source, e.message]),
        [
          ["main-app", 'loading failed: | bad thing | {"code":7}'],
          ["main-app", "console.error"],
        ],
      );
      assert.equal(ring[0].stack, error.stack.replace(/\s+/g, " ").trim());
      assert.equal(printed.length, 3, "every call still prints");
      assert.equal(printed[0][1], error);
    } finally {
      console.error = original;
      delete globalThis.addEventListener;
    }
  });
});
