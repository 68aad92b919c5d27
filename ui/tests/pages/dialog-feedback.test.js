// The feedback dialog in headless Chromium against the fake API and the fake shell: the body
// it sends, the stored address, the error summary and log reference, the relay's refusals in
// the user's language, a failure without an answer, and the log export.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { startHarness } from "../support/browser.js";
import { buildPages } from "../support/build-pages.js";

const PAGE = "feedback-dialog.html";
const ROUTE = "/api/feedback/submit";
const NOW = new Date("2026-05-06T07:08:09.010Z");

// Pages of a build with sign-in, whose signed-in user's address the dialog offers (a build
// without sign-in offers none: the account tests).
let harness;
let folder;
before(async () => {
  folder = await mkdtemp(path.join(tmpdir(), "kestan-feedback-pages-"));
  await buildPages({ outDir: folder, signInUrl: "http://127.0.0.1:9", signInKey: "public-key" });
  harness = await startHarness({ dist: folder });
});
after(async () => {
  await harness?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

const ring = (entries) =>
  JSON.stringify(
    entries.map(([ts, source, message]) => ({ ts, level: "error", source, message, stack: "", meta: null })),
  );
const submissions = () => harness.api.requests.filter((r) => r.method === "POST" && r.path === ROUTE);
const message = (page) => page.textContent("#err");
const untilMessage = (page) => page.waitForFunction(() => document.getElementById("err").textContent !== "");

async function openWith(options = {}) {
  const s = await harness.open(PAGE, options);
  await s.page.setViewportSize({ width: 440, height: 480 });
  await s.page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:get").length === 1);
  return s;
}

describe("submitting", () => {
  test("sends the trimmed text with its context, the stored address, the error summary and log reference, then closes", async () => {
    harness.api.requests.length = 0;
    harness.api.route("POST", ROUTE, () => ({ status: 200, body: { id: 7, request_id: "desktop-1" } }));
    const s = await openWith({
      clock: { time: NOW },
      pauseClock: true,
      shell: { "ui-prefs:get": { value: { theme: "pink", userEmail: "li.wei@example.com" } } },
      storage: {
        kestan_client_error_log_v1: ring([
          ["2026-05-06T07:00:00.000Z", "main-app", "drawing failed"],
          ["2026-05-06T07:01:00.000Z", "native-menu", "export client log failed: disk full"],
        ]),
        kestan_client_error_log_last_export: "/home/li/Downloads/kestan-client-errors-1.log",
      },
    });
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("feedback-email").value === "li.wei@example.com");
    assert.equal(await page.getAttribute("html", "data-theme"), "pink");
    assert.equal(
      await page.evaluate(() => document.activeElement.id),
      "feedback-body",
      "the focus starts in the text area",
    );
    assert.equal(
      await page.evaluate(
        () => !document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      ),
      true,
    );
    await page.keyboard.type("  录音在十分钟后停止了  ");
    await page.click("#btn-submit");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    assert.deepEqual(await s.calls("window:close"), [{ channel: "window:close", payload: { label: "feedback" } }]);

    const [request] = submissions();
    const body = JSON.parse(request.body);
    const nav = await page.evaluate(() => [navigator.userAgent, navigator.platform, navigator.language]);
    assert.deepEqual(Object.keys(body), [
      "body",
      "contact_email",
      "app_version",
      "platform",
      "client_locale",
      "source",
      "client_request_id",
      "client_error_summary",
      "client_log_ref",
    ]);
    assert.match(body.client_request_id, new RegExp(`^fb-${NOW.getTime()}-[0-9a-f]{1,8}$`));
    assert.deepEqual(
      { ...body, client_request_id: "" },
      {
        body: "录音在十分钟后停止了",
        contact_email: "li.wei@example.com",
        app_version: "1.1.4",
        platform: [nav[0], nav[1]].filter(Boolean).join(" | ").slice(0, 200),
        client_locale: nav[2],
        source: "desktop",
        client_request_id: "",
        client_error_summary:
          "[2026-05-06T07:01:00.000Z] native-menu: export client log failed: disk full\n[2026-05-06T07:00:00.000Z] main-app: drawing failed",
        client_log_ref: "/home/li/Downloads/kestan-client-errors-1.log",
      },
    );
    assert.equal(request.headers["content-type"], "application/json");
    assert.equal(request.headers.authorization, undefined, "the dialog sends no bearer token");
    assert.equal(request.headers["x-kestan-token"], harness.api.token);
    await s.close();
  });

  test("an empty address is null, no errors give an empty summary, no export a null reference", async () => {
    harness.api.requests.length = 0;
    harness.api.route("POST", ROUTE, { status: 200, body: { ok: true, request_id: "desktop-2" } });
    const s = await openWith();
    const { page } = s;
    // A trimmed text of exactly 5000 characters goes out.
    await page.evaluate(() => {
      document.getElementById("feedback-body").value = ` ${"字".repeat(5000)}\n`;
    });
    await page.fill("#feedback-email", "   ");
    await page.click("#btn-submit");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    const body = JSON.parse(submissions()[0].body);
    assert.equal(body.body, "字".repeat(5000));
    assert.deepEqual([body.contact_email, body.client_error_summary, body.client_log_ref], [null, "", null]);
    await s.close();
  });

  test("an empty or too long text is refused on the page and nothing is sent", async () => {
    harness.api.requests.length = 0;
    const s = await openWith();
    const { page } = s;
    assert.equal(await page.getAttribute("#feedback-body", "maxlength"), "5000");
    await page.fill("#feedback-body", "  \n ");
    await page.click("#btn-submit");
    assert.equal(await message(page), "Please enter your feedback.");
    // The text area takes no more than 5000; a longer value set by script is refused again.
    await page.evaluate(() => {
      document.getElementById("feedback-body").value = "a".repeat(5001);
    });
    await page.click("#btn-submit");
    assert.equal(await message(page), "Please keep feedback under 5000 characters.");
    assert.equal(await page.isDisabled("#btn-submit"), false);
    assert.deepEqual(submissions(), []);
    await s.close();
  });

  test("a refusal of the relay is a sentence in the user's language; its answer goes to the log", async () => {
    const detail = {
      detail: "反馈服务连接失败: Failed to connect to 127.0.0.1 port 8777 after 0 ms: Couldn't connect to server",
    };
    const unreachable = {
      en: "The feedback service could not be reached. Please try again later.",
      "zh-CN": "无法连接反馈服务，请稍后再试。",
      ar: "تعذّر الوصول إلى خدمة الملاحظات. يرجى المحاولة لاحقًا.",
    };
    const cases = [
      ["en", { status: 502, body: detail }, unreachable.en, `status 502: ${JSON.stringify(detail)}`],
      ["zh-CN", { status: 502, body: detail }, unreachable["zh-CN"], `status 502: ${JSON.stringify(detail)}`],
      ["ar", { status: 502, body: detail }, unreachable.ar, `status 502: ${JSON.stringify(detail)}`],
      ["en", { status: 503, body: "" }, unreachable.en, "status 503"],
      [
        "en",
        { status: 401, body: { detail: "invalid token" } },
        "Submission failed (401)",
        'status 401: {"detail":"invalid token"}',
      ],
      [
        "zh-CN",
        { status: 422, body: { detail: "body 太长" } },
        "提交失败（422）",
        'status 422: {"detail":"body 太长"}',
      ],
    ];
    for (const [language, plan, shown, logged] of cases) {
      harness.api.route("POST", ROUTE, plan);
      const s = await openWith({ language });
      const { page } = s;
      await page.fill("#feedback-body", "the strip stays empty");
      await page.click("#btn-submit");
      await untilMessage(page);
      const what = `${language} ${plan.status}`;
      assert.equal(await message(page), shown, what);
      assert.equal(await page.isDisabled("#btn-submit"), false, what);
      assert.deepEqual(await s.calls("window:close"), [], what);
      assert.equal(await page.inputValue("#feedback-body"), "the strip stays empty", what);
      const appended = (await s.calls("client-logs:append")).map((c) => JSON.parse(c.payload.entry));
      assert.deepEqual(
        appended.map((e) => [e.source, e.message]),
        [["feedback-dialog", `feedback submit failed: ${logged}`]],
        what,
      );
      await s.close({ expectedErrors: [/status of (502|401|503|422)/] });
    }
  });

  test("no answer at all: the failure's text and an entry in the error ring", async () => {
    harness.api.route("POST", ROUTE, { fail: true });
    const s = await openWith({ clock: { time: NOW }, pauseClock: true });
    const { page } = s;
    await page.fill("#feedback-body", "nothing arrives");
    await page.click("#btn-submit");
    await untilMessage(page);
    assert.equal(await message(page), "Submission failed. Check your network and try again.");
    assert.equal(await page.isDisabled("#btn-submit"), false);
    const entries = await page.evaluate(() => JSON.parse(localStorage.getItem("kestan_client_error_log_v1")));
    assert.equal(entries.length, 1);
    assert.deepEqual(
      { ...entries[0], stack: "" },
      {
        ts: NOW.toISOString(),
        level: "error",
        source: "feedback-dialog",
        message: "feedback submit failed: Failed to fetch",
        stack: "",
        meta: null,
      },
    );
    assert.match(entries[0].stack, /^TypeError: Failed to fetch/);
    const appended = (await s.calls("client-logs:append")).map((c) => JSON.parse(c.payload.entry));
    assert.deepEqual(appended, entries);
    assert.deepEqual(await s.calls("window:close"), []);
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });
});

describe("export and closing", () => {
  test("the native log's path is shown and kept; a cancelled save shows nothing", async () => {
    const path = "/home/li/Downloads/kestan-client-errors.log";
    const s = await openWith({
      shell: {
        "client-logs:export-current": { value: { ok: true, filePath: path, sourcePath: "/data/client-errors.ndjson" } },
      },
    });
    const { page } = s;
    await page.click("#btn-export-log");
    await untilMessage(page);
    // The path isolated left to right, as in every language's sentence.
    assert.equal(await message(page), `Error log exported: \u2066${path}\u2069`);
    assert.equal(await page.evaluate(() => localStorage.getItem("kestan_client_error_log_last_export")), path);

    await page.evaluate(() => {
      window.__fakeShell.answer("client-logs:export-current", { ok: false, error: "暂无错误日志" });
      window.__fakeShell.answer("client-logs:save", { ok: false, canceled: true });
      document.getElementById("err").textContent = "";
    });
    await page.click("#btn-export-log");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("client-logs:save").length === 1);
    assert.equal(await message(page), "");
    await s.close();
  });

  test("a failed export records an entry and shows its text", async () => {
    const s = await openWith({
      shell: {
        "client-logs:export-current": { reject: "copy failed" },
        "client-logs:save": { reject: "Downloads: Permission denied" },
      },
    });
    const { page } = s;
    await page.click("#btn-export-log");
    await untilMessage(page);
    assert.equal(await message(page), "Downloads: Permission denied");
    const entries = await page.evaluate(() => JSON.parse(localStorage.getItem("kestan_client_error_log_v1")));
    assert.deepEqual(
      entries.map((e) => [e.source, e.message]),
      [["feedback-dialog", "export client log failed: Downloads: Permission denied"]],
    );
    await s.close();
  });

  test("cancel closes and shows a refusal; Escape closes and ignores one", async () => {
    harness.api.requests.length = 0;
    const s = await openWith({ shell: { "window:close": { reject: "close request failed" } } });
    const { page } = s;
    await page.fill("#feedback-body", "never sent");
    await page.click("#btn-cancel");
    await untilMessage(page);
    assert.equal(await message(page), "close request failed");
    await page.evaluate(() => {
      document.getElementById("err").textContent = "";
    });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 2);
    assert.equal(await message(page), "");
    assert.deepEqual(
      (await s.calls("window:close")).map((c) => c.payload),
      [{ label: "feedback" }, { label: "feedback" }],
    );
    assert.deepEqual(submissions(), []);
    await s.close();
  });
});
