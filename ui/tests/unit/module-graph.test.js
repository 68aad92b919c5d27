// The shape of the page modules, read from their source: calls between the main page's parts
// run one way, through the wiring in pages/; nothing is shared through window; rules modules
// stay free of the page; channel names and API paths are written in their own modules only.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { nativeChannels } from "../support/native-channels.js";

const SRC = fileURLToPath(new URL("../../src/", import.meta.url));

function listSources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return listSources(full);
    return entry.name.endsWith(".js") ? [full] : [];
  });
}

const name = (file) => path.relative(SRC, file).split(path.sep).join("/");

// The source without its comments (strings and templates kept as they are).
function withoutComments(text) {
  let out = "";
  let quote = null;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      out += c;
      if (c === "\\") out += text[++i] ?? "";
      else if (c === quote) quote = null;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i += 1;
      out += "\n";
    } else if (c === "/" && text[i + 1] === "*") {
      i = text.indexOf("*/", i + 2) + 1;
    } else {
      if (c === '"' || c === "'" || c === "`") quote = c;
      out += c;
    }
  }
  return out;
}

const IMPORT_FORMS = [
  /\bimport\s+(?:[\w*\s{},$]+?\s+from\s+)?["']([^"']+)["']/g,
  /\bexport\s+(?:\*|\{[^}]*\})\s+from\s+["']([^"']+)["']/g,
  /\bimport\(\s*["']([^"']+)["']\s*\)/g,
];

const modules = new Map(
  listSources(SRC).map((file) => {
    const code = withoutComments(readFileSync(file, "utf8"));
    const specifiers = IMPORT_FORMS.flatMap((form) => [...code.matchAll(form)].map((m) => m[1]));
    const local = specifiers.filter((s) => s.startsWith(".")).map((s) => name(path.resolve(path.dirname(file), s)));
    return [name(file), { code, imports: [...new Set(local)] }];
  }),
);

// A part of the main page: a module of main/ that the wiring installs or makes with what it needs.
const isPart = (module) =>
  module.startsWith("main/") && /\bexport function (?:install|create)\w*\(deps\)/.test(modules.get(module).code);
const parts = [...modules.keys()].filter(isPart);

describe("the module graph", () => {
  test("is read whole: every local import names a module that exists", () => {
    for (const [module, { imports }] of modules) {
      for (const target of imports) assert.ok(modules.has(target), `${module} imports ${target}`);
    }
    assert.ok(parts.length >= 8, `parts found: ${parts.join(", ")}`);
  });

  test("has no cycle", () => {
    const done = new Set();
    const visit = (module, trail) => {
      if (trail.includes(module))
        assert.fail(`import cycle: ${[...trail.slice(trail.indexOf(module)), module].join(" -> ")}`);
      if (done.has(module)) return;
      for (const target of modules.get(module).imports) visit(target, [...trail, module]);
      done.add(module);
    };
    for (const module of modules.keys()) visit(module, []);
  });

  test("the main page's parts import no other part; only the page wiring imports them", () => {
    for (const [module, { imports }] of modules) {
      const used = imports.filter((target) => parts.includes(target));
      if (module.startsWith("pages/")) continue;
      assert.deepEqual(used, [], `${module} imports a part of the main page`);
    }
    for (const part of parts) {
      const pageImports = modules.get(part).imports.filter((target) => target.startsWith("pages/"));
      assert.deepEqual(pageImports, [], `${part} reaches back into the wiring`);
    }
  });
});

describe("what the modules share", () => {
  test("no module assigns to window or globalThis, except to clear a start-up global it took", () => {
    for (const [module, { code }] of modules) {
      for (const m of code.matchAll(/\b(?:window|globalThis)\s*(?:\.\s*([\w$]+)|\[[^\]]*\])\s*=(?!=)/g)) {
        assert.match(m[1] ?? "", /^__KESTAN_[A-Z_]+__$/, `${module}: ${m[0]}`);
      }
    }
  });

  test("rules modules touch neither the document nor the window", () => {
    const rules = [...modules.keys()].filter((module) => module.endsWith("-rules.js"));
    assert.ok(rules.length > 0);
    for (const module of rules) {
      assert.doesNotMatch(modules.get(module).code, /\b(?:document|window)\b/, module);
    }
  });

  test("channel names live in shared/channels.js and API paths in shared/routes.js alone", () => {
    for (const [module, { code }] of modules) {
      if (module !== "shared/channels.js") {
        for (const channel of nativeChannels())
          assert.ok(!code.includes(`"${channel}"`), `${module} writes "${channel}"`);
      }
      if (module !== "shared/routes.js")
        assert.doesNotMatch(code, /["'`/]\/?(?:api|media)\//, `${module} writes an API path`);
    }
  });
});
