// Headless Chromium (Debian's) over the built pages. One browser per test file; pages run in
// contexts of their own that are reused between tests, each navigation starting from an empty
// local store, with the fake shell and the start-up globals set before the page's scripts.
// Every page error and console error is collected, and a test fails on one it did not expect.
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { startFakeApi } from "./fake-api.js";
import { pageSetupScript, startupGlobalsScript } from "./fake-shell.js";
import { contentSecurityPolicy, startStaticServer } from "./static-server.js";

const UI = fileURLToPath(new URL("../../", import.meta.url));
// The built pages under test: ui/dist unless a build was aimed elsewhere.
export const DIST = process.env.KESTAN_UI_DIST || `${UI}dist`;
export const CHROMIUM = process.env.KESTAN_CHROMIUM || "/usr/bin/chromium";
export const TOKEN = "token-of-this-run";
export const AI_SERVER = "http://127.0.0.1:9";

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// dist: the built pages to serve (DIST unless given); signInOrigin: a sign-in service the
// pages' policy lets them reach, as a build with sign-in configured needs.
export async function startHarness({ dist = DIST, signInOrigin = "" } = {}) {
  const api = await startFakeApi({ token: TOKEN });
  const site = await startStaticServer({
    distDir: dist,
    srcDir: `${UI}src`,
    policy: contentSecurityPolicy(api.port, AI_SERVER, signInOrigin),
  });
  api.allowedOrigin = site.origin;
  // playwright gives every launch a fresh profile folder of its own.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  const idle = [];

  // Counts, in every page, the requests it starts and those still on their way: a request is
  // over once it failed or its answer's body was read, so a test can wait until nothing the
  // page sent can still arrive or set off another request.
  function countRequests() {
    let started = 0;
    let open = 0;
    const send = window.fetch;
    window.fetch = (...args) => {
      started += 1;
      open += 1;
      return send(...args).then(
        (response) => {
          open -= 1;
          return response;
        },
        (error) => {
          open -= 1;
          throw error;
        },
      );
    };
    for (const name of ["text", "json", "arrayBuffer", "blob"]) {
      const read = Response.prototype[name];
      Response.prototype[name] = function countedRead() {
        open += 1;
        return read.call(this).finally(() => {
          open -= 1;
        });
      };
    }
    window.__requestsOfPage = () => ({ started, open });
  }

  async function newSlot() {
    // fr-FR: the browser's own languages point to English unless the page is told otherwise.
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "fr-FR" });
    await context.addInitScript({ content: pageSetupScript() });
    await context.addInitScript(countRequests);
    const page = await context.newPage();
    const slot = { context, page, errors: [] };
    page.on("pageerror", (error) => slot.errors.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") slot.errors.push(`console error: ${message.text()}`);
    });
    return slot;
  }

  // Opens one page. language: the injected UI language; shell: the fake shell's answers by
  // channel ({value}, {reject: text} or {hang: true}); storage: items the local store holds;
  // clock: a controllable clock installed first (pauseClock: time moves only on the test's
  // word), in a context used for this page alone; beforeLoad: a function run in the page before
  // its own scripts, also in a context of its own.
  async function open(
    name,
    { language = "en", shell = {}, storage = {}, clock, pauseClock = false, pendingAction, beforeLoad } = {},
  ) {
    const own = Boolean(clock || beforeLoad);
    const slot = own ? await newSlot() : (idle.pop() ?? (await newSlot()));
    const { page } = slot;
    slot.errors = [];
    if (clock) {
      if (pauseClock) {
        // The installed clock runs until paused: start it early enough that the pause at the
        // asked time is never in its past, however busy the machine (no page is open yet, so
        // nothing runs on it meanwhile).
        const at = new Date(clock.time ?? Date.now()).getTime();
        await page.clock.install({ ...clock, time: at - 60_000 });
        await page.clock.pauseAt(at);
      } else {
        await page.clock.install(clock);
      }
    }
    if (beforeLoad) await page.addInitScript(beforeLoad);
    const globals = startupGlobalsScript({
      port: api.port,
      token: TOKEN,
      aiServerUrl: AI_SERVER,
      language,
      pendingAction,
    });
    const setup = encodeURIComponent(JSON.stringify({ shell, storage, globals }));
    await page.goto(`${site.origin}/${name}?kestan-test=${setup}`, { waitUntil: "load" });
    return {
      page,
      errors: slot.errors,
      calls: (channel) => page.evaluate((c) => window.__fakeShell.channelCalls(c), channel),
      // The number of requests the page has started, once none is on its way any more (waited
      // for on real time: a page on a paused clock still gets its answers).
      async quiet(limitMs = 20_000) {
        const seen = await page.waitForFunction(
          () => {
            const requests = window.__requestsOfPage();
            return requests.open === 0 && requests;
          },
          null,
          { polling: 10, timeout: limitMs },
        );
        return (await seen.jsonValue()).started;
      },
      async emit(event, payload) {
        await page.waitForFunction((e) => window.__fakeShell.listening(e) > 0, event);
        await page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
      },
      // Fails on any page or console error that the test did not cause on purpose.
      async close({ expectedErrors = [] } = {}) {
        const unexpected = slot.errors.filter((e) => !expectedErrors.some((pattern) => pattern.test(e)));
        if (own) {
          await slot.context.close();
        } else {
          await page.goto("about:blank");
          idle.push(slot);
        }
        if (unexpected.length) throw new Error(`${name}: unexpected errors:\n${unexpected.join("\n")}`);
      },
    };
  }

  async function stop() {
    await browser.close();
    await site.close();
    await api.close();
  }

  return { api, site, open, stop };
}
