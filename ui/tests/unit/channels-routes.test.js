import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { nativeChannels } from "../support/native-channels.js";
import { nativeRoutes, routeFor } from "../support/native-routes.js";

globalThis.__KESTAN_PORT__ = 8123;
const { channels } = await import("../../src/shared/channels.js");
const { encodePieces, routes } = await import("../../src/shared/routes.js");

describe("bridge channels", () => {
  test("the pages name exactly the channels of the shell's table, each once", () => {
    const names = Object.values(channels);
    assert.equal(new Set(names).size, names.length, "a channel named twice");
    assert.deepEqual([...names].sort(), [...nativeChannels()].sort());
  });
});

// Every request the pages send: [method, address in routes.js, its arguments]. The calls that
// name an address directly are also read from the source below; these rows add the ones that
// go through a variable (the settings dialogs' readUrl/saveUrl, the templates list, the AI
// action, an audio element's source).
const PAGE_CALLS = [
  ["GET", "status"],
  ["GET", "updateMeta"],
  ["GET", "config"],
  ["POST", "config"],
  ["GET", "hotwords"],
  ["POST", "hotwords"],
  ["GET", "volumeData"],
  ["POST", "previewRangeSegments"],
  ["POST", "analyticsTrack"],
  ["POST", "feedbackSubmit"],
  ["GET", "analysisTemplates"],
  ["PUT", "analysisTemplates"],
  ["GET", "sessions"],
  ["POST", "sessions"],
  ["GET", "session", 7],
  ["PATCH", "session", 7],
  ["DELETE", "session", 7],
  ["GET", "sessionTranscription", 7],
  ["GET", "sessionWaveform", 7],
  ["POST", "sessionAi", 7, "run"],
  ["POST", "sessionAi", 7, "transcribe"],
  ["POST", "sessionAi", 7, "analyze"],
  ["POST", "sessionAi", 7, "identify-self"],
  ["POST", "sessionTemplatesAdd", 7],
  ["POST", "sessionTemplateSync", 7, "stpl_0/#?"],
  ["DELETE", "sessionTemplate", 7, "stpl_0/#?"],
  ["GET", "media", ["Sessions", "会 #1.m4a"]],
];
// A path, not an address: media() is that path on the API's address.
const NOT_CALLED = new Set(["mediaPath"]);

// (method, address) of each direct call in the pages' source: apiClient.post(routes.x(…)…, and
// apiFetch(routes.x(…)) with the method of its options, GET without one.
function directCalls() {
  const src = fileURLToPath(new URL("../../src/", import.meta.url));
  const files = readdirSync(src, { recursive: true }).filter((f) => f.endsWith(".js"));
  return files.flatMap((file) => {
    const code = readFileSync(path.join(src, file), "utf8");
    const client = [...code.matchAll(/\.(get|post|put|patch|delete)\(\s*routes\.(\w+)\(/g)].map((m) => [
      m[1].toUpperCase(),
      m[2],
    ]);
    const fetches = [
      ...code.matchAll(/\bapiFetch\(\s*routes\.(\w+)\([^)]*\)(?:\s*,\s*\{[^}]*?\bmethod:\s*"(\w+)")?/g),
    ].map((m) => [m[2] ?? "GET", m[1]]);
    return [...client, ...fetches].map(([method, name]) => ({ file, method, name }));
  });
}

describe("API routes", () => {
  test("every request of the pages reaches a route of the API's table that takes its method", () => {
    const table = nativeRoutes();
    for (const [method, name, ...args] of PAGE_CALLS) {
      const url = new URL(routes[name](...args));
      const route = routeFor(table, url.pathname);
      assert.ok(route, `${method} ${url.pathname} (routes.${name}) has no route in route_table()`);
      assert.ok(
        route.methods.includes(method),
        `${method} ${url.pathname} (routes.${name}) reaches ${route.pattern}, which takes ${route.methods.join(",")}`,
      );
    }
  });

  test("the list of requests covers every address of routes.js and every direct call", () => {
    const listed = new Set(PAGE_CALLS.map(([method, name]) => `${method} ${name}`));
    const named = new Set(PAGE_CALLS.map(([, name]) => name));
    for (const name of Object.keys(routes)) {
      if (!NOT_CALLED.has(name)) assert.ok(named.has(name), `routes.${name} has no row in PAGE_CALLS`);
    }
    const calls = directCalls();
    assert.ok(calls.length >= 15, `direct calls read: ${calls.length}`);
    for (const { file, method, name } of calls) {
      assert.ok(listed.has(`${method} ${name}`), `${file} sends ${method} routes.${name}(), which PAGE_CALLS lacks`);
    }
  });

  const base = "http://127.0.0.1:8123";
  const cases = [
    [routes.status(), "/api/status"],
    [routes.sessions(), "/api/sessions"],
    [routes.session(7), "/api/sessions/7"],
    [routes.session("a/b c"), "/api/sessions/a%2Fb%20c"],
    [routes.sessionTranscription(7), "/api/sessions/7/transcription"],
    [routes.sessionWaveform("7"), "/api/sessions/7/waveform"],
    [routes.sessionAi(7, "identify-self"), "/api/sessions/7/ai/identify-self"],
    [routes.sessionTemplatesAdd(7), "/api/sessions/7/analysis-templates/add"],
    [routes.sessionTemplate(7, "stpl_0/#?"), "/api/sessions/7/analysis-templates/stpl_0%2F%23%3F"],
    [routes.sessionTemplateSync(7, "k 1"), "/api/sessions/7/analysis-templates/k%201/sync"],
    [routes.media(["Sessions", "会 #1.m4a"]), "/media/Sessions/%E4%BC%9A%20%231.m4a"],
  ];
  test("every value in a path is encoded once, on the API's own address", () => {
    for (const [url, path] of cases) assert.equal(url, base + path);
  });

  test("path pieces keep their separators apart", () => {
    assert.equal(encodePieces(["a/b", "c"]), "a%2Fb/c");
    assert.equal(routes.mediaPath(["x.wav"]), "/media/x.wav");
  });
});
