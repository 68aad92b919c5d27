import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// The nine pages of the program, each a plain HTML entry with one module script.
export const PAGES = [
  "index.html",
  "silence-dialog.html",
  "sensitivity-dialog.html",
  "hotwords-dialog.html",
  "retention-dialog.html",
  "voice-profile-dialog.html",
  "feedback-dialog.html",
  "theme-dialog.html",
  "templates-dialog.html",
];

export default defineConfig({
  root: here("."),
  base: "./",
  publicDir: false,
  // The sign-in service's address and public key are build settings; empty means no sign-in.
  define: {
    __KESTAN_SIGN_IN_URL__: JSON.stringify(process.env.KESTAN_SIGN_IN_URL ?? ""),
    __KESTAN_SIGN_IN_KEY__: JSON.stringify(process.env.KESTAN_SIGN_IN_KEY ?? ""),
  },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    fs: { allow: [here("."), here("../src/shell/icons")] },
  },
  preview: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    // Helpers building side by side may aim a build elsewhere.
    outDir: process.env.KESTAN_UI_OUT || here("dist"),
    emptyOutDir: true,
    target: "es2022",
    // The pages' policy admits no inline script: nothing may be inlined as one.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: Object.fromEntries(PAGES.map((page) => [page.replace(/\.html$/, ""), here(page)])),
      output: {
        // The shell's page icon keeps its name; everything else carries a content tag.
        assetFileNames: (asset) =>
          asset.names?.includes("icon.png") ? "assets/icon.png" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
