// The main page's frame in headless Chromium: the live status line, the warning banner, the
// full refresh, toasts and what the page does without sign-in, on a clock the test moves.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const LISTENING = {
  state: "listening",
  level: 0.0123456,
  noise_floor: 0.002,
  snr: 6.17,
  disk_low: false,
  error: null,
  build_version: "1.1.4",
};

beforeEach(() => {
  const { api } = harness;
  api.requests.length = 0;
  api.state.status = { ...LISTENING };
  api.route("GET", "/api/status", () => ({ status: 200, body: api.state.status }));
  api.route("GET", "/api/sessions", () => ({ status: 200, body: [] }));
  api.route("GET", "/api/volume_data", () => ({ status: 200, body: [] }));
});

const statusRequests = () => harness.api.requests.filter((r) => r.method === "GET" && r.path === "/api/status");
const count = (path) => harness.api.requests.filter((r) => r.method === "GET" && r.path === path).length;

// Opens the main page with the clock stopped at a fixed time; it moves only when the test says.
// The page counts the status requests it sends and the answers it has read (a request that
// failed counts as answered), from before its own scripts run, so a test can tell a poll of its
// own from one still on its way and wait for an answer to be on screen.
async function openMain(options = {}) {
  return harness.open("index.html", {
    clock: { time: new Date("2026-03-04T05:06:07Z") },
    pauseClock: true,
    beforeLoad: () => {
      window.statusSent = 0;
      window.statusAnswers = 0;
      const isStatus = (url) => String(url).includes("/api/status");
      for (const name of ["text", "json"]) {
        const read = Response.prototype[name];
        Response.prototype[name] = function countedRead() {
          const counted = isStatus(this.url);
          return read.call(this).finally(() => {
            if (counted) window.statusAnswers += 1;
          });
        };
      }
      const send = window.fetch;
      window.fetch = (input, init) => {
        const counted = isStatus(input?.url ?? input);
        if (counted) window.statusSent += 1;
        return send(input, init).catch((error) => {
          if (counted) window.statusAnswers += 1;
          throw error;
        });
      };
    },
    ...options,
  });
}

function line(page) {
  return page.evaluate(() => ({
    text: document.getElementById("status-text").textContent,
    dot: document.getElementById("status-dot").className,
    level: document.getElementById("live-level-value").textContent,
  }));
}

function banner(page) {
  return page.evaluate(() => {
    const element = document.getElementById("warning-banner");
    return {
      shown: getComputedStyle(element).display === "flex",
      text: document.getElementById("warning-banner-msg").textContent,
    };
  });
}

// One more poll: once no poll of the page's is still out, tick by tick until the page sends a
// new one (a tick is skipped while the last one is out), then until its answer is on screen.
// The counts are the page's own, so a request still on its way to the fake is never mistaken
// for the one the ticks started, and the clock moves once per poll.
async function nextPoll(s, until) {
  await s.page.waitForFunction(() => window.statusSent === window.statusAnswers);
  const answered = await s.page.evaluate(() => window.statusAnswers);
  for (let tick = 0; tick < 20 && (await s.page.evaluate(() => window.statusSent)) === answered; tick += 1) {
    await s.page.clock.runFor(250);
  }
  await s.page.waitForFunction((n) => window.statusAnswers > n, answered);
  await s.page.waitForFunction(until);
}

describe("the live status line", () => {
  test('"Connecting..." until the first answer, then the state, the level line and the dot', async () => {
    // The first answer is held until the start texts have been read: a real delay could run
    // out while a busy machine is still opening the page.
    let release;
    harness.api.route("GET", "/api/status", {
      until: new Promise((resolve) => {
        release = resolve;
      }),
      answer: () => ({ status: 200, body: harness.api.state.status }),
    });
    const s = await openMain();
    const { page } = s;
    assert.deepEqual(await line(page), { text: "Connecting...", dot: "status-dot", level: "Level —" });
    release();
    await page.waitForFunction(() => document.getElementById("status-text").textContent !== "Connecting...");
    assert.deepEqual(await line(page), {
      text: "Listening",
      dot: "status-dot listening",
      level: "Level 0.01235  Noise 0.00200  SNR 6.2×",
    });

    const first = statusRequests()[0];
    assert.equal(first.query._, undefined, "no cache-busting query: the answers are no-store");
    assert.equal(first.headers["cache-control"], "no-cache");
    assert.equal(first.headers.pragma, "no-cache");

    harness.api.route("GET", "/api/status", () => ({ status: 200, body: harness.api.state.status }));
    harness.api.state.status = { state: "recording" };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Recording");
    assert.deepEqual(await line(page), {
      text: "Recording",
      dot: "status-dot recording",
      level: "Level 0.00000  Noise 0.00000  SNR —",
    });

    // Held by low disk, the recorder hears nothing: its last numbers are not shown as live.
    harness.api.state.status = { state: "recording", disk_low: true, level: 0.2, noise_floor: 0.01, snr: 0 };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Paused: low disk");
    assert.deepEqual(await line(page), { text: "Paused: low disk", dot: "status-dot suspended", level: "Level —" });

    harness.api.state.status = { state: "idle", level: 0.2 };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Stopped");
    assert.deepEqual(await line(page), { text: "Stopped", dot: "status-dot", level: "Level —" });
    await s.close();
  });

  test("a language switch redraws the live texts at once, never the start texts", async () => {
    const s = await openMain({ language: "zh-CN" });
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "监听中");
    assert.equal((await line(page)).level, "电平 0.01235  底噪 0.00200  SNR 6.2×");
    await s.emit("set-language", "en");
    assert.deepEqual(await line(page), {
      text: "Listening",
      dot: "status-dot listening",
      level: "Level 0.01235  Noise 0.00200  SNR 6.2×",
    });
    // In a right-to-left line each value keeps its own order.
    await s.emit("set-language", "ar");
    assert.deepEqual(await page.$$eval("#live-level-value span", (els) => els.map((el) => [el.dir, el.textContent])), [
      ["ltr", "0.01235"],
      ["ltr", "0.00200"],
      ["ltr", "6.2×"],
    ]);

    harness.api.route("GET", "/api/status", { fail: true });
    await nextPoll(s, () => document.getElementById("status-text").textContent === "الخدمة غير متصلة");
    await s.emit("set-language", "en");
    assert.deepEqual(await line(page), { text: "Service disconnected", dot: "status-dot", level: "Level —" });
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });
});

describe("what the live status costs", () => {
  // A new address at every poll costs a preflight at every poll; the same address lets the
  // engine keep the one preflight it made.
  test("each poll is one request: the same address every time and a single preflight", async () => {
    const s = await openMain();
    for (let i = 0; i < 6; i += 1) await nextPoll(s, () => true);
    const polls = statusRequests();
    assert.ok(polls.length >= 7, `polls seen: ${polls.length}`);
    assert.deepEqual(new Set(polls.map((r) => JSON.stringify(r.query))), new Set(["{}"]));
    // The first reads (the poll and the update check's) may each make one before either is
    // answered, and on a loaded machine one may reach the server after the first poll; after
    // that, none: seven polls and more cost at most those two.
    const preflights = harness.api.requests.filter((r) => r.path === "/api/status" && r.method === "OPTIONS");
    assert.ok(preflights.length <= 2, `preflights: ${preflights.length} for ${polls.length} polls`);
    for (const path of ["/api/sessions", "/api/volume_data"]) {
      const reads = harness.api.requests.filter((r) => r.method === "GET" && r.path === path);
      assert.ok(reads.length >= 1 && reads.every((r) => r.query._ === undefined), path);
    }
    await s.close();
  });

  test("an answer that changes nothing leaves the status line's nodes alone", async () => {
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    await page.evaluate(() => {
      window.__statusWrites = 0;
      const observer = new MutationObserver((records) => {
        window.__statusWrites += records.length;
      });
      // The dot's own attributes: its ring moves at every answer by design.
      observer.observe(document.getElementById("status-dot"), { attributes: true });
      for (const id of ["status-text", "live-level-value"]) {
        observer.observe(document.getElementById(id), { attributes: true, childList: true, subtree: true });
      }
      window.__statusObserver = observer;
    });
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.equal(await page.evaluate(() => window.__statusWrites), 0);

    harness.api.state.status = { ...LISTENING, level: 0.5 };
    await nextPoll(s, () => document.getElementById("live-level-value").textContent.includes("0.50000"));
    assert.ok((await page.evaluate(() => window.__statusWrites)) > 0, "a new level is written");
    assert.equal((await line(page)).dot, "status-dot listening");
    await s.close();
  });

  test("new values are written into the level line's own elements, not into new ones", async () => {
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    await page.evaluate(() => {
      window.__valueSpans = [...document.querySelectorAll("#live-level-value span")];
    });
    harness.api.state.status = { ...LISTENING, level: 0.5, snr: 0 };
    await nextPoll(s, () => document.getElementById("live-level-value").textContent.includes("0.50000"));
    assert.equal((await line(page)).level, "Level 0.50000  Noise 0.00200  SNR —");
    const kept = await page.evaluate(() =>
      [...document.querySelectorAll("#live-level-value span")].map((span, i) => span === window.__valueSpans[i]),
    );
    assert.deepEqual(kept, [true, true, true]);
    await s.close();
  });

  test("a hidden page does not poll; it polls at once when it shows again", async () => {
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    const setHidden = (hidden) =>
      page.evaluate((value) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
        Object.defineProperty(document, "visibilityState", {
          configurable: true,
          get: () => (value ? "hidden" : "visible"),
        });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    // The start-up's own refreshes (the first frames' foreground repaint) are over first, and
    // so is whatever was on its way when the page hid.
    await page.clock.runFor(1000);
    await s.quiet();
    await setHidden(true);
    const sent = await s.quiet();
    const before = statusRequests().length;
    const sessionsBefore = count("/api/sessions");
    await page.clock.runFor(12_000);
    assert.equal(await s.quiet(), sent, "nothing sent while hidden");
    assert.equal(statusRequests().length, before, "no poll while hidden");
    assert.equal(count("/api/sessions"), sessionsBefore, "no full refresh while hidden");

    harness.api.state.status = { ...LISTENING, state: "recording" };
    await setHidden(false);
    await harness.api.waitFor(() => statusRequests().length > before);
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Recording");
    await s.close();
  });
});

describe("the status dot's pulse", () => {
  // The ring is an element of its own that only moves and fades, at the answers' own frames:
  // nothing on the page runs an animation of its own, so the engine paints only when an answer
  // comes.
  test("listening and recording pulse every 2 s with a ring of the dot's colour; the others are still", async () => {
    const s = await openMain();
    const { page } = s;
    const ring = () =>
      page.evaluate(() => {
        const dot = document.getElementById("status-dot");
        const element = dot.querySelector(".status-ring");
        const style = getComputedStyle(element);
        return {
          scale: new DOMMatrix(style.transform).a,
          opacity: Number(style.opacity),
          sameColour: style.backgroundColor === getComputedStyle(dot).backgroundColor,
          animations: document.getAnimations().length,
        };
      });
    harness.api.state.status = { ...LISTENING, state: "idle" };
    await nextPoll(s, () => document.getElementById("status-dot").className === "status-dot");
    for (let i = 0; i < 3; i += 1) {
      assert.equal((await ring()).opacity, 0, "a stopped dot is still");
      await nextPoll(s, () => true);
    }
    for (const [state, dotClass] of [
      ["listening", "status-dot listening"],
      ["recording", "status-dot recording"],
    ]) {
      harness.api.state.status = { ...LISTENING, state };
      await nextPoll(s, () => true);
      await page.waitForFunction((name) => document.getElementById("status-dot").className === name, dotClass);
      // One answer every 250 ms: the pulse at 0, 250, ... 2000 ms after it began.
      const seen = [await ring()];
      for (let i = 0; i < 8; i += 1) {
        await nextPoll(s, () => true);
        seen.push(await ring());
      }
      assert.ok(
        seen.every((r) => r.sameColour && r.animations === 0),
        `${state}: ${JSON.stringify(seen)}`,
      );
      const growing = seen.slice(0, 6);
      assert.equal(seen[0].opacity, 0.5, state);
      assert.equal(seen[0].scale, 1, state);
      assert.ok(
        growing.every((r, i) => i === 0 || (r.scale > growing[i - 1].scale && r.opacity < growing[i - 1].opacity)),
        `${state} grows and fades: ${JSON.stringify(growing)}`,
      );
      assert.ok(growing[5].scale > 2.9, `${state} reaches three times the dot`);
      assert.deepEqual([seen[6].opacity, seen[7].opacity], [0, 0], `${state} waits unseen`);
      assert.deepEqual([seen[8].scale, seen[8].opacity], [1, 0.5], `${state} pulses again after 2 s`);
    }
    await s.close();
  });
});

describe("the warning banner", () => {
  const shown = () => getComputedStyle(document.getElementById("warning-banner")).display === "flex";

  test("a recorder error handed out while listening stays until closed; the same error again shows again", async () => {
    const s = await openMain();
    const { page } = s;
    const write = "⚠ Failed to write recording file. Check disk space or permissions.";
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    harness.api.state.status = { ...LISTENING, error: "recording_write_failed" };
    await nextPoll(s, shown);
    harness.api.state.status = { ...LISTENING };
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.deepEqual(await banner(page), { shown: true, text: write });
    await page.click("#warning-banner-close");
    assert.equal((await banner(page)).shown, false);

    // The same error handed out again, after quiet answers: closing silenced the one shown, not
    // this one.
    harness.api.state.status = { ...LISTENING };
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, false);
    harness.api.state.status = { ...LISTENING, error: "recording_write_failed" };
    await nextPoll(s, shown);
    assert.deepEqual(await banner(page), { shown: true, text: write });
    await page.click("#warning-banner-close");
    harness.api.state.status = { ...LISTENING, error: "m4a_conversion_failed" };
    await nextPoll(s, shown);
    assert.deepEqual(await banner(page), {
      shown: true,
      text: "⚠ Audio conversion failed. Original WAV file is kept.",
    });
    await page.click("#warning-banner-close");

    harness.api.state.status = { ...LISTENING, error: "a_new_code" };
    await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, false);
    assert.equal((await line(page)).text, "Listening");
    await s.close();
  });

  test("the disk fills: recording is paused and resumes by itself; once listening is back the failure leaves the screen", async () => {
    const low = "⚠ Low disk space (< 100 MB), so recording is paused. It resumes by itself once space is free.";
    const paused = { text: "Paused: low disk", dot: "status-dot suspended", level: "Level —" };
    harness.api.state.status = { ...LISTENING, state: "recording" };
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Recording");

    // The disk fills while recording; the last fragment's conversion fails for want of space:
    // the disk speaks, and the level numbers are not shown as live.
    harness.api.state.status = { ...LISTENING, state: "recording", error: "disk_full", disk_low: true };
    await nextPoll(s, shown);
    assert.deepEqual(await banner(page), { shown: true, text: low });
    assert.deepEqual(await line(page), paused);
    harness.api.state.status = { ...LISTENING, state: "idle", error: "m4a_conversion_failed", disk_low: true };
    await nextPoll(s, () => true);
    harness.api.state.status = { ...LISTENING, state: "idle", disk_low: true };
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.deepEqual(await banner(page), { shown: true, text: low });
    assert.deepEqual(await line(page), paused);

    // Space is freed and listening is back by itself: nothing of the failure stays.
    harness.api.state.status = { ...LISTENING };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Listening");
    assert.equal((await banner(page)).shown, false);
    assert.deepEqual(await line(page), {
      text: "Listening",
      dot: "status-dot listening",
      level: "Level 0.01235  Noise 0.00200  SNR 6.2×",
    });
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, false);

    // Full again: closed, the banner stays closed while the disk is low, and no failure is left
    // once listening is back.
    harness.api.state.status = { ...LISTENING, state: "idle", error: "disk_full", disk_low: true };
    await nextPoll(s, shown);
    await page.click("#warning-banner-close");
    harness.api.state.status = { ...LISTENING, state: "idle", error: "m4a_conversion_failed", disk_low: true };
    await nextPoll(s, () => true);
    harness.api.state.status = { ...LISTENING, state: "idle", disk_low: true };
    for (let i = 0; i < 2; i += 1) await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, false, "closed while the disk is low");
    harness.api.state.status = { ...LISTENING };
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, false, "nothing held comes back with listening");
    assert.equal((await line(page)).text, "Listening");

    // A write failure while recording: the badge follows the recorder back to listening.
    harness.api.state.status = { ...LISTENING, state: "recording" };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Recording");
    harness.api.state.status = { ...LISTENING, state: "recording", error: "recording_write_failed" };
    await nextPoll(s, () => document.getElementById("warning-banner-msg").textContent.includes("write"));
    assert.equal((await line(page)).text, "Listening");
    harness.api.state.status = { ...LISTENING, state: "recording" };
    await nextPoll(s, () => true);
    assert.equal((await line(page)).text, "Listening", "still the answer read before the stop");
    harness.api.state.status = { ...LISTENING };
    await nextPoll(s, () => true);
    harness.api.state.status = { ...LISTENING, state: "recording" };
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Recording");
    await s.close();
  });

  test("no input device: a banner in the user's language and no green badge while it lasts; both go when a device appears", async () => {
    const missing = { ...LISTENING, level: 0, noise_floor: 0, snr: 0, error: "no_input_device" };
    harness.api.state.status = missing;
    const s = await openMain({ language: "zh-CN" });
    const { page } = s;
    await page.waitForFunction(shown);
    assert.deepEqual(await banner(page), { shown: true, text: "⚠ 未找到麦克风。连接输入设备后将自动继续监听。" });
    // Nothing is heard: no numbers shown as live.
    assert.deepEqual(await line(page), { text: "无麦克风", dot: "status-dot suspended", level: "电平 —" });
    for (let i = 0; i < 3; i += 1) await nextPoll(s, () => true);
    assert.equal((await banner(page)).shown, true, "it stays while the device is missing");

    await s.emit("set-language", "en");
    assert.deepEqual(await banner(page), {
      shown: true,
      text: "⚠ No microphone found. Listening resumes by itself once an input device is connected.",
    });
    assert.deepEqual((await line(page)).text, "No microphone");

    harness.api.state.status = { ...LISTENING };
    await nextPoll(s, () => !(getComputedStyle(document.getElementById("warning-banner")).display === "flex"));
    assert.deepEqual(await line(page), {
      text: "Listening",
      dot: "status-dot listening",
      level: "Level 0.01235  Noise 0.00200  SNR 6.2×",
    });
    await s.close();
  });
});

describe("a status route that fails", () => {
  test('"Service disconnected" with the API down, and back at the next tick', async () => {
    harness.api.route("GET", "/api/status", { fail: true });
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Service disconnected");
    assert.deepEqual(await line(page), { text: "Service disconnected", dot: "status-dot", level: "Level —" });

    harness.api.route("GET", "/api/status", () => ({ status: 200, body: harness.api.state.status }));
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Listening");
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });

  test("a hung request: no second request while it is out, then disconnected after 2 s", async () => {
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    harness.api.route("GET", "/api/status", { hang: true });
    const answered = statusRequests().length;
    await page.clock.runFor(250);
    await harness.api.waitFor(() => statusRequests().length === answered + 1);
    // Seven ticks pass while it is out.
    for (let i = 0; i < 7; i += 1) await page.clock.runFor(250);
    await page.clock.runFor(249);
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(statusRequests().length, answered + 1, "one request in flight at most");
    assert.equal((await line(page)).text, "Listening", "unchanged while it may still answer");

    await page.clock.runFor(1);
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Service disconnected");
    assert.deepEqual(await line(page), { text: "Service disconnected", dot: "status-dot", level: "Level —" });

    harness.api.route("GET", "/api/status", () => ({ status: 200, body: harness.api.state.status }));
    await nextPoll(s, () => document.getElementById("status-text").textContent === "Listening");
    await s.close();
  });
});

describe("the full refresh", () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  test("five calls while one runs lead to exactly one more run", async () => {
    const s = await openMain();
    const { page } = s;
    // Let the start-up refreshes (start-up, and the first page-show repaint) finish.
    await page.clock.runFor(40);
    await harness.api.waitFor(() => count("/api/sessions") >= 1);
    await sleep(400);
    const base = count("/api/sessions");
    assert.equal(count("/api/volume_data"), base);

    // Each return to the foreground repaints over two frames and then asks for a full refresh.
    const foreground = async () => {
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.clock.runFor(40);
    };
    // The list request of the next run gets no answer: the run lasts until its 8 s time-out,
    // which passes only on the test's clock.
    harness.api.route("GET", "/api/sessions", { hang: true });
    await foreground();
    await harness.api.waitFor(() => count("/api/sessions") === base + 1);
    for (let i = 0; i < 5; i += 1) await foreground();
    assert.equal(
      await page.evaluate(() => document.querySelector(".container").classList.contains("app-foreground-repaint")),
      false,
    );
    await sleep(200);
    assert.deepEqual(
      [count("/api/sessions"), count("/api/volume_data")],
      [base + 1, base + 1],
      "nothing more while the first runs",
    );

    harness.api.route("GET", "/api/sessions", () => ({ status: 200, body: [] }));
    await page.clock.runFor(8000);
    await harness.api.waitFor(() => count("/api/sessions") === base + 2, 5000);
    await sleep(500);
    assert.deepEqual([count("/api/sessions"), count("/api/volume_data")], [base + 2, base + 2], "exactly one more run");

    // The 10 s timer is one more caller.
    await page.clock.runFor(2000);
    await harness.api.waitFor(() => count("/api/sessions") === base + 3);
    await s.close({ expectedErrors: [/Failed to fetch sessions:.*timeout of 8000ms exceeded/] });
  });
});

describe("toasts and the voice profile", () => {
  test("a failed voice-profile read shows a toast that leaves after 3 s; the read happens once", async () => {
    const s = await openMain({ shell: { "voice-profile:get": { reject: "profile file unreadable" } } });
    const { page } = s;
    await page.waitForSelector("#toast-container .toast");
    const toasts = () =>
      page.$$eval("#toast-container .toast", (els) => els.map((el) => [el.textContent, el.className]));
    assert.deepEqual(await toasts(), [["Failed to load voiceprint status: profile file unreadable", "toast"]]);
    // The fade-out is a real-time animation whose end removes the toast: on a slow machine it may be
    // gone before the next look, so the class changes are recorded as they happen.
    await page.evaluate(() => {
      window.toastClasses = [];
      new MutationObserver((records) => {
        for (const record of records) window.toastClasses.push(record.target.className);
      }).observe(document.getElementById("toast-container"), {
        subtree: true,
        attributes: true,
        attributeFilter: ["class"],
      });
    });
    await page.clock.runFor(2999);
    assert.deepEqual(
      (await toasts()).map((t) => t[1]),
      ["toast"],
    );
    assert.deepEqual(await page.evaluate(() => window.toastClasses), []);
    await page.clock.runFor(1);
    assert.deepEqual(await page.evaluate(() => window.toastClasses), ["toast toast-out"]);
    await page.clock.runFor(1000);
    assert.deepEqual(await toasts(), []);
    assert.equal((await s.calls("voice-profile:get")).length, 1);
    await s.close();
  });
});

describe("the language preference", () => {
  test("a hand-written value the native side reads as a language gives the page that language", async () => {
    // Injected as the native side reads the file; the page reads the same file again.
    for (const [injected, stored, lang, empty] of [
      ["zh-CN", "zh", "zh-CN", "请在左侧选择一个会话以查看详情"],
      ["ar", " AR-eg ", "ar", "اختر جلسة من القائمة لعرض التفاصيل"],
    ]) {
      const s = await openMain({ language: injected, shell: { "ui-prefs:get": { value: { language: stored } } } });
      const { page } = s;
      await page.waitForFunction(() => window.__fakeShell.channelCalls("voice-profile:get").length === 1);
      assert.equal(await page.getAttribute("html", "lang"), lang, stored);
      // The empty detail points to the list wherever the list stands.
      assert.equal((await page.textContent("#session-empty-state p")).trim(), empty);
      await s.close();
    }
  });
});

describe("without sign-in settings", () => {
  test("there is no sign-in button and nothing is written for the account", async () => {
    const s = await openMain();
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Listening");
    await page.clock.runFor(1000);
    assert.equal(await page.isVisible("#auth-toolbar-btn"), false);
    assert.equal(await page.isVisible("#auth-panel-overlay"), false);
    const writes = (await s.calls("ui-prefs:set")).filter((c) => c.payload && "userEmail" in c.payload);
    assert.deepEqual(writes, []);
    await s.close();
  });
});
