// Serves the built pages (and the page modules' sources under /src/) on a loopback port with
// the policy the shell sends, since the browser cannot use the shell's own scheme.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

export function contentSecurityPolicy(apiPort, aiServer, signInOrigin = "") {
  const signIn = signInOrigin ? ` ${signInOrigin}` : "";
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; " +
    `media-src 'self' blob: http://127.0.0.1:${apiPort}; connect-src 'self' http://127.0.0.1:${apiPort} http://localhost:${apiPort} ${aiServer}${signIn}; ` +
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"
  );
}

export async function startStaticServer({ distDir, srcDir, policy }) {
  const served = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const decoded = decodeURIComponent(url.pathname);
    served.push(decoded);
    // The browser's own icon request; the shell's webview makes none.
    if (decoded === "/favicon.ico") {
      res.writeHead(204);
      return res.end();
    }
    const [root, rest] = decoded.startsWith("/src/")
      ? [srcDir, decoded.slice(5)]
      : [distDir, decoded.slice(1) || "index.html"];
    const file = path.resolve(root, rest);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403);
      return res.end();
    }
    try {
      const bytes = await readFile(file);
      const type = TYPES[path.extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policy;
      res.writeHead(200, headers);
      res.end(bytes);
    } catch {
      res.writeHead(404);
      res.end();
    }
    return undefined;
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    served,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
