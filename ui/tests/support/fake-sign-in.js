// A stand-in for the hosted sign-in service on a loopback port, speaking the wire protocol of
// the auth client the main page uses: password sign-in, sign-up (with or without a confirmation
// e-mail), token refresh, sign-out and the user read, all under /auth/v1, with the public key in
// the `apikey` header and the browser's cross-origin checks. Every request is kept; a fault can
// be queued for the next request to a path.
import { randomUUID } from "node:crypto";
import http from "node:http";

const PREFIX = "/auth/v1";
const API_VERSION = "2024-01-01";

function base64url(value) {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}

export async function startFakeSignIn({ key = "public-key-of-the-fake", port = 0 } = {}) {
  const requests = [];
  const users = new Map(); // e-mail → {user, password, confirmed}
  const accessTokens = new Map(); // token → {email, expiresAt}
  const refreshTokens = new Map(); // token → e-mail
  const faults = new Map(); // path → [{status, body}]
  const sockets = new Set();
  const fake = {
    key,
    requests,
    // The page's origin, admitted by the cross-origin answers.
    allowedOrigin: "",
    // Lifetime of the access tokens it issues, in seconds.
    tokenLifetime: 3600,
    // Whether sign-up asks for a confirmation e-mail first (no session in its answer).
    confirmSignUps: true,
    // Every session handed out, oldest first.
    issued: [],
    port: 0,
    url: "",
  };

  fake.addUser = ({ email, password, confirmed = true, metadata = {} }) => {
    const now = new Date().toISOString();
    const user = {
      id: randomUUID(),
      aud: "authenticated",
      role: "authenticated",
      email,
      email_confirmed_at: confirmed ? now : null,
      phone: "",
      app_metadata: { provider: "email", providers: ["email"] },
      user_metadata: metadata,
      identities: [],
      created_at: now,
      updated_at: now,
      is_anonymous: false,
    };
    users.set(email, { user, password, confirmed });
    return user;
  };

  // A fresh session for a known user, as the service answers a sign-in; `expiresIn` may be
  // negative for one that has already run out.
  fake.issueSession = (email, expiresIn = fake.tokenLifetime) => {
    const { user } = users.get(email);
    const expiresAt = Math.floor(Date.now() / 1000) + expiresIn;
    const accessToken = [
      base64url({ alg: "HS256", typ: "JWT" }),
      base64url({
        sub: user.id,
        email,
        role: "authenticated",
        aud: "authenticated",
        exp: expiresAt,
        session_id: randomUUID(),
      }),
      Buffer.from(randomUUID()).toString("base64url"),
    ].join(".");
    const refreshToken = randomUUID().replaceAll("-", "");
    accessTokens.set(accessToken, { email, expiresAt });
    refreshTokens.set(refreshToken, email);
    fake.issued.push({ email, accessToken, refreshToken });
    return {
      access_token: accessToken,
      token_type: "bearer",
      expires_in: expiresIn,
      expires_at: expiresAt,
      refresh_token: refreshToken,
      user,
    };
  };

  // The next request to `path` (below /auth/v1, e.g. "/token") answers this instead.
  fake.failNext = (path, status, body) => {
    if (!faults.has(path)) faults.set(path, []);
    faults.get(path).push({ status, body });
  };

  fake.waitFor = async (match, limitMs = 20_000) => {
    const start = Date.now();
    while (!requests.some(match)) {
      if (Date.now() - start > limitMs) throw new Error("the sign-in request never arrived");
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };

  function send(res, status, body, extra = {}) {
    const headers = {
      "Access-Control-Allow-Origin": fake.allowedOrigin,
      "Access-Control-Expose-Headers": "X-Supabase-Api-Version",
      Vary: "Origin",
      "X-Supabase-Api-Version": API_VERSION,
      ...extra,
    };
    if (body === undefined) {
      res.writeHead(status, headers);
      return res.end();
    }
    res.writeHead(status, { ...headers, "Content-Type": "application/json" });
    return res.end(JSON.stringify(body));
  }

  const error = (res, status, code, message) => send(res, status, { code, error_code: code, message, msg: message });

  function bearerUser(req) {
    const match = /^Bearer (.+)$/.exec(String(req.headers.authorization ?? ""));
    const entry = match ? accessTokens.get(match[1]) : undefined;
    if (!entry || entry.expiresAt <= Date.now() / 1000) return null;
    return users.get(entry.email)?.user ?? null;
  }

  function route(req, res, path, query, body) {
    if (req.method === "POST" && path === "/token" && query.get("grant_type") === "password") {
      const entry = users.get(body.email);
      if (!entry || entry.password !== body.password)
        return error(res, 400, "invalid_credentials", "Invalid login credentials");
      if (!entry.confirmed) return error(res, 400, "email_not_confirmed", "Email not confirmed");
      return send(res, 200, fake.issueSession(body.email));
    }
    if (req.method === "POST" && path === "/token" && query.get("grant_type") === "refresh_token") {
      const email = refreshTokens.get(body.refresh_token);
      if (!email) return error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      refreshTokens.delete(body.refresh_token);
      return send(res, 200, fake.issueSession(email));
    }
    if (req.method === "POST" && path === "/signup") {
      if (typeof body.email !== "string" || !body.email.includes("@"))
        return error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
      if (users.has(body.email)) return error(res, 422, "user_already_exists", "User already registered");
      if (typeof body.password !== "string" || body.password.length < 6) {
        return send(res, 422, {
          code: "weak_password",
          message: "Password should be at least 6 characters.",
          weak_password: { reasons: ["length"] },
        });
      }
      const user = fake.addUser({
        email: body.email,
        password: body.password,
        confirmed: !fake.confirmSignUps,
        metadata: body.data ?? {},
      });
      return send(res, 200, fake.confirmSignUps ? user : fake.issueSession(body.email));
    }
    if (req.method === "POST" && path === "/logout") {
      const user = bearerUser(req);
      if (!user) return error(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
      for (const [token, entry] of accessTokens) if (entry.email === user.email) accessTokens.delete(token);
      for (const [token, email] of refreshTokens) if (email === user.email) refreshTokens.delete(token);
      return send(res, 204);
    }
    if (req.method === "GET" && path === "/user") {
      const user = bearerUser(req);
      return user
        ? send(res, 200, user)
        : error(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    }
    return error(res, 404, "not_found", "Not found");
  }

  function handle(req, res) {
    let raw = "";
    req.on("data", (chunk) => {
      raw += chunk;
    });
    req.on("end", () => {
      const url = new URL(req.url, fake.url);
      const path = url.pathname.startsWith(PREFIX) ? url.pathname.slice(PREFIX.length) : url.pathname;
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = {};
      }
      requests.push({
        method: req.method,
        path,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
      });
      if (req.headers.origin !== undefined && req.headers.origin !== fake.allowedOrigin) {
        return error(res, 403, "origin_not_allowed", "origin not allowed");
      }
      if (req.method === "OPTIONS") {
        return send(res, 204, undefined, {
          "Access-Control-Allow-Methods": "GET,POST,PUT,DELETE,OPTIONS",
          "Access-Control-Allow-Headers": "authorization,apikey,content-type,x-client-info,x-supabase-api-version",
          "Access-Control-Max-Age": "600",
        });
      }
      if (!url.pathname.startsWith(`${PREFIX}/`)) return error(res, 404, "not_found", "Not found");
      if (req.headers.apikey !== key) return error(res, 401, "no_api_key", "Invalid API key");
      const fault = faults.get(path)?.shift();
      if (fault) return send(res, fault.status, fault.body);
      return route(req, res, path, url.searchParams, body);
    });
  }

  const server = http.createServer(handle);
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  fake.port = server.address().port;
  fake.url = `http://127.0.0.1:${fake.port}`;
  fake.close = () =>
    new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    });
  return fake;
}
