// The main page's account flows in headless Chromium: the update banner, the quit question,
// the native menu's actions and sign-in against the fake sign-in service. The pages are built
// here with the fake's address and key (and once without a key), with the test probe in the
// main page.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { AI_SERVER, startHarness } from "../support/browser.js";
import { buildPages } from "../support/build-pages.js";
import { startFakeSignIn } from "../support/fake-sign-in.js";

const SESSION_KEY = "kestan.auth.session";
const ANN = { email: "ann@example.com", password: "correct horse", metadata: { full_name: "Ann Lee" } };
// A 1×1 PNG, so the avatar loads without the network.
const AVATAR =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
// The browser reports every refused request itself.
const REFUSED = /Failed to load resource: the server responded with a status of (400|401|403|422|429)/;

let folder;
let fake;
let harness;

before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), "kestan-account-pages-"));
  fake = await startFakeSignIn();
  fake.addUser(ANN);
  const dist = await buildPages({ outDir: path.join(folder, "signed"), signInUrl: fake.url, signInKey: fake.key });
  harness = await startHarness({ dist, signInOrigin: fake.url });
  fake.allowedOrigin = harness.site.origin;
});

after(async () => {
  await harness?.stop();
  await fake?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

beforeEach(() => {
  harness.api.requests.length = 0;
  fake.requests.length = 0;
  harness.api.state.status.build_version = "1.1.4";
  harness.api.state.updateMeta = { latest_version: "1.1.4", download_url: "", source: "local" };
});

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const shown = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return Boolean(el) && !el.hidden && getComputedStyle(el).display !== "none";
  }, id);
const toasts = (page) => page.$$eval("#toast-container .toast", (els) => els.map((el) => el.textContent));
// The toasts on show once the first appears, read in the same step: on the page's real clock a
// toast leaves by itself, and a busy machine can take that long between two steps.
const firstToasts = async (page) =>
  (
    await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll("#toast-container .toast")].map((el) => el.textContent);
      return shown.length > 0 && shown;
    })
  ).jsonValue();
const prefWrites = async (s, key) =>
  (await s.calls("ui-prefs:set"))
    .map((c) => c.payload)
    .filter((p) => p && key in p)
    .map((p) => p[key]);

describe("the update banner", () => {
  // Opens the page and waits until the check has shown or hidden the banner.
  async function checked(options = {}) {
    const s = await harness.open("index.html", options);
    await s.page.waitForFunction(() => document.getElementById("update-banner").style.display !== "");
    return s;
  }

  const table = [
    // current, latest, skipVersion, download address, the banner's message or null
    ["1.1.4", "1.2.0", undefined, "https://example.com/dl", "New version 1.2.0 is available"],
    ["1.1.4", "1.2.0", "1.2.0", "https://example.com/dl", null],
    ["1.1.4", "1.2.0", "1.1.9", "https://example.com/dl", "New version 1.2.0 is available"],
    ["1.1.4", " 1.2.0-beta.1 ", undefined, "https://example.com/dl", "New version 1.2.0-beta.1 is available"],
    ["1.1.4", "1.2", undefined, "https://example.com/dl", null],
    ["1.1.4", "1.2.0", undefined, "   ", null],
    ["1.2.0", "1.2.0", undefined, "https://example.com/dl", null],
  ];
  for (const [current, latest, skipVersion, link, message] of table) {
    test(`${current} with ${JSON.stringify(latest)}, skipped ${skipVersion ?? "none"}, link ${JSON.stringify(link)}`, async () => {
      harness.api.state.status.build_version = current;
      harness.api.state.updateMeta = { latest_version: latest, download_url: link, source: "remote" };
      const prefs = skipVersion === undefined ? {} : { skipVersion };
      const s = await checked({ shell: { "ui-prefs:get": { value: prefs } } });
      assert.equal(await shown(s.page, "update-banner"), message !== null);
      if (message) assert.equal(await text(s.page, "#update-banner-msg"), message);
      await s.close();
    });
  }

  test("one read of the preferences at start serves the theme, the language and the skipped version", async () => {
    harness.api.state.updateMeta = {
      latest_version: "1.2.0",
      download_url: "https://example.com/dl",
      source: "remote",
    };
    const s = await checked({
      shell: { "ui-prefs:get": { value: { theme: "green", language: "zh-CN", skipVersion: "1.2.0" } } },
    });
    assert.equal(await shown(s.page, "update-banner"), false);
    assert.deepEqual(
      await s.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]),
      ["green", "zh-CN"],
    );
    assert.equal((await s.calls("ui-prefs:get")).length, 1);
    await s.close();
  });

  test("the reads bypass caches; download, its failure, skip and the language", async () => {
    harness.api.state.updateMeta = {
      latest_version: "1.2.0",
      download_url: " https://example.com/dl ",
      source: "remote",
    };
    const s = await checked({ language: "zh-CN" });
    const { page } = s;
    const meta = harness.api.requests.find((r) => r.method === "GET" && r.path === "/api/update/meta");
    assert.match(meta.query._, /^\d+$/);
    assert.deepEqual([meta.headers["cache-control"], meta.headers.pragma], ["no-cache", "no-cache"]);
    assert.equal(await text(page, "#update-banner-msg"), "发现新版本 1.2.0");
    await s.emit("set-language", "en");
    assert.equal(await text(page, "#update-banner-msg"), "New version 1.2.0 is available");
    assert.equal(await text(page, "#update-banner-skip"), "Skip this version");

    await page.click("#update-banner-download");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("open-url").length === 1);
    assert.deepEqual((await s.calls("open-url"))[0].payload, { url: "https://example.com/dl" });
    await page.evaluate(() => window.__fakeShell.reject("open-url", "xdg-open missing"));
    await page.click("#update-banner-download");
    assert.deepEqual(await firstToasts(page), ["Unable to open the download page. Please try again later."]);
    assert.equal(await shown(page, "update-banner"), true, "the banner stays");

    await page.click("#update-banner-skip");
    assert.equal(await shown(page, "update-banner"), false);
    assert.deepEqual(await prefWrites(s, "skipVersion"), ["1.2.0"]);
    await s.close();
  });

  test("remind later hides the banner and writes nothing", async () => {
    harness.api.state.updateMeta = {
      latest_version: "2.0.0",
      download_url: "https://example.com/dl",
      source: "remote",
    };
    const s = await checked();
    await s.page.click("#update-banner-later");
    assert.equal(await shown(s.page, "update-banner"), false);
    assert.deepEqual(await prefWrites(s, "skipVersion"), []);
    await s.close();
  });

  test("a failed read hides the banner without a word", async () => {
    harness.api.route("GET", "/api/update/meta", { status: 502, body: { detail: "update server unreachable" } });
    try {
      harness.api.state.status.build_version = "1.1.4";
      const s = await checked();
      assert.equal(await shown(s.page, "update-banner"), false);
      assert.deepEqual(await toasts(s.page), []);
      await s.close({ expectedErrors: [/status of 502/] });
    } finally {
      harness.api.route("GET", "/api/update/meta", () => ({ status: 200, body: harness.api.state.updateMeta }));
    }
  });
});

describe("the quit question", () => {
  test("its message for each pair of flags; cancel stays, quit exits", async () => {
    const s = await harness.open("index.html");
    const { page } = s;
    const table = [
      [{ recording: false, ai_busy: false }, "Are you sure you want to quit?"],
      [
        { recording: true, ai_busy: false },
        "Recording in progress. Are you sure you want to quit? Ongoing tasks will be interrupted.",
      ],
      [
        { recording: false, ai_busy: true },
        "AI tasks are running. Are you sure you want to quit? Ongoing tasks will be interrupted.",
      ],
      [
        { recording: true, ai_busy: true },
        "Recording in progress, AI tasks are running. Are you sure you want to quit? Ongoing tasks will be interrupted.",
      ],
    ];
    for (const [payload, message] of table) {
      await s.emit("confirm-quit", payload);
      assert.equal(await page.$eval("#quit-confirm-modal", (el) => el.style.display), "flex");
      assert.equal(await text(page, "#quit-confirm-msg"), message);
      await page.click("#quit-confirm-cancel");
      assert.equal(await page.$eval("#quit-confirm-modal", (el) => el.style.display), "none");
    }
    assert.deepEqual(await s.calls("app:exit"), []);

    await s.emit("set-language", "zh-CN");
    await s.emit("confirm-quit", { recording: true, ai_busy: true });
    assert.equal(await text(page, "#quit-confirm-msg"), "正在录音，有 AI 任务进行中，确定要退出吗？退出后任务将中断。");
    assert.equal(await text(page, "#quit-confirm-ok"), "退出");
    await page.evaluate(() => window.__fakeShell.reject("app:exit", "no shell"));
    await page.click("#quit-confirm-ok");
    assert.equal(await page.$eval("#quit-confirm-modal", (el) => el.style.display), "none");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("app:exit").length === 1);
    assert.deepEqual(await s.calls("app:exit"), [{ channel: "app:exit" }]);
    await s.close();
  });
});

describe("native menu actions", () => {
  test('"export-audio" left for a new window, before the list has loaded', async () => {
    const s = await harness.open("index.html", { language: "zh-CN", pendingAction: "export-audio" });
    const { page } = s;
    assert.deepEqual(await firstToasts(page), ["当前没有可导出的音频文件"]);
    assert.equal(await page.evaluate(() => "__KESTAN_PENDING_NATIVE_MENU_ACTION__" in window), false, "taken once");
    await s.close();
  });

  test("import clicks the enabled import button, else says the operation failed", async () => {
    const s = await harness.open("index.html", { shell: { "audio:import": { value: { ok: false, canceled: true } } } });
    const { page } = s;
    await page.evaluate(() => {
      window.__importClicks = 0;
      document.getElementById("import-audio-btn").addEventListener("click", () => {
        window.__importClicks += 1;
      });
    });
    await s.emit("native-menu-action", "import-audio");
    assert.equal(await page.evaluate(() => window.__importClicks), 1);
    await page.evaluate(() => {
      document.getElementById("import-audio-btn").disabled = true;
    });
    await s.emit("native-menu-action", "import-audio");
    await s.emit("native-menu-action", "no-such-action");
    await s.emit("native-menu-action", { action: "import-audio" });
    assert.equal(await page.evaluate(() => window.__importClicks), 1);
    assert.deepEqual(await toasts(page), ["Operation failed"]);
    await s.close();
  });

  test("the error log export: the saved path, or the failure kept and shown", async () => {
    const s = await harness.open("index.html", {
      shell: {
        "client-logs:export-current": {
          value: {
            ok: true,
            filePath: "/home/u/Downloads/kestan-errors.ndjson",
            sourcePath: "/data/client-errors.ndjson",
          },
        },
      },
    });
    const { page } = s;
    await s.emit("native-menu-action", "export-error-log");
    assert.deepEqual(await firstToasts(page), [
      "Error log exported: \u2066/home/u/Downloads/kestan-errors.ndjson\u2069",
    ]);

    await page.evaluate(() => {
      window.__fakeShell.answer("client-logs:export-current", { ok: false, error: "暂无错误日志" });
      window.__fakeShell.reject("client-logs:save", "disk is full");
    });
    await s.emit("native-menu-action", "export-error-log");
    // The first toast may have left by now on the page's own clock.
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#toast-container .toast")].some((el) => el.textContent === "disk is full"),
    );
    const ring = await page.evaluate(() => JSON.parse(localStorage.getItem("kestan_client_error_log_v1")));
    const entry = ring.find((e) => e.source === "native-menu");
    assert.equal(entry.message, "export client log failed: disk is full");
    await s.close();
  });
});

describe("sign-in", () => {
  const probe = (page, operation, ...args) =>
    page.evaluate(([op, a]) => window.__kestanProbe[op](...a), [operation, args]);

  async function submit(page, email, password) {
    await page.fill("#auth-email", email);
    await page.fill("#auth-password", password);
    await page.press("#auth-password", "Enter");
  }

  async function errorAfter(page, action) {
    await page.evaluate(() => {
      document.getElementById("auth-error").textContent = "";
    });
    await action();
    await page.waitForFunction(() => document.getElementById("auth-error").textContent !== "");
    return text(page, "#auth-error");
  }

  test("a password sign-in: refusals mapped in any letter case, then the user, the event and the token", async () => {
    const s = await harness.open("index.html");
    const { page } = s;
    await page.waitForSelector("#auth-toolbar-btn:not([hidden])");
    assert.equal(await text(page, "#auth-toolbar-btn"), "Log in");
    await page.click("#auth-toolbar-btn");
    assert.equal(await shown(page, "auth-panel-overlay"), true);
    assert.equal(await text(page, "#auth-panel-title"), "Log in to Kestan");

    assert.equal(await errorAfter(page, () => page.click("#auth-submit-btn")), "Please enter email and password");
    assert.equal(await errorAfter(page, () => submit(page, ANN.email, "wrong")), "Incorrect email or password");
    fake.failNext("/token", 400, { code: "email_not_confirmed", message: "EMAIL NOT CONFIRMED" });
    assert.equal(
      await errorAfter(page, () => submit(page, ANN.email, ANN.password)),
      "Email is not confirmed. Please check your verification email.",
    );
    fake.failNext("/token", 429, { code: "over_request_rate_limit", message: "Request Rate Limit reached" });
    assert.equal(
      await errorAfter(page, () => submit(page, ANN.email, ANN.password)),
      "Too many attempts. Please try again later.",
    );
    fake.failNext("/token", 400, { code: "odd", message: "The moon is in the way" });
    assert.equal(await errorAfter(page, () => submit(page, ANN.email, ANN.password)), "The moon is in the way");
    assert.equal(await shown(page, "auth-panel-overlay"), true, "the panel stays open on a refusal");

    await submit(page, `  ${ANN.email} `, ANN.password);
    await page.waitForFunction(() => document.getElementById("auth-panel-overlay").hidden);
    assert.equal(await page.$eval("#auth-toolbar-btn .auth-user-initial", (el) => el.textContent), "A");
    assert.equal(await page.$eval("#auth-toolbar-btn .auth-user-name", (el) => el.textContent), "Ann Lee");
    assert.equal(await text(page, "#auth-error"), "");

    const login = fake.requests.filter((r) => r.path === "/token" && r.query.grant_type === "password").at(-1);
    assert.deepEqual(
      [login.body.email, login.body.password, login.headers.apikey],
      [ANN.email, ANN.password, fake.key],
    );
    const issued = fake.issued.at(-1);
    assert.deepEqual(await probe(page, "authHeaders", { "X-Other": "1" }), {
      "X-Other": "1",
      Authorization: `Bearer ${issued.accessToken}`,
    });
    assert.equal(await probe(page, "requireSignedIn"), true);

    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/analytics/track");
    const event = JSON.parse(
      harness.api.requests.find((r) => r.method === "POST" && r.path === "/api/analytics/track").body,
    );
    const userId = (await probe(page, "currentUser")).id;
    assert.deepEqual(
      { ...event, event_id: typeof event.event_id, event_time: typeof event.event_time },
      {
        event_id: "string",
        event_name: "auth_login_succeeded",
        event_time: "string",
        platform: "desktop",
        user_id: userId,
        session_id: null,
        app_version: null,
        props: { method: "password" },
      },
    );
    await page.waitForFunction(() =>
      window.__fakeShell.channelCalls("ui-prefs:set").some((c) => c.payload.userEmail === "ann@example.com"),
    );

    // The user menu: the e-mail, closed by a click elsewhere, and sign-out.
    await page.click("#auth-toolbar-btn");
    assert.equal(await shown(page, "auth-user-menu"), true);
    assert.equal(await text(page, "#auth-user-menu-email"), ANN.email);
    await page.click("#session-empty-state");
    assert.equal(await shown(page, "auth-user-menu"), false);
    await page.click("#auth-toolbar-btn");
    await page.click("#auth-signout-btn");
    await page.waitForFunction(() => document.getElementById("auth-toolbar-btn").textContent === "Log in");
    const logout = fake.requests.find((r) => r.method === "POST" && r.path === "/logout");
    assert.equal(logout.headers.authorization, `Bearer ${issued.accessToken}`);
    assert.deepEqual(await probe(page, "authHeaders", {}), {});
    assert.equal((await prefWrites(s, "userEmail")).at(-1), "");
    await s.close({ expectedErrors: [REFUSED] });
  });

  test("sign-up asks for the e-mail confirmation; its refusals are mapped", async () => {
    const s = await harness.open("index.html");
    const { page } = s;
    await page.click("#auth-toolbar-btn");
    await page.click("#auth-switch-link");
    assert.deepEqual(
      [
        await text(page, "#auth-panel-title"),
        await text(page, "#auth-submit-btn"),
        await text(page, "#auth-switch-link"),
      ],
      ["Sign up for Kestan", "Sign up", "Have an account? Log in"],
    );
    assert.equal(
      await errorAfter(page, () => submit(page, ANN.email, "whatever1")),
      "This email is already registered",
    );
    assert.equal(
      await errorAfter(page, () => submit(page, "new@example.com", "123")),
      "Password must be at least 6 characters",
    );

    await submit(page, "new@example.com", "secret-enough");
    await page.waitForFunction(() => document.getElementById("auth-info").textContent !== "");
    assert.equal(
      await text(page, "#auth-info"),
      "Sign-up successful. Please confirm your email, then return to log in.",
    );
    assert.equal(await text(page, "#auth-error"), "");
    const signup = fake.requests.filter((r) => r.path === "/signup").at(-1);
    assert.equal(signup.body.code_challenge_method, "s256");
    assert.match(signup.body.code_challenge, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(await text(page, "#auth-toolbar-btn"), "Log in", "not signed in before the confirmation");

    // Language switches relabel the panel in its mode.
    await s.emit("set-language", "zh-CN");
    assert.deepEqual(
      [await text(page, "#auth-panel-title"), await text(page, "#auth-submit-btn")],
      ["注册 Kestan", "注册"],
    );
    // A click beside the panel closes it and empties its lines.
    await page.mouse.click(5, 790);
    assert.equal(await shown(page, "auth-panel-overlay"), false);
    assert.equal(await text(page, "#auth-info"), "");
    await s.close({ expectedErrors: [REFUSED] });
  });

  test("a stored session comes back at start: avatar and name as given, never as markup", async () => {
    const hostile = "<img src=x onerror=window.__xss=1>";
    fake.addUser({
      email: "mallory@example.com",
      password: "pw-123456",
      metadata: { full_name: hostile, avatar_url: AVATAR },
    });
    const session = fake.issueSession("mallory@example.com");
    const s = await harness.open("index.html", { storage: { [SESSION_KEY]: JSON.stringify(session) } });
    const { page } = s;
    await page.waitForSelector("#auth-toolbar-btn .auth-user-avatar");
    const button = await page.$eval("#auth-toolbar-btn", (el) => ({
      images: [...el.querySelectorAll("img")].map((img) => [
        img.className,
        img.getAttribute("src"),
        img.getAttribute("alt"),
      ]),
      name: el.querySelector(".auth-user-name").textContent,
    }));
    assert.deepEqual(button, { images: [["auth-user-avatar", AVATAR, ""]], name: hostile });
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.waitForFunction(() =>
      window.__fakeShell.channelCalls("ui-prefs:set").some((c) => c.payload.userEmail === "mallory@example.com"),
    );
    await s.emit("set-language", "ar");
    assert.equal(
      await page.$eval("#auth-toolbar-btn .auth-user-name", (el) => el.textContent),
      hostile,
      "a language switch keeps the user",
    );
    await s.close();
  });

  test("an expired stored session is renewed for the token", async () => {
    const stale = fake.issueSession(ANN.email, -60);
    const s = await harness.open("index.html", { storage: { [SESSION_KEY]: JSON.stringify(stale) } });
    const headers = await probe(s.page, "authHeaders", {});
    const renewed = fake.issued.at(-1);
    assert.notEqual(renewed.accessToken, stale.access_token);
    assert.deepEqual(headers, { Authorization: `Bearer ${renewed.accessToken}` });
    const refresh = fake.requests.find(
      (r) => r.method === "POST" && r.path === "/token" && r.query.grant_type === "refresh_token",
    );
    assert.equal(refresh.body.refresh_token, stale.refresh_token);
    await s.close();
  });

  test("forgotten password opens the reset page of the AI server; a refusal is shown", async () => {
    const s = await harness.open("index.html");
    const { page } = s;
    await page.click("#auth-toolbar-btn");
    await page.fill("#auth-email", "  ann+1@example.com ");
    await page.click("#auth-forgot-link");
    await page.waitForFunction(() => document.getElementById("auth-info").textContent !== "");
    assert.equal(await text(page, "#auth-info"), "Password reset page opened. Continue in your browser.");
    assert.deepEqual((await s.calls("open-url"))[0].payload, {
      url: `${AI_SERVER}/reset-password?email=ann%2B1%40example.com`,
    });
    await page.evaluate(() => window.__fakeShell.reject("open-url", "refused: not a web address"));
    assert.equal(await errorAfter(page, () => page.click("#auth-forgot-link")), "refused: not a web address");
    assert.equal(await text(page, "#auth-info"), "");
    await s.close();
  });

  test("an AI action while signed out opens the panel and says why", async () => {
    const s = await harness.open("index.html");
    const { page } = s;
    await page.waitForSelector("#auth-toolbar-btn:not([hidden])");
    assert.equal(await probe(page, "requireSignedIn"), false);
    assert.equal(await shown(page, "auth-panel-overlay"), true);
    assert.deepEqual(await toasts(page), ["Please log in before requesting transcription or summaries."]);
    await s.close();
  });
});

describe("a build without a sign-in key", () => {
  let plain;
  before(async () => {
    const dist = await buildPages({ outDir: path.join(folder, "plain") });
    plain = await startHarness({ dist });
  });
  after(async () => {
    await plain?.stop();
  });

  test("no sign-in button; AI actions say the build has no sign-in, without a panel and no token", async () => {
    const s = await plain.open("index.html");
    const { page } = s;
    await page.waitForFunction(() => window.__kestanProbe !== undefined);
    assert.equal(await page.evaluate(() => window.__kestanProbe.requireSignedIn()), false);
    assert.deepEqual(await toasts(page), [
      "This build has no sign-in configured, so it cannot request transcription or summaries.",
    ]);
    assert.equal(await shown(page, "auth-toolbar-btn"), false);
    assert.equal(await shown(page, "auth-panel-overlay"), false);
    assert.deepEqual(await page.evaluate(() => window.__kestanProbe.authHeaders({ a: "1" })), { a: "1" });
    assert.equal(await page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith("kestan.auth"))), false);
    await s.close();
  });

  test("the AI buttons say so in the user's language", async () => {
    plain.api.state.sessions = [
      {
        id: 3,
        name: "Weekly",
        start_time: 1735787045,
        end_time: 1735787105,
        file_path: "/home/u/.local/share/com.tovix.kestan/datas/Sessions/session_3.m4a",
        created_at: "2025-01-02 03:04:05",
        ai_status: null,
        ai_error: null,
      },
    ];
    plain.api.route("GET", "/api/sessions", () => ({ status: 200, body: plain.api.state.sessions }));
    plain.api.route("GET", "/api/sessions/3", () => ({
      status: 200,
      body: { ...plain.api.state.sessions[0], transcription_text: "", session_analysis_templates: [] },
    }));
    plain.api.route("GET", "/api/sessions/3/transcription", () => ({
      status: 200,
      body: { transcription_text: null },
    }));
    plain.api.route("GET", "/api/sessions/3/waveform", () => ({ status: 200, body: { duration: 0, peaks: [] } }));
    const texts = {
      "zh-CN": "此版本未配置登录服务，无法发起转写或纪要请求。",
      en: "This build has no sign-in configured, so it cannot request transcription or summaries.",
      ar: "لم يُهيَّأ تسجيل الدخول في هذا الإصدار، لذا لا يمكنه طلب التفريغ أو الملخصات.",
    };
    for (const [language, text] of Object.entries(texts)) {
      const s = await plain.open("index.html", { language });
      const { page } = s;
      await page.click('.session-item[data-id="3"]');
      for (const button of ["#session-ai-run-btn", '.tab-empty-action[data-empty-action="transcript"]']) {
        await page.evaluate(() => {
          for (const t of document.querySelectorAll(".toast")) t.remove();
        });
        await page.click(button);
        await page.waitForFunction(() => document.querySelector(".toast") !== null);
        assert.deepEqual(await toasts(page), [text], `${language} ${button}`);
      }
      const starts = plain.api.requests.filter((r) => r.method === "POST" && r.path.startsWith("/api/sessions/3/"));
      assert.deepEqual(starts, [], "nothing is started");
      await s.close({ expectedErrors: [/status of 404/] });
    }
  });

  test("an e-mail stored by a build with sign-in is cleared and not offered for feedback", async () => {
    const shell = { "ui-prefs:get": { value: { userEmail: "ann@example.com" } } };
    const s = await plain.open("index.html", { shell });
    await s.page.waitForFunction(() =>
      window.__fakeShell.channelCalls("ui-prefs:set").some((c) => c.payload && "userEmail" in c.payload),
    );
    assert.deepEqual(
      (await s.calls("ui-prefs:set")).filter((c) => "userEmail" in c.payload).map((c) => c.payload),
      [{ userEmail: "" }],
    );
    await s.close();
    const f = await plain.open("feedback-dialog.html", { shell });
    await f.page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:get").length === 1);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await f.page.inputValue("#feedback-email"), "");
    await f.close();
  });
});
