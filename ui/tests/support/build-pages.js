// Builds the pages for a test into a folder of its own, with the sign-in settings the test
// chooses and, in the main page, the probe of main-probe.js.
import { fileURLToPath } from "node:url";
import { build } from "vite";

const UI = fileURLToPath(new URL("../../", import.meta.url));

const probe = {
  name: "kestan-test-probe",
  transformIndexHtml: {
    order: "pre",
    handler(html, context) {
      if (!/(^|\/)index\.html$/.test(context.path ?? context.filename ?? "")) return html;
      return html.replace(
        "</head>",
        '    <script type="module" src="./tests/support/main-probe.js"></script>\n  </head>',
      );
    },
  },
};

export async function buildPages({ outDir, signInUrl = "", signInKey = "" }) {
  const saved = { url: process.env.KESTAN_SIGN_IN_URL, key: process.env.KESTAN_SIGN_IN_KEY };
  process.env.KESTAN_SIGN_IN_URL = signInUrl;
  process.env.KESTAN_SIGN_IN_KEY = signInKey;
  try {
    await build({
      configFile: `${UI}vite.config.js`,
      logLevel: "warn",
      plugins: [probe],
      build: { outDir, emptyOutDir: true },
    });
  } finally {
    for (const [name, value] of [
      ["KESTAN_SIGN_IN_URL", saved.url],
      ["KESTAN_SIGN_IN_KEY", saved.key],
    ]) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
  return outDir;
}
