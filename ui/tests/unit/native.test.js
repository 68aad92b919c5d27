import assert from "node:assert/strict";
import http from "node:http";
import { after, describe, test } from "node:test";

import { FakeShell } from "../support/globals.js";

// A small API on a loopback port: each route answers as the table below says and every
// request is kept.
const requests = [];
const routes = {
  "/api/sessions/404": (res) => json(res, 404, { detail: "Session not found" }),
  "/api/empty-detail": (res) => json(res, 400, { detail: "" }, "Bad Request"),
  "/api/array-detail": (res) => json(res, 422, { detail: [{ loc: "name" }] }),
  "/api/text-error": (res) => text(res, 500, "boom", "Internal Server Error"),
  // Node always writes a reason phrase; this answer has none.
  "/api/no-reason": (res) => res.socket.end("HTTP/1.1 599 \r\ncontent-length: 0\r\nconnection: close\r\n\r\n"),
  "/api/json": (res) => json(res, 200, { a: 1 }),
  "/api/json-as-text": (res) => text(res, 200, '{"b":2}'),
  "/api/plain": (res) => text(res, 201, "hello"),
  "/api/echo": (res, req, body) =>
    json(res, 200, { method: req.method, url: req.url, body, type: req.headers["content-type"] ?? null }),
  "/api/hang": () => {},
};
function json(res, status, value, reason) {
  res.writeHead(status, reason, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}
function text(res, status, body, reason) {
  if (reason !== undefined) res.statusMessage = reason;
  res.writeHead(status, { "Content-Type": "text/plain" });
  res.end(body);
}
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => {
    body += c;
  });
  req.on("end", () => {
    requests.push({ method: req.method, url: req.url, headers: req.headers, body });
    const route = routes[new URL(req.url, "http://x").pathname];
    if (route) route(res, req, body);
    else {
      res.writeHead(404);
      res.end();
    }
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;
after(() => {
  server.closeAllConnections();
  server.close();
});

globalThis.__KESTAN_PORT__ = port;
globalThis.__KESTAN_API_TOKEN__ = "per-run-token";
const shell = new FakeShell();
globalThis.__KESTAN_SHELL__ = shell;
const { apiBase, apiClient, apiFetch, extname, ipc, mediaUrl } = await import("../../src/shared/native.js");

const lastRequest = () => requests.at(-1);

describe("apiBase", () => {
  test("is the loopback address on the injected port, without a trailing slash", () => {
    assert.equal(apiBase, `http://127.0.0.1:${port}`);
  });
});

describe("apiClient failures", () => {
  const cases = [
    [
      "the detail of the API's error body",
      "/api/sessions/404",
      "Session not found",
      404,
      { detail: "Session not found" },
    ],
    ["the status text when detail is empty", "/api/empty-detail", "Bad Request", 400, { detail: "" }],
    [
      "the JSON of a detail that is not a text",
      "/api/array-detail",
      '[{"loc":"name"}]',
      422,
      { detail: [{ loc: "name" }] },
    ],
    ["the status text for a text body", "/api/text-error", "Internal Server Error", 500, "boom"],
    ["the status number without a status text", "/api/no-reason", "Request failed with status 599", 599, ""],
  ];
  for (const [name, route, message, status, data] of cases) {
    test(`reject with ${name}`, async () => {
      await assert.rejects(apiClient.get(`${apiBase}${route}`), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.message, message);
        assert.deepEqual(error.response, { status, data });
        return true;
      });
    });
  }

  test("a closed port passes the network failure through unchanged", async () => {
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const dead = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    await assert.rejects(apiClient.get(`http://127.0.0.1:${dead}/api/status`, { timeout: 5000 }), (error) => {
      assert.equal(error.name, "TypeError");
      assert.equal(error.response, undefined);
      return true;
    });
  });

  test("a request without an answer fails with the timeout message once its time is up", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    let settled = false;
    const pending = apiClient.get(`${apiBase}/api/hang`, { timeout: 6000 });
    pending
      .catch(() => {})
      .finally(() => {
        settled = true;
      });
    while (!requests.some((r) => r.url === "/api/hang")) await new Promise((r) => setImmediate(r));
    t.mock.timers.tick(5999);
    await new Promise((r) => setImmediate(r));
    assert.equal(settled, false, "still waiting before 6000 ms");
    t.mock.timers.tick(1);
    await assert.rejects(pending, (error) => {
      assert.equal(error.message, "timeout of 6000ms exceeded");
      assert.equal(error.response, undefined);
      return true;
    });
  });
});

describe("apiClient answers", () => {
  test("JSON answers, JSON sent as text, and plain text", async () => {
    const a = await apiClient.get(`${apiBase}/api/json`);
    assert.deepEqual([a.data, a.status, a.headers["content-type"]], [{ a: 1 }, 200, "application/json"]);
    assert.deepEqual((await apiClient.get(`${apiBase}/api/json-as-text`)).data, { b: 2 });
    const plain = await apiClient.delete(`${apiBase}/api/plain`);
    assert.deepEqual([plain.data, plain.status], ["hello", 201]);
  });

  test("params skip null and undefined, send 0, and replace a parameter already there", async () => {
    const { data } = await apiClient.get(`${apiBase}/api/echo?b=old&keep=1`, {
      params: { a: null, b: "new value", c: 0, d: undefined, e: false },
    });
    assert.equal(data.url, "/api/echo?b=new+value&keep=1&c=0&e=false");
  });

  test("a body goes as JSON with its content type; a request without one sends neither", async () => {
    const posted = await apiClient.post(`${apiBase}/api/echo`, { name: "x", n: 1 }, { headers: { "X-Extra": "1" } });
    assert.deepEqual(posted.data, {
      method: "POST",
      url: "/api/echo",
      body: '{"name":"x","n":1}',
      type: "application/json",
    });
    assert.equal(lastRequest().headers["x-extra"], "1");
    const patched = await apiClient.patch(`${apiBase}/api/echo`);
    assert.deepEqual([patched.data.method, patched.data.body, patched.data.type], ["PATCH", "", null]);
  });

  test("every request to the API carries the token, and nothing else gets it", async () => {
    await apiClient.get(`${apiBase}/api/json`);
    assert.equal(lastRequest().headers["x-kestan-token"], "per-run-token");
    await apiFetch(`http://localhost:${port}/api/json`);
    assert.equal(lastRequest().headers["x-kestan-token"], undefined, "another origin gets no token");
  });

  test("media addresses of the API carry the token in the query, others do not", () => {
    assert.equal(mediaUrl(`${apiBase}/media/a%20b.m4a?x=1`), `${apiBase}/media/a%20b.m4a?x=1&token=per-run-token`);
    assert.equal(mediaUrl("https://example.invalid/a.m4a"), "https://example.invalid/a.m4a");
  });
});

describe("ipc", () => {
  test("sends the channel with its payload, or with no payload member at all", async () => {
    shell.answer("ui-prefs:get", { theme: "pink" });
    assert.deepEqual(await ipc.invoke("ui-prefs:get"), { theme: "pink" });
    await ipc.invoke("window:close", { label: "feedback" });
    const [first, second] = shell.calls.slice(-2);
    assert.deepEqual(first, { command: "ipc_invoke", args: { channel: "ui-prefs:get" } });
    assert.ok(!("payload" in first.args));
    assert.deepEqual(second.args, { channel: "window:close", payload: { label: "feedback" } });
  });

  test("a refusal reaches the caller as the channel's plain text", async () => {
    shell.reject("nope", "unsupported ipc channel: nope");
    await assert.rejects(ipc.invoke("nope"), (error) => error === "unsupported ipc channel: nope");
  });

  test("without the shell every call is refused with a text", async () => {
    const saved = globalThis.__KESTAN_SHELL__;
    delete globalThis.__KESTAN_SHELL__;
    try {
      await assert.rejects(ipc.invoke("ui-prefs:get"), (error) => typeof error === "string" && error.length > 0);
    } finally {
      globalThis.__KESTAN_SHELL__ = saved;
    }
  });
});

describe("extname", () => {
  const cases = [
    ["/a/b/session.m4a", ".m4a"],
    ["C:\\Users\\me\\take.two.wav", ".wav"],
    ["/data/v1.2/audio", ""],
    ["C:\\dir.v2\\file", ""],
    ["trailing.", ""],
    ["noext", ""],
    [".hidden", ".hidden"],
    ["", ""],
    [null, ""],
  ];
  for (const [path, want] of cases)
    test(`${JSON.stringify(path)} → ${JSON.stringify(want)}`, () => assert.equal(extname(path), want));
});
