// The level strip of the main page in headless Chromium over the built page, the fake API
// and the fake shell, on a clock that moves only on the test's word.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

// Local times are read in UTC so that 03:04:05 UTC reads 03:04:05.
process.env.TZ = "UTC";
const { startHarness } = await import("../support/browser.js");
const { mediaAnswer, until, wav } = await import("../support/detail-page.js");

const T_MS = Date.UTC(2025, 0, 2, 3, 4, 5);
const T = T_MS / 1000;
const CLOCK = { time: T_MS };

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

beforeEach(() => {
  const { state, requests } = harness.api;
  state.levels = [];
  state.previewSegments = [];
  state.sessions = [];
  state.nextSessionId = 1;
  requests.length = 0;
});

// Runs body with a route answered by plan, then gives the route its own plan back.
async function withRoute(method, path, plan, body) {
  const replaced = harness.api.route(method, path, plan);
  try {
    return await body();
  } finally {
    harness.api.route(method, path, replaced);
  }
}

const toastsShown = (page, n) =>
  until(page, (count) => document.querySelectorAll("#toast-container .toast").length === count, n);

// Its close waits until every request of the page has been answered: one still on its way would
// reach the fake API after the next test cleared the record, as that test's own.
async function openMain(options = {}) {
  const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true, ...options });
  await until(s.page, () => document.getElementById("time-end-label").textContent !== "--:--");
  await s.page.clock.runFor(40);
  const close = s.close;
  s.close = async (closing) => {
    await s.quiet();
    await close(closing);
  };
  return s;
}

function strip(page) {
  return page.evaluate(() => {
    const r = document.getElementById("waveform-container").getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
}

function pixel(page, x, y) {
  return page.evaluate(
    ([px, py]) => {
      const canvas = document.getElementById("waveform");
      const ratio = canvas.width / canvas.getBoundingClientRect().width;
      return [
        ...canvas
          .getContext("2d")
          .getImageData(Math.floor(px * ratio), Math.floor(py * ratio), 1, 1)
          .data.slice(0, 3),
      ];
    },
    [x, y],
  );
}

function near(actual, expected, what) {
  const off = actual.some((value, i) => Math.abs(value - expected[i]) > 2);
  assert.ok(!off, `${what}: ${JSON.stringify(actual)} is not ${JSON.stringify(expected.map(Math.round))}`);
}

const over = (bg, rgb, alpha) => bg.map((c, i) => c * (1 - alpha) + rgb[i] * alpha);

function toasts(page) {
  return page.$$eval("#toast-container .toast", (nodes) => nodes.map((n) => n.textContent));
}

function buttons(page) {
  return page.evaluate(() => ({
    preview: !document.getElementById("preview-selection-btn").disabled,
    create: !document.getElementById("create-session-btn").disabled,
    box: document.getElementById("selection-box").hidden
      ? null
      : {
          width: parseFloat(document.getElementById("selection-box").style.width),
          drawing: document.getElementById("selection-box").classList.contains("selection-box--drawing"),
        },
  }));
}

// Presses at x0 (pixels into the strip), moves by each step in turn, optionally releases.
async function drag(page, x0, moves, { release = true } = {}) {
  const g = await strip(page);
  const y = g.top + g.height / 2;
  await page.mouse.move(g.left + x0, y);
  await page.mouse.down();
  for (const dx of moves) await page.mouse.move(g.left + x0 + dx, y);
  if (release) await page.mouse.up();
}

async function select(page, x0 = 200, dx = 300) {
  await drag(page, x0, [dx / 2, dx]);
  const state = await buttons(page);
  assert.equal(state.create, true, "a selection was made");
}

function lastBody(method, path) {
  const found = harness.api.requests.filter((r) => r.method === method && r.path === path);
  return found.length ? JSON.parse(found.at(-1).body) : null;
}

describe("drawing", () => {
  test("recorded bars in the accent, idle bars grey, nothing before the window", async () => {
    // 30 minutes of window (no stored choice): a recorded bar a quarter in, an idle one three
    // quarters in, and one a second before the window start.
    const start = T - 1800;
    harness.api.state.levels = [
      { timestamp: start - 1, level: 0.08, is_recording: true },
      { timestamp: start + 450, level: 0.05, is_recording: true },
      { timestamp: start + 1350, level: 0.05, is_recording: false },
    ];
    const s = await openMain();
    const { page } = s;
    const g = await strip(page);
    const request = harness.api.requests.find((r) => r.path === "/api/volume_data" && r.method === "GET");
    assert.deepEqual(
      [
        Number(request.query.start),
        Number(request.query.end),
        request.query.max_points,
        request.headers["cache-control"],
        request.headers.pragma,
      ],
      [start, T, "3200", "no-cache", "no-cache"],
    );
    const bg = [248, 248, 250];
    const mid = g.height / 2;
    const at = (t) => Math.floor(((t - start) / 1800) * g.width) + 1;
    // Half of the 24 px half height for a level of 0.05: inside at 11 px, outside at 13 px.
    near(await pixel(page, at(start + 450), mid - 11), over(bg, [0, 122, 255], 0.5), "recorded bar");
    near(await pixel(page, at(start + 1350), mid - 11), over(bg, [0, 0, 0], 0.15), "idle bar");
    near(await pixel(page, at(start + 450), mid - 13), bg, "above the bar");
    near(await pixel(page, 0, mid - 11), bg, "the item before the window");
    assert.equal(await page.textContent("#time-start-label"), "02:34");
    assert.equal(await page.textContent("#time-end-label"), "03:04");

    // A new theme redraws the bars in its accent.
    await s.emit("set-theme", "pink");
    await page.clock.runFor(40);
    near(await pixel(page, at(start + 450), mid - 11), over(bg, [236, 72, 153], 0.5), "recorded bar in pink");
    // Minimal Black's accent comes out of the built style sheet in its short form.
    await s.emit("set-theme", "minimal_mono");
    await page.clock.runFor(40);
    near(await pixel(page, at(start + 450), mid - 11), over(bg, [17, 17, 17], 0.5), "recorded bar in black");
    await s.close();
  });
});

describe("the time window", () => {
  test("a stored choice is applied at start; unknown values and the old ten minutes mean 30 minutes", async () => {
    for (const [stored, length] of [
      ["12", 43200],
      ["0.166667", 1800],
      ["7", 1800],
      [undefined, 1800],
    ]) {
      harness.api.requests.length = 0;
      const prefs = stored === undefined ? {} : { timeWindow: stored };
      const s = await openMain({ shell: { "ui-prefs:get": { value: prefs } } });
      await harness.api.waitFor((r) => r.path === "/api/volume_data");
      const request = harness.api.requests.find((r) => r.path === "/api/volume_data" && r.method === "GET");
      assert.equal(Number(request.query.end) - Number(request.query.start), length, String(stored));
      assert.deepEqual(await s.calls("ui-prefs:set"), [], "nothing is saved at start");
      await s.close();
    }
  });

  test("choosing, panning back and forth, and the return to live", async () => {
    const s = await openMain();
    const { page } = s;
    const windows = () =>
      harness.api.requests
        .filter((r) => r.path === "/api/volume_data" && r.method === "GET")
        .map((r) => [Math.round(Number(r.query.start) - T), Math.round(Number(r.query.end) - T)]);
    const panRightEnabled = () => page.evaluate(() => !document.getElementById("wave-pan-right").disabled);
    assert.equal(await panRightEnabled(), false, "live: nothing to the right");

    await page.click("#time-window-trigger");
    assert.equal(await page.getAttribute("#time-window-trigger", "aria-expanded"), "true");
    await page.click('#time-window-menu .menu-option[data-value="1"]');
    await until(page, () => window.__fakeShell.channelCalls("ui-prefs:set").length === 1);
    assert.deepEqual(await s.calls("ui-prefs:set"), [{ channel: "ui-prefs:set", payload: { timeWindow: "1" } }]);
    assert.equal(await page.getAttribute("#time-window-trigger", "aria-expanded"), "false");
    assert.equal((await page.textContent("#time-window-trigger")).trim(), "Last 1 hour");
    assert.equal(await page.getAttribute('#time-window-menu .menu-option[data-value="1"]', "aria-selected"), "true");
    await harness.api.waitFor(() => windows().some(([a, b]) => a === -3600 && b === 0));

    harness.api.requests.length = 0;
    await page.click("#wave-pan-left");
    await page.click("#wave-pan-left");
    await harness.api.waitFor(() => windows().length === 2);
    assert.deepEqual(
      windows(),
      [
        [-4500, -900],
        [-5400, -1800],
      ],
      "back by a quarter hour each",
    );
    assert.equal(await panRightEnabled(), true);

    // Panned, a change of length keeps the centre (an hour ending 30 minutes ago).
    await page.click("#time-window-trigger");
    await page.click('#time-window-menu .menu-option[data-value="0.5"]');
    await harness.api.waitFor(() => windows().length >= 3);
    assert.deepEqual(windows()[2], [-4500, -2700]);
    await page.click("#time-window-trigger");
    await page.click('#time-window-menu .menu-option[data-value="1"]');
    // Its own fetch must have arrived before the record is cleared, or it would count as the pan's.
    await harness.api.waitFor(() => windows().some(([a, b]) => a === -5400 && b === -1800));

    harness.api.requests.length = 0;
    await page.click("#wave-pan-right");
    await harness.api.waitFor(() => windows().length === 1);
    assert.deepEqual(windows(), [[-4500, -900]]);
    await page.click("#wave-pan-right");
    await harness.api.waitFor(() => windows().length === 2);
    assert.deepEqual(windows()[1], [-3600, 0], "reaching now is live again");
    assert.equal(await panRightEnabled(), false);

    // Escape and a click elsewhere close the menu.
    await page.click("#time-window-trigger");
    await page.keyboard.press("Escape");
    assert.equal(await page.getAttribute("#time-window-trigger", "aria-expanded"), "false");
    await page.click("#time-window-trigger");
    await page.click("#session-empty-state");
    assert.equal(await page.isVisible("#time-window-menu"), false);
    await s.close();
  });
});

describe("selection", () => {
  test("9 px selects nothing, 10 px starts drawing, under 5 px at release clears it", async () => {
    const s = await openMain();
    const { page } = s;
    await drag(page, 200, [4, 9]);
    assert.deepEqual(await buttons(page), { preview: false, create: false, box: null }, "9 px");

    await drag(page, 200, [10], { release: false });
    assert.deepEqual(
      await buttons(page),
      { preview: false, create: false, box: { width: 10, drawing: true } },
      "10 px draws",
    );
    await page.mouse.move((await strip(page)).left + 204, (await strip(page)).top + 20);
    await page.mouse.up();
    assert.deepEqual(await buttons(page), { preview: false, create: false, box: null }, "released at 4 px");

    await drag(page, 300, [-10]);
    assert.deepEqual(
      await buttons(page),
      { preview: true, create: true, box: { width: 10, drawing: false } },
      "10 px kept",
    );

    // A new press clears it again.
    await drag(page, 500, []);
    assert.deepEqual(await buttons(page), { preview: false, create: false, box: null });
    await s.close();
  });

  test("a handle moves its edge and keeps the smallest span", async () => {
    const s = await openMain();
    const { page } = s;
    const g = await strip(page);
    await select(page, 200, 300);
    const box = () =>
      page.evaluate(() => {
        const el = document.getElementById("selection-box");
        return [parseFloat(el.style.left), parseFloat(el.style.width)];
      });
    const handle = await page.$("#selection-handle-right");
    const h = await handle.boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(g.left + 100, h.y + h.height / 2);
    await page.mouse.up();
    const [left, width] = await box();
    assert.ok(Math.abs(left - 200) < 0.01 && Math.abs(width - 5) < 0.01, `${left} ${width}`);
    assert.equal((await buttons(page)).create, true, "the selection stays");
    await s.close();
  });

  test("the hover tip goes when a handle drag is released outside the strip", async () => {
    const s = await openMain();
    const { page } = s;
    const g = await strip(page);
    await select(page, 200, 300);
    const tipShown = () =>
      page.evaluate(() => document.getElementById("handle-time-left").classList.contains("visible"));
    const h = await (await page.$("#selection-handle-right")).boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.clock.runFor(40);
    assert.equal(await tipShown(), true);
    await page.mouse.down();
    await page.mouse.move(g.left + 400, g.top + g.height + 120);
    await page.clock.runFor(40);
    await page.mouse.up();
    await page.clock.runFor(40);
    assert.equal(await tipShown(), false);
    await s.close();
  });

  test("its accessible label is in the page's language from the start", async () => {
    const s = await openMain({ language: "zh-CN" });
    assert.equal(
      await s.page.getAttribute("#waveform-container", "aria-label"),
      "波形图，播放中可使用左右方向键前后跳转5秒",
    );
    await s.close();
  });
});

describe("preview", () => {
  test("route refusals and empty answers are told as toasts", async () => {
    const s = await openMain();
    const { page } = s;
    await select(page);
    await page.click("#preview-selection-btn");
    await toastsShown(page, 1);
    assert.deepEqual(await toasts(page), ["Failed to play selection: no audio in range"]);
    assert.equal((await buttons(page)).preview, true, "enabled again");
    const body = lastBody("POST", "/api/preview_range_segments");
    const g = await strip(page);
    assert.ok(Math.abs(body.start_time - (T - 1800 + (200 / g.width) * 1800)) < 0.1, JSON.stringify(body));
    assert.ok(Math.abs(body.end_time - (T - 1800 + (500 / g.width) * 1800)) < 0.1, JSON.stringify(body));

    await withRoute("POST", "/api/preview_range_segments", { status: 200, body: { segments: [] } }, async () => {
      await page.click("#preview-selection-btn");
      await toastsShown(page, 2);
    });
    assert.equal((await toasts(page))[1], "No audio data in the selected range");
    await s.close({ expectedErrors: [/status of 400/] });
  });

  test("two segments play one after the other, each from its own offset", async () => {
    harness.api.route("GET", "/media/rec/a.wav", mediaAnswer(wav(1)));
    harness.api.route("GET", "/media/rec/b%20c.wav", mediaAnswer(wav(1)));
    harness.api.state.previewSegments = [
      { media: "rec/a.wav", start: 0, end: 0.3, global_start: T - 600, global_end: T - 599.7 },
      { media: "/rec//b c.wav", start: 0.4, end: 0.7, global_start: T - 500, global_end: T - 499.7 },
    ];
    const s = await openMain();
    const { page } = s;
    await page.evaluate(() => {
      const audio = document.getElementById("selection-preview-audio");
      window.__played = [];
      audio.addEventListener("playing", () =>
        window.__played.push([new URL(audio.currentSrc).pathname, Math.round(audio.currentTime * 10) / 10]),
      );
    });
    await select(page);
    await page.click("#preview-selection-btn");
    // The audio runs on its own clock; the 85 ms tick on the page's.
    const ended = async () =>
      page.evaluate(() => window.__played.length === 2 && document.getElementById("selection-preview-audio").paused);
    for (let i = 0; i < 200 && !(await ended()); i += 1) {
      await page.clock.runFor(85);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(await page.evaluate(() => window.__played), [
      ["/media/rec/a.wav", 0],
      ["/media/rec/b%20c.wav", 0.4],
    ]);
    const media = harness.api.requests.filter((r) => r.path.startsWith("/media/") && r.method === "GET");
    assert.ok(
      media.every((r) => r.query.token === harness.api.token && /^\d+$/.test(r.query.t)),
      JSON.stringify(media.map((r) => r.query)),
    );
    assert.equal(await page.evaluate(() => document.getElementById("selection-preview-audio").loop), false);
    await s.close();
  });

  test("double-click plays from the time under the pointer up to now", async () => {
    const s = await openMain();
    const { page } = s;
    const g = await strip(page);
    await page.mouse.dblclick(g.left + g.width / 2, g.top + 20);
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/preview_range_segments");
    const body = lastBody("POST", "/api/preview_range_segments");
    assert.ok(Math.abs(body.start_time - (T - 900)) < 1, JSON.stringify(body));
    assert.equal(body.end_time, await page.evaluate(() => Date.now() / 1000), "up to now");
    await toastsShown(page, 1);
    assert.deepEqual(await toasts(page), ["Failed to play from here: no audio in range"]);
    await s.close({ expectedErrors: [/status of 400/] });
  });

  test("during playback ArrowRight plays again from 5 s after the playhead, up to now", async () => {
    harness.api.route("GET", "/media/rec/long.wav", mediaAnswer(wav(3)));
    harness.api.state.previewSegments = [
      { media: "rec/long.wav", start: 0, end: 3, global_start: T - 600, global_end: T - 597 },
    ];
    const s = await openMain();
    const { page } = s;
    await select(page);
    await page.click("#preview-selection-btn");
    await until(page, () => !document.getElementById("selection-preview-audio").paused);
    await page.clock.runFor(85);
    harness.api.requests.length = 0;
    await page.focus("#waveform-container");
    await page.keyboard.press("ArrowRight");
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/preview_range_segments");
    const body = lastBody("POST", "/api/preview_range_segments");
    // The playhead is at the segment's start plus what has played of it.
    assert.ok(body.start_time >= T - 595 && body.start_time < T - 594, JSON.stringify(body));
    assert.equal(body.end_time, await page.evaluate(() => Date.now() / 1000));
    await s.close();
  });
});

describe("creating a clip", () => {
  test("the name is prefilled with the local time; an emptied name is sent as the untitled text", async () => {
    const s = await openMain();
    const { page } = s;
    await select(page);
    const w = (await strip(page)).width;
    await page.click("#create-session-btn");
    assert.equal(await page.evaluate(() => document.getElementById("prompt-modal").style.display), "flex");
    assert.equal(await page.inputValue("#session-name-input"), "Rec-20250102-03:04:05-");
    assert.equal(await page.evaluate(() => document.activeElement.id), "session-name-input");
    await page.fill("#session-name-input", "   ");
    await page.press("#session-name-input", "Enter");
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/sessions");
    const sent = lastBody("POST", "/api/sessions");
    assert.equal(sent.name, "Untitled session");
    assert.ok(Math.abs(sent.start_time - (T - 1800 + (200 / w) * 1800)) < 0.1);
    assert.ok(Math.abs(sent.end_time - (T - 1800 + (500 / w) * 1800)) < 0.1);
    // The list is loaded again and shows the new session; the selection is gone.
    await until(page, () => document.querySelector('.session-item[data-id="1"]') !== null);
    assert.equal(await page.textContent('.session-item[data-id="1"] .session-name'), "Untitled session");
    assert.equal(await page.evaluate(() => document.getElementById("prompt-modal").style.display), "none");
    assert.deepEqual(await buttons(page), { preview: false, create: false, box: null });
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/analytics/track");
    const usage = lastBody("POST", "/api/analytics/track");
    assert.deepEqual(
      [usage.event_name, usage.user_id, usage.session_id, usage.props],
      ["recording_started", null, null, { input_device_type: "default" }],
    );
    await s.close();
  });

  test("a failed create keeps the selection; cancel keeps it too", async () => {
    const s = await openMain();
    const { page } = s;
    await select(page);
    await page.click("#create-session-btn");
    await page.click("#modal-cancel");
    assert.equal(await page.evaluate(() => document.getElementById("prompt-modal").style.display), "none");
    assert.equal((await buttons(page)).create, true);
    await withRoute("POST", "/api/sessions", { status: 500, body: { detail: "database is locked" } }, async () => {
      await page.click("#create-session-btn");
      await page.fill("#session-name-input", "  Standup  ");
      await page.click("#modal-confirm");
      await toastsShown(page, 1);
    });
    assert.deepEqual(await toasts(page), ["Create failed: database is locked"]);
    assert.equal(lastBody("POST", "/api/sessions").name, "Standup");
    const state = await buttons(page);
    assert.equal(state.create && state.preview && state.box !== null, true, JSON.stringify(state));
    await s.close({ expectedErrors: [/status of 500/] });
  });
});
