// The session player and the transcript's bubbles, in headless Chromium over the built page,
// the fake API (with WAV audio) and the fake shell, on a clock that moves on the test's word.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { TOKEN, startHarness } from "../support/browser.js";
import { advance, audioItem, openDetail, serveDetail, until } from "../support/detail-page.js";
import { sessionDoc, toasts } from "../support/session-page.js";

const TRANSCRIPT = "说话人 1 [00:00:01 – 00:00:02]：开场\n说话人 2 [00:04 - 00:06]: 第二句\n备注行";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

function player(page) {
  return page.evaluate(() => {
    const button = document.getElementById("ws-play-pause");
    const fallback = document.getElementById("session-fallback-audio");
    const media = document.querySelector("#ws-waveform audio");
    return {
      current: document.getElementById("ws-time-current").textContent,
      total: document.getElementById("ws-time-total").textContent,
      button: button.textContent,
      buttonLabel: button.getAttribute("aria-label"),
      playing: button.classList.contains("ws-play-pause--playing"),
      disabled: button.disabled,
      fallbackSrc: fallback.getAttribute("src"),
      fallbackTime: fallback.currentTime,
      fallbackHidden: fallback.hidden,
      playerTime: media ? media.currentTime : null,
    };
  });
}

async function openWith(options = {}) {
  const item = audioItem(1);
  serveDetail(harness.api, [{ item, doc: sessionDoc(item, { transcription_text: TRANSCRIPT }) }], options);
  const s = await harness.open("index.html", { clock: {}, pauseClock: true });
  await openDetail(s.page, 1);
  return s;
}

describe("the waveform player", () => {
  test("draws from the precomputed peaks, and a bubble click plays from its time", async () => {
    const s = await openWith({ seconds: 10 });
    const { page } = s;
    await until(page, () => !document.getElementById("ws-play-pause").disabled);
    assert.deepEqual(
      await player(page).then(({ current, total, button, buttonLabel, playing }) => ({
        current,
        total,
        button,
        buttonLabel,
        playing,
      })),
      {
        current: "00:00",
        total: "00:10",
        button: "▶",
        buttonLabel: "Play",
        playing: false,
      },
    );
    const [waveform] = harness.api.requests.filter((r) => r.method === "GET" && r.path === "/api/sessions/1/waveform");
    assert.equal(waveform.query.bins, "2400");
    assert.match(waveform.query._, /^\d+$/);
    assert.equal(waveform.headers["cache-control"], "no-cache");
    assert.equal(waveform.headers.pragma, "no-cache");

    // The second bubble starts at 4 s; the bubble, not its speaker line, is the control.
    const bubble = page.locator(".transcript-bubble").nth(1);
    assert.equal(await bubble.getAttribute("data-start-sec"), "4");
    await bubble.click();
    await until(page, () => document.querySelector("#ws-waveform audio").currentTime >= 4);
    const after = await player(page);
    assert.ok(after.playerTime >= 4 && after.playerTime < 5, String(after.playerTime));
    assert.deepEqual([after.button, after.buttonLabel, after.playing], ["❚❚", "Pause", true]);
    const media = harness.api.requests.find((r) => r.path === "/media/Sessions/session_1.wav");
    assert.equal(media.query.token, TOKEN);
    assert.match(media.query.t, /^\d+$/);

    // Enter on a focused bubble plays from its time as well; a note line is no control.
    await page.locator(".transcript-bubble").nth(0).focus();
    await page.keyboard.press("Enter");
    await until(page, () => document.querySelector("#ws-waveform audio").currentTime < 2);
    assert.equal(await page.locator(".transcript-bubble").nth(2).getAttribute("data-start-sec"), null);
    await s.close();
  });

  test("a waveform answer without duration decodes the file itself", async () => {
    const s = await openWith({ seconds: 3, waveform: () => ({ status: 200, body: { duration: 0, peaks: [] } }) });
    await until(s.page, () => document.getElementById("ws-time-total").textContent === "00:03");
    const fetched = harness.api.requests.filter((r) => r.path === "/media/Sessions/session_1.wav");
    assert.ok(fetched.length >= 1);
    assert.equal((await player(s.page)).fallbackSrc, null, "the plain element stays unused");
    await s.close();
  });

  test("a stalled waveform request falls back to the plain element after 12 s", async () => {
    const s = await openWith({ waveform: { hang: true }, media: { hang: true } });
    const { page } = s;
    await advance(page, 6000);
    // Past the 6 s time-out the player asks for the file itself.
    await harness.api.waitFor((r) => r.path === "/media/Sessions/session_1.wav");
    await advance(page, 5900);
    assert.deepEqual(await player(page).then(({ disabled, fallbackSrc }) => ({ disabled, fallbackSrc })), {
      disabled: true,
      fallbackSrc: null,
    });
    await advance(page, 100);
    const fallen = await player(page);
    assert.deepEqual(
      [fallen.current, fallen.total, fallen.disabled, fallen.fallbackHidden],
      ["00:00", "--:-- (Fallback)", false, true],
    );
    const src = new URL(fallen.fallbackSrc);
    assert.equal(src.pathname, "/media/Sessions/session_1.wav");
    assert.equal(src.searchParams.get("token"), TOKEN);

    await page.locator(".transcript-bubble").nth(1).click();
    assert.equal((await player(page)).fallbackTime, 4);
    await s.close();
  });

  test("a player ready after the fallback takes over at the same place", async () => {
    // The player's own fetch of the file waits until the test lets it go; the plain element's
    // requests pass.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const s = await openWith({ seconds: 120, waveform: { hang: true } });
    const { page } = s;
    let fetched;
    const asked = new Promise((resolve) => {
      fetched = resolve;
    });
    await page.route("**/media/**", async (route) => {
      if (route.request().resourceType() === "fetch") {
        fetched();
        await held;
      }
      await route.continue();
    });
    await advance(page, 6000);
    await asked;
    await advance(page, 6000);
    await until(page, () => document.getElementById("ws-time-total").textContent === "02:00 (Fallback)");
    await page.evaluate(() => {
      document.getElementById("session-fallback-audio").currentTime = 30;
    });
    release();
    await until(page, () => document.getElementById("ws-time-total").textContent === "02:00");
    const ready = await player(page);
    assert.ok(Math.abs(ready.playerTime - 30) < 0.5, `continues at ${ready.playerTime}`);
    assert.equal(ready.fallbackSrc, null, "the plain element is reset");
    assert.equal(ready.disabled, false);
    await s.close();
  });

  test("a click before anything can play says so", async () => {
    const s = await openWith({ waveform: { hang: true }, media: { hang: true } });
    await s.page.locator(".transcript-bubble").nth(1).click();
    await until(s.page, () => document.querySelector("#toast-container .toast"));
    assert.deepEqual(await toasts(s.page), ["Failed to play selection: Operation failed"]);
    await s.close();
  });
});

describe("the transcript view", () => {
  test("speaker lines become bubbles; markup in a line is text", async () => {
    const item = audioItem(1);
    const text = [
      '说话人 1 [00:00:01 – 00:00:02]：<script>window.__xss = 1</script><img src=x onerror="window.__xss = 2">',
      "说话人 2 [1500ms-2300ms]: 你好",
      "说话人 3 [00:00:01:05 - 00:00:01:09]: 四段时间",
      "Speaker 9 said something",
    ].join("\n");
    serveDetail(harness.api, [
      {
        item,
        doc: sessionDoc(item, {
          transcription_text: text,
          speaker_identity: { self_identified: true, self_speaker_id: 0 },
        }),
      },
    ]);
    const s = await harness.open("index.html", { clock: {}, pauseClock: true });
    await openDetail(s.page, 1);
    const messages = await s.page.$$eval(".transcript-message", (nodes) =>
      nodes.map((n) => {
        const bubble = n.querySelector(".transcript-bubble");
        return {
          classes: [...n.classList].filter((c) => c !== "transcript-message").join(" "),
          speaker: n.querySelector(".transcript-speaker")?.textContent ?? null,
          time: n.querySelector(".transcript-time")?.textContent ?? null,
          text: n.querySelector(".transcript-text").textContent,
          start: bubble.getAttribute("data-start-sec"),
          role: bubble.getAttribute("role"),
          tabIndex: bubble.getAttribute("tabindex"),
          label: bubble.getAttribute("aria-label"),
          accent: n.style.getPropertyValue("--transcript-speaker-accent"),
          elements: n.querySelectorAll(".transcript-text *").length,
        };
      }),
    );
    assert.deepEqual(messages, [
      {
        classes: "transcript-message--self",
        speaker: "Me",
        time: "00:01",
        text: '<script>window.__xss = 1</script><img src=x onerror="window.__xss = 2">',
        start: "1",
        role: "button",
        tabIndex: "0",
        label: "Play Me 00:01",
        accent: "var(--accent)",
        elements: 0,
      },
      {
        classes: "transcript-message--other",
        speaker: "Speaker 2",
        time: "00:01",
        text: "你好",
        start: "1.5",
        role: "button",
        tabIndex: "0",
        label: "Play Speaker 2 00:01",
        accent: "hsl(154, 68%, 46%)",
        elements: 0,
      },
      {
        classes: "transcript-message--other",
        speaker: "Speaker 3",
        time: "00:00",
        text: "四段时间",
        start: null,
        role: null,
        tabIndex: null,
        label: null,
        accent: "hsl(286, 68%, 46%)",
        elements: 0,
      },
      {
        classes: "transcript-message--other transcript-message--note",
        // A line without a speaker gets no label.
        speaker: null,
        time: null,
        text: "Speaker 9 said something",
        start: null,
        role: null,
        tabIndex: null,
        label: null,
        accent: "var(--text-secondary)",
        elements: 0,
      },
    ]);
    assert.equal(await s.page.evaluate(() => window.__xss), undefined);
    await s.close();
  });

  test("the labels speak the window's language; the stored lines stay as they are", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      speaker_identity: { self_identified: true, self_speaker_id: 1 },
    });
    const shown = (page) =>
      page.$$eval(".transcript-message", (nodes) =>
        nodes.map((n) => [
          n.querySelector(".transcript-speaker")?.textContent ?? null,
          n.querySelector(".transcript-bubble").getAttribute("aria-label"),
        ]),
      );
    const cases = [
      [
        "en",
        [
          ["Speaker 1", "Play Speaker 1 00:01"],
          ["Me", "Play Me 00:04"],
          [null, null],
        ],
      ],
      [
        "zh-CN",
        [
          ["说话人 1", "播放 说话人 1 00:01"],
          ["我", "播放 我 00:04"],
          [null, null],
        ],
      ],
      [
        "ar",
        [
          ["المتحدث 1", "تشغيل المتحدث 1 00:01"],
          ["أنا", "تشغيل أنا 00:04"],
          [null, null],
        ],
      ],
    ];
    for (const [language, want] of cases) {
      serveDetail(harness.api, [{ item, doc }]);
      const s = await harness.open("index.html", { language, clock: {}, pauseClock: true });
      await openDetail(s.page, 1);
      assert.deepEqual(await shown(s.page), want, language);
      await s.close();
    }
    // A language switch relabels the open transcript.
    serveDetail(harness.api, [{ item, doc }]);
    const s = await harness.open("index.html", { language: "en", clock: {}, pauseClock: true });
    await openDetail(s.page, 1);
    await s.emit("set-language", "zh-CN");
    await until(s.page, () => document.querySelector(".transcript-speaker")?.textContent === "说话人 1");
    assert.deepEqual(await shown(s.page), cases[1][1]);
    assert.equal(doc.transcription_text, TRANSCRIPT);
    await s.close();
  });
});
