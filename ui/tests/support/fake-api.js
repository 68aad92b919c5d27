// A stand-in for the local HTTP API on a loopback port: the same host, origin and token
// checks, cross-origin answers and {"detail"} errors as the program's server. Every request
// is kept; a route can answer, wait, never answer or drop the connection.
import http from "node:http";

const ALLOW_METHODS = "GET,POST,PUT,PATCH,DELETE,OPTIONS";

function send(res, origin, status, body, headers = {}) {
  const raw = typeof body === "string" || Buffer.isBuffer(body);
  const text = body === undefined ? "" : raw ? body : JSON.stringify(body);
  const kind = Buffer.isBuffer(body)
    ? "application/octet-stream"
    : typeof body === "string"
      ? "text/plain; charset=utf-8"
      : "application/json";
  const type = body === undefined ? {} : { "Content-Type": kind };
  res.writeHead(status, { "Access-Control-Allow-Origin": origin, Vary: "Origin", ...type, ...headers });
  res.end(text);
}

export async function startFakeApi({ token }) {
  const requests = [];
  const routes = new Map();
  const sockets = new Set();
  const state = {
    status: { state: "listening", level: 0.01, noise_floor: 0.002, snr: 5, disk_low: false, error: null },
    config: { silence_stop_min_sec: 10, silence_stop_max_sec: 120, recording_retention_days: 15 },
    hotwords: [],
  };
  const api = { requests, state, token, allowedOrigin: "kestan://localhost", port: 0, base: "" };

  // A plan is a function (request, state) → {status, body, headers}, or such an object with
  // optional delayMs, until (a promise: the answer waits for it), hang or fail. Gives back the plan it replaced, for a test to restore.
  api.route = (method, path, plan) => {
    const replaced = routes.get(`${method} ${path}`);
    routes.set(`${method} ${path}`, plan);
    return replaced;
  };
  api.route("GET", "/api/status", () => ({ status: 200, body: state.status }));
  api.route("GET", "/api/config", () => ({ status: 200, body: state.config }));
  api.route("POST", "/api/config", (req) => {
    Object.assign(state.config, JSON.parse(req.body || "{}"));
    return { status: 200, body: state.config };
  });
  api.route("GET", "/api/hotwords", () => ({ status: 200, body: { hotwords: state.hotwords } }));
  api.route("POST", "/api/hotwords", (req) => {
    state.hotwords = JSON.parse(req.body || "{}").hotwords ?? [];
    return { status: 200, body: { hotwords: state.hotwords } };
  });
  // Analysis templates dialog: the whole list, read and replaced.
  state.templates = [];
  api.route("GET", "/api/analysis-templates", () => ({ status: 200, body: { templates: state.templates } }));
  api.route("PUT", "/api/analysis-templates", (req) => {
    state.templates = JSON.parse(req.body || "{}").templates ?? [];
    return { status: 200, body: { status: "ok" } };
  });

  // Level strip and session list: the level rows of a window, the recorded segments of a
  // range, and the session list that clips join (newest first).
  state.levels = [];
  state.previewSegments = [];
  state.sessions = [];
  state.nextSessionId = 1;
  api.route("GET", "/api/volume_data", (req) => {
    const start = Number(req.query.start);
    const end = Number(req.query.end);
    return { status: 200, body: state.levels.filter((item) => item.timestamp >= start && item.timestamp <= end) };
  });
  api.route("POST", "/api/preview_range_segments", (req) => {
    const range = JSON.parse(req.body || "{}");
    if (!(range.start_time < range.end_time)) return { status: 400, body: { detail: "invalid range" } };
    if (state.previewSegments.length === 0) return { status: 400, body: { detail: "no audio in range" } };
    return { status: 200, body: { segments: state.previewSegments } };
  });
  api.route("GET", "/api/sessions", () => ({ status: 200, body: state.sessions }));
  api.route("POST", "/api/sessions", (req) => {
    const { name, start_time, end_time } = JSON.parse(req.body || "{}");
    const row = {
      id: state.nextSessionId++,
      name,
      start_time,
      end_time,
      file_path: "",
      created_at: "2025-01-02 03:04:05",
      ai_status: null,
      ai_error: null,
    };
    state.sessions.unshift(row);
    return { status: 200, body: { ...row, transcription_text: null } };
  });

  // Main page frame and account: the program's version in the status, the update metadata
  // (no newer version unless a test says so) and the usage events, which the relay accepts.
  state.status.build_version = "1.1.4";
  state.updateMeta = { latest_version: "1.1.4", download_url: "", source: "local" };
  api.route("GET", "/api/update/meta", () => ({ status: 200, body: state.updateMeta }));
  api.route("POST", "/api/analytics/track", () => ({ status: 200, body: { ok: true } }));

  const server = http.createServer(handle);
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  function handle(req, res) {
    let body = "";
    // Decoded as one stream: a character split across two chunks stays whole.
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      body += chunk;
    });
    req.on("end", () => {
      const url = new URL(req.url, api.base);
      const record = {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
      };
      requests.push(record);
      const origin = api.allowedOrigin;
      const host = String(req.headers.host ?? "").toLowerCase();
      if (host !== `127.0.0.1:${api.port}` && host !== `localhost:${api.port}`)
        return send(res, origin, 403, { detail: "Forbidden: unknown host" });
      if (req.headers.origin !== undefined && req.headers.origin !== origin) {
        return send(res, origin, 403, { detail: "Forbidden: origin not allowed" });
      }
      if (req.method === "OPTIONS") {
        return send(res, origin, 200, undefined, {
          "Access-Control-Allow-Methods": ALLOW_METHODS,
          "Access-Control-Allow-Headers": "*",
          "Access-Control-Max-Age": "86400",
        });
      }
      if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/media/")) {
        const sent =
          req.headers["x-kestan-token"] ?? (url.pathname.startsWith("/media/") ? url.searchParams.get("token") : null);
        if (sent !== token) return send(res, origin, 403, { detail: "Forbidden: missing or invalid API token" });
      }
      const plan = routes.get(`${req.method} ${url.pathname}`);
      if (!plan) return send(res, origin, 404);
      const step = typeof plan === "function" ? { answer: plan } : plan;
      if (step.hang) return undefined;
      if (step.fail) return req.socket.destroy();
      const answer = () => {
        const out = step.answer ? step.answer(record, state) : step;
        send(res, origin, out.status ?? 200, out.body, out.headers);
      };
      if (step.until) step.until.then(answer);
      else if (step.delayMs) setTimeout(answer, step.delayMs);
      else answer();
      return undefined;
    });
  }

  // Resolves once a request that the test looks for has arrived (a busy machine may take seconds).
  api.waitFor = async (match, limitMs = 20_000) => {
    const start = Date.now();
    while (!requests.some(match)) {
      if (Date.now() - start > limitMs) throw new Error("the request never arrived");
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  api.port = server.address().port;
  api.base = `http://127.0.0.1:${api.port}`;
  api.close = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    });
  return api;
}
