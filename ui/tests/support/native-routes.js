// The routes of the API's own table, `route_table()` in src/api/routes.cpp, read from its C++
// source, and the router's rule for which of them a path reaches, so the pages' addresses are
// checked against the table the program really has.
import { readFileSync } from "node:fs";

import { firstString, initializerRows } from "./cpp-rows.js";

const ROUTES = new URL("../../../src/api/routes.cpp", import.meta.url);

// The method each helper of router.hpp registers; pooled() only moves the handler.
const HELPERS = { get: "GET", post: "POST", post_json: "POST", put_json: "PUT", patch_json: "PATCH", del: "DELETE" };

// [{pattern, methods}] in table order; a GET also answers HEAD.
export function nativeRoutes() {
  const source = readFileSync(ROUTES, "utf8");
  const table = /\broute_table\(\)\s*\{\s*return\b/.exec(source);
  if (!table) throw new Error("route_table() not found in routes.cpp");
  return initializerRows(source, table.index + table[0].length).map((row) => {
    const pattern = firstString(row);
    const calls = [...row.matchAll(/\b(\w+)\s*\(/g)].map((m) => m[1]).filter((f) => f !== "pooled");
    const methods = calls.map((f) => {
      if (!HELPERS[f]) throw new Error(`${pattern}: method helper ${f}() is not known to this check`);
      return HELPERS[f];
    });
    if (methods.includes("GET")) methods.push("HEAD");
    return { pattern, methods };
  });
}

// The route a path (as sent, without the query) reaches, as the router picks it: same number
// of segments (a final "*name" takes one or more), ":name" any non-empty segment, and of the
// routes that fit, the first with the most literal segments.
export function routeFor(routes, path) {
  if (!path.startsWith("/")) return undefined;
  const segments = path.slice(1).split("/");
  let best;
  let bestScore = -1;
  for (const route of routes) {
    const pattern = route.pattern.slice(1).split("/");
    const catchAll = pattern.at(-1).startsWith("*");
    if (catchAll ? segments.length < pattern.length : segments.length !== pattern.length) continue;
    let score = 0;
    const fits = pattern.every((piece, k) => {
      if (piece.startsWith("*")) return segments.slice(k).join("/") !== "";
      if (piece.startsWith(":")) return segments[k] !== "";
      if (piece !== segments[k]) return false;
      score += 1;
      return true;
    });
    if (fits && score > bestScore) {
      best = route;
      bestScore = score;
    }
  }
  return best;
}
