import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { nativeChannels } from "../support/native-channels.js";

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

describe("API routes", () => {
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
