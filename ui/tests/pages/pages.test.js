// The built pages in headless Chromium, each under the shell's policy, with the fake shell
// and the start-up globals as the shell injects them.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import { DIST, startHarness } from "../support/browser.js";

const PAGES = {
  "index.html": null,
  "silence-dialog.html": "silence.title",
  "sensitivity-dialog.html": "sensitivity.title",
  "hotwords-dialog.html": "hotwords.title",
  "retention-dialog.html": "retention.title",
  "voice-profile-dialog.html": "voiceProfileDialog.title",
  "feedback-dialog.html": "feedbackDialog.title",
  "theme-dialog.html": "themeDialog.title",
  "templates-dialog.html": "templates.title",
};
const LANGS = { "zh-CN": "ltr", en: "ltr", ar: "rtl" };

function textIn(language, key) {
  setLanguage(language);
  return translate(key);
}

// Every translated text and attribute of the page, with its key.
function labels(page) {
  return page.evaluate(() => {
    const out = [];
    const attributes = {
      "data-i18n": null,
      "data-i18n-title": "title",
      "data-i18n-placeholder": "placeholder",
      "data-i18n-aria-label": "aria-label",
    };
    for (const [marker, target] of Object.entries(attributes)) {
      for (const el of document.querySelectorAll(`[${marker}]`)) {
        out.push({
          key: el.getAttribute(marker),
          shown: target ? el.getAttribute(target) : el.textContent,
          where: `${el.id || el.tagName} ${marker}`,
        });
      }
    }
    return out;
  });
}

function accentOf(page, selector = "html") {
  // The accent as a colour in force, whatever way the style sheet wrote it.
  return page.evaluate((sel) => {
    const probe = document.createElement("span");
    probe.style.color = "var(--accent)";
    document.querySelector(sel === "html" ? "body" : sel).append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, selector);
}

const RGB = { blue: "rgb(0, 122, 255)", pink: "rgb(236, 72, 153)", green: "rgb(34, 197, 94)" };

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

describe("the built pages", () => {
  test("carry only external module scripts", async () => {
    for (const name of Object.keys(PAGES)) {
      const html = await readFile(`${DIST}/${name}`, "utf8");
      const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
      assert.ok(scripts.length >= 1, name);
      for (const tag of scripts) assert.match(tag, /type="module"[^>]*src="\.\/assets\/[^"]+\.js"/, `${name}: ${tag}`);
      assert.doesNotMatch(html, /<script\b[^>]*>[^<]+<\/script>/, `${name} has an inline script`);
      assert.doesNotMatch(html, /\son[a-z]+=/i, `${name} has an inline event handler`);
    }
  });

  for (const [language, dir] of Object.entries(LANGS)) {
    test(`every page loads in ${language}, labelled from the catalogue, without an error`, async () => {
      await Promise.all(
        Object.entries(PAGES).map(async ([name, titleKey]) => {
          const s = await harness.open(name, { language });
          const { page } = s;
          assert.equal(await page.getAttribute("html", "lang"), language, name);
          assert.equal(await page.getAttribute("html", "dir"), dir, name);
          assert.equal(await page.title(), titleKey ? textIn(language, titleKey) : "Kestan", name);
          const shown = await labels(page);
          assert.ok(shown.length >= 3, name);
          for (const { key, shown: text, where } of shown) {
            const want = textIn(language, key);
            assert.notEqual(want, key, `${name}: ${where} names no text: ${key}`);
            assert.equal(text, want, `${name}: ${where}`);
          }
          await s.close();
        }),
      );
    });
  }
});

describe("the first frame", () => {
  test("nothing of a page is painted before its texts are in the user's language", async () => {
    for (const name of ["index.html", "voice-profile-dialog.html", "silence-dialog.html"]) {
      const s = await harness.open(name, { language: "ar" });
      const { page } = s;
      const visibility = () => page.evaluate(() => getComputedStyle(document.body).visibility);
      assert.equal(await visibility(), "visible", name);
      assert.equal(await page.getAttribute("html", "dir"), "rtl", name);
      // Without its script the page keeps the markup's Chinese: it stays unpainted.
      const scripts = /\/assets\/.*\.js(\?.*)?$/;
      await page.route(scripts, (route) => route.abort());
      await page.reload({ waitUntil: "load" });
      assert.equal(await visibility(), "hidden", name);
      await page.unroute(scripts);
      await s.close({ expectedErrors: [/.*/] });
    }
  });
});

describe("right to left", () => {
  test("Arabic mirrors the main page but the level strip and its times run left to right", async () => {
    const s = await harness.open("index.html", { language: "ar" });
    const { page } = s;
    const layout = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const dir = (sel) => getComputedStyle(document.querySelector(sel)).direction;
      return {
        body: dir("body"),
        strip: dir(".level-strip-row"),
        container: dir("#waveform-container"),
        startLabel: dir("#time-start-label"),
        tip: dir("#handle-time-left"),
        panLeft: box("wave-pan-left").left,
        strip_: box("waveform-container").left,
        panRight: box("wave-pan-right").left,
        start: box("time-start-label").left,
        end: box("time-end-label").left,
        list: box("session-list-panel").left,
        detail: box("session-empty-state").left,
        search: getComputedStyle(document.getElementById("session-list-search-input")).textAlign,
      };
    });
    assert.equal(layout.body, "rtl");
    assert.deepEqual([layout.strip, layout.container, layout.startLabel, layout.tip], ["ltr", "ltr", "ltr", "ltr"]);
    assert.ok(
      layout.panLeft < layout.strip_ && layout.strip_ < layout.panRight,
      "pan buttons: back on the left, forward on the right",
    );
    assert.ok(layout.start < layout.end, "the window's start time is on the left");
    assert.ok(layout.list > layout.detail, "the session list moves to the right");
    assert.equal(layout.search, "right");
    await s.close();
  });
});

describe("themes", () => {
  test("a stored theme applies at start; set-theme recolours and blue removes the attribute", async () => {
    for (const name of ["index.html", "silence-dialog.html", "feedback-dialog.html"]) {
      const s = await harness.open(name, { shell: { "ui-prefs:get": { value: { theme: "green" } } } });
      const { page } = s;
      await page.waitForFunction(() => document.documentElement.dataset.theme === "green");
      assert.equal(await accentOf(page), RGB.green, name);
      await s.emit("set-theme", "pink");
      assert.equal(await page.getAttribute("html", "data-theme"), "pink", name);
      assert.equal(await accentOf(page), RGB.pink, name);
      await s.emit("set-theme", "blue");
      assert.equal(await page.getAttribute("html", "data-theme"), null, name);
      assert.equal(await accentOf(page), RGB.blue, name);
      await s.emit("set-theme", "");
      assert.equal(await page.getAttribute("html", "data-theme"), null, name);
      await s.emit("set-theme", "no_such_theme");
      assert.equal(await page.getAttribute("html", "data-theme"), "no_such_theme", name);
      assert.equal(await accentOf(page), RGB.blue, `${name}: a theme without a rule keeps the default accent`);
      await s.close();
    }
  });

  test("the main page keeps the theme it was told in the preferences", async () => {
    const s = await harness.open("index.html");
    await s.emit("set-theme", "pink");
    await s.page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:set").length > 0);
    assert.deepEqual(await s.calls("ui-prefs:set"), [{ channel: "ui-prefs:set", payload: { theme: "pink" } }]);
    await s.close();
  });

  test("the theme dialog shows every theme in its own colour and takes none", async () => {
    const s = await harness.open("theme-dialog.html", { shell: { "ui-prefs:get": { value: { theme: "pink" } } } });
    const { page } = s;
    await s.emit("set-theme", "green");
    assert.equal(await page.getAttribute("html", "data-theme"), null);
    const rows = await page.$$eval(".theme-row", (els) =>
      els.map((el) => [
        el.dataset.themeId,
        el.querySelector(".theme-name").textContent,
        getComputedStyle(el.querySelector(".theme-dot")).backgroundColor,
      ]),
    );
    assert.deepEqual(
      rows.map((r) => r[0]),
      ["blue", "deep_dark", "warm_studio", "minimal_mono", "green", "pink"],
    );
    assert.deepEqual(rows[5], ["pink", "Pink", RGB.pink]);
    await s.emit("set-language", "zh-CN");
    assert.equal(await page.textContent('.theme-row[data-theme-id="pink"] .theme-name'), "粉红");
    await s.close();
  });

  // One table of colours: every page takes each theme's pair, and the picker's swatch shows it.
  test("each theme has the same accent and hover colour on every page and in its swatch", async () => {
    const colours = {
      blue: ["rgb(0, 122, 255)", "rgb(0, 102, 204)"],
      deep_dark: ["rgb(124, 92, 252)", "rgb(106, 72, 232)"],
      warm_studio: ["rgb(192, 104, 50)", "rgb(168, 88, 40)"],
      minimal_mono: ["rgb(17, 17, 17)", "rgb(51, 51, 51)"],
      green: ["rgb(34, 197, 94)", "rgb(22, 163, 74)"],
      pink: ["rgb(236, 72, 153)", "rgb(219, 39, 119)"],
    };
    const picker = await harness.open("theme-dialog.html");
    await picker.page.waitForFunction(() => document.querySelectorAll(".theme-row").length === 6);
    const swatches = await picker.page.$$eval(".theme-row", (els) =>
      els.map((el) => [el.dataset.themeId, getComputedStyle(el.querySelector(".theme-dot")).backgroundColor]),
    );
    assert.deepEqual(
      swatches,
      Object.entries(colours).map(([id, [accent]]) => [id, accent]),
    );
    await picker.close();
    const pair = (page) =>
      page.evaluate(() =>
        ["--accent", "--accent-hover"].map((token) => {
          const probe = document.createElement("span");
          probe.style.color = `var(${token})`;
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return colour;
        }),
      );
    for (const name of ["index.html", "templates-dialog.html"]) {
      const s = await harness.open(name);
      for (const [theme, expected] of Object.entries(colours)) {
        await s.emit("set-theme", theme);
        assert.deepEqual(await pair(s.page), expected, `${name}: ${theme}`);
      }
      await s.close();
    }
  });

  test("a refused preference read leaves the page in the default theme, without an error", async () => {
    const s = await harness.open("hotwords-dialog.html", {
      shell: { "ui-prefs:get": { reject: "cannot create the folder" } },
    });
    await s.page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:get").length === 1);
    assert.equal(await s.page.getAttribute("html", "data-theme"), null);
    assert.equal(await accentOf(s.page), RGB.blue);
    await s.close();
  });
});

describe("language events", () => {
  test("set-language relabels a dialog; a payload that is no code means English", async () => {
    const s = await harness.open("silence-dialog.html", { language: "zh-CN" });
    const { page } = s;
    const heading = () => page.textContent("h1");
    assert.equal(await heading(), "静音自动停止时间");
    await s.emit("set-language", "en");
    assert.equal(await heading(), "Stop after silence");
    assert.equal(await page.title(), "Silence Stop Duration");
    await s.emit("set-language", "ar");
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    assert.equal(await page.textContent("#btn-save"), "حفظ");
    await s.emit("set-language", 42);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.getAttribute("html", "dir"), "ltr");
    assert.equal(await page.evaluate(() => localStorage.getItem("kestan.language")), "en");
    await s.close();
  });

  test("the main page takes its stored language and keeps the one it is told", async () => {
    const s = await harness.open("index.html", {
      language: "en",
      shell: { "ui-prefs:get": { value: { language: "ar" } } },
    });
    const { page } = s;
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    assert.equal(await page.textContent("#refresh-btn"), "تحديث");
    await s.emit("set-language", "zh-CN");
    assert.equal(await page.textContent("#refresh-btn"), "刷新");
    await s.emit("set-language", null);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.deepEqual(await s.calls("ui-prefs:set"), [{ channel: "ui-prefs:set", payload: { language: "zh-CN" } }]);
    await s.close();
  });
});

describe("the page modules in the browser", () => {
  test("a bridge refusal reaches the caller as plain text", async () => {
    const s = await harness.open("theme-dialog.html", {
      shell: { "voice-profile:enroll": { reject: "正在录音，无法录入声纹" } },
    });
    const caught = await s.page.evaluate(async () => {
      const { ipc } = await import("/src/shared/native.js");
      try {
        await ipc.invoke("voice-profile:enroll");
        return null;
      } catch (error) {
        return { type: typeof error, error };
      }
    });
    assert.deepEqual(caught, { type: "string", error: "正在录音，无法录入声纹" });
    await s.close();
  });

  test("apiClient reaches the API across origins with the token and reads its errors", async () => {
    const { api } = harness;
    api.route("GET", "/api/sessions/7", { status: 404, body: { detail: "Session not found" } });
    api.route("POST", "/api/sessions", (req) => ({ status: 200, body: { id: 8, got: JSON.parse(req.body) } }));
    const s = await harness.open("index.html");
    const seen = await s.page.evaluate(async () => {
      const { apiBase, apiClient, apiFetch } = await import("/src/shared/native.js");
      const out = {};
      try {
        await apiClient.get(`${apiBase}/api/sessions/7`);
      } catch (e) {
        out.missing = [e.message, e.response.status];
      }
      out.created = (
        await apiClient.post(`${apiBase}/api/sessions`, { name: "a" }, { params: { _: 5, skip: null } })
      ).data;
      const bare = await fetch(`${apiBase}/api/status`);
      out.bare = [bare.status, await bare.json()];
      out.fetched = (await apiFetch(`${apiBase}/api/status`)).status;
      return out;
    });
    assert.deepEqual(seen.missing, ["Session not found", 404]);
    assert.deepEqual(seen.created, { id: 8, got: { name: "a" } });
    assert.deepEqual(seen.bare, [403, { detail: "Forbidden: missing or invalid API token" }]);
    assert.equal(seen.fetched, 200);
    const post = api.requests.find((r) => r.method === "POST" && r.path === "/api/sessions");
    assert.deepEqual(post.query, { _: "5" });
    assert.equal(post.headers["x-kestan-token"], harness.api.token);
    assert.equal(post.headers.origin, harness.site.origin);
    assert.ok(
      api.requests.some((r) => r.method === "OPTIONS" && r.path === "/api/sessions"),
      "a preflight went first",
    );
    // The browser reports the two refused requests itself.
    await s.close({ expectedErrors: [/status of 404/, /status of 403/] });
  });

  test("a dropped connection passes through unchanged; a slow answer within the time-out arrives", async () => {
    harness.api.route("GET", "/api/levels-dropped", { fail: true });
    harness.api.route("GET", "/api/levels-slow", { delayMs: 150, status: 200, body: { items: [] } });
    const s = await harness.open("index.html");
    const seen = await s.page.evaluate(async () => {
      const { apiBase, apiClient } = await import("/src/shared/native.js");
      const dropped = await apiClient
        .get(`${apiBase}/api/levels-dropped`, { timeout: 5000 })
        .catch((e) => [e.name, "response" in e]);
      const slow = (await apiClient.get(`${apiBase}/api/levels-slow`, { timeout: 5000 })).data;
      return { dropped, slow };
    });
    assert.deepEqual(seen, { dropped: ["TypeError", false], slow: { items: [] } });
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });

  test("a request that gets no answer times out on the page's clock", async () => {
    harness.api.route("GET", "/api/levels-hang", { hang: true });
    const s = await harness.open("index.html", { clock: { time: Date.now() }, pauseClock: true });
    await s.page.evaluate(async () => {
      const { apiBase, apiClient } = await import("/src/shared/native.js");
      window.__outcome = apiClient.get(`${apiBase}/api/levels-hang`, { timeout: 8000 }).then(
        () => "answered",
        (e) => e.message,
      );
      window.__outcome.then(() => {
        window.__settled = true;
      });
    });
    await harness.api.waitFor((r) => r.method === "GET" && r.path === "/api/levels-hang");
    await s.page.clock.runFor(7999);
    assert.equal(await s.page.evaluate(() => window.__settled === true), false, "still waiting before 8000 ms");
    await s.page.clock.runFor(1);
    assert.equal(await s.page.evaluate(() => window.__outcome), "timeout of 8000ms exceeded");
    await s.close();
  });
});

describe("error capture", () => {
  test("the main page records window errors, rejections and console errors", async () => {
    const s = await harness.open("index.html", {
      clock: { time: new Date("2026-05-06T07:08:09.010Z") },
      pauseClock: true,
    });
    const { page } = s;
    await page.evaluate(() => {
      // A listener's exception is reported to the window, not to the one who dispatched.
      const target = document.createElement("button");
      target.addEventListener("click", () => {
        throw new Error("thrown\nacross lines");
      });
      target.click();
      Promise.reject(new Error("not handled"));
      console.error("drawing failed:", { code: 3 });
    });
    await page.waitForFunction(() => window.__fakeShell.channelCalls("client-logs:append").length === 3);
    const ring = await page.evaluate(() => JSON.parse(localStorage.getItem("kestan_client_error_log_v1")));
    const appended = (await s.calls("client-logs:append")).map((c) => JSON.parse(c.payload.entry));
    assert.deepEqual(appended, ring);
    const byMessage = Object.fromEntries(ring.map((e) => [e.message, e]));
    const thrown = ring.find((e) => e.message.endsWith("thrown across lines"));
    assert.ok(thrown, JSON.stringify(ring));
    assert.ok(byMessage['drawing failed: | {"code":3}']);
    for (const entry of ring) {
      assert.equal(entry.source, "main-app");
      assert.equal(entry.level, "error");
      assert.equal(entry.ts, "2026-05-06T07:08:09.010Z");
    }
    assert.match(thrown.stack, /^Error: thrown across lines at /);
    assert.deepEqual(Object.keys(thrown.meta), ["filename", "lineno", "colno"]);
    assert.ok(thrown.meta.lineno > 0);
    assert.match(byMessage["not handled"].stack, /^Error: not handled/);
    await s.close({ expectedErrors: [/thrown/, /not handled/, /drawing failed/] });
  });

  test("a dialog without the capture records nothing", async () => {
    const s = await harness.open("silence-dialog.html");
    await s.page.evaluate(() => console.error("not kept"));
    assert.equal(await s.page.evaluate(() => localStorage.getItem("kestan_client_error_log_v1")), null);
    assert.deepEqual(await s.calls("client-logs:append"), []);
    await s.close({ expectedErrors: [/not kept/] });
  });
});
