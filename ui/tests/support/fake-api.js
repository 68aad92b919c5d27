// A stand-in for the local HTTP API on a loopback port: the same host, origin and token
// checks, cross-origin answers and {"detail"} errors as the program's server. Every request
// is kept; a route can answer, wait, never answer or drop the connection.
import http from "node:http";

const ALLOW_METHODS = "GET,POST,PUT,PATCH,DELETE,OPTIONS";

function send(res, origin, status, body, headers = {}) {
  const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
  const type = body === undefined ? {} : { "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json" };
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
  // optional delayMs, hang or fail.
  api.route = (method, path, plan) => routes.set(`${method} ${path}`, plan);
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

  const server = http.createServer(handle);
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  function handle(req, res) {
    let body = "";
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      const url = new URL(req.url, api.base);
      const record = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body };
      requests.push(record);
      const origin = api.allowedOrigin;
      const host = String(req.headers.host ?? "").toLowerCase();
      if (host !== `127.0.0.1:${api.port}` && host !== `localhost:${api.port}`) return send(res, origin, 403, { detail: "Forbidden: unknown host" });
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
        const sent = req.headers["x-kestan-token"] ?? (url.pathname.startsWith("/media/") ? url.searchParams.get("token") : null);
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
      if (step.delayMs) setTimeout(answer, step.delayMs);
      else answer();
      return undefined;
    });
  }

  // Resolves once a request that the test looks for has arrived.
  api.waitFor = async (match, limitMs = 5000) => {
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
