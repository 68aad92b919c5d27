// A long session in the detail panel, in headless Chromium over the built page, the fake API
// (with WAV audio) and the fake shell, on a clock that moves on the test's word: opening it,
// a running job's re-reads under the find bar, and what the transcript does at that length.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";
import { audioItem, openDetail, serveDetail, until } from "../support/detail-page.js";
import { longTranscript } from "../support/long-transcript.js";
import { sessionDoc, templateEntry } from "../support/session-page.js";

const AREA = "#session-ai-panel-transcript .session-transcript";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// The page over one session of `lines` lines, its clock paused; opened and every line made.
async function openLong(lines, { doc = {}, language = "en", seconds = 10, secondsPerLine } = {}) {
  const item = audioItem(1, { ai_status: doc.ai_status ?? "done" });
  const session = sessionDoc(item, { transcription_text: longTranscript(lines, { secondsPerLine }), ...doc });
  serveDetail(harness.api, [{ item, doc: session }], { seconds });
  const s = await harness.open("index.html", { clock: {}, pauseClock: true, language });
  s.doc = session;
  if (doc.watchOpening) await s.page.evaluate(watch, "#session-details");
  await openDetail(s.page, 1);
  return s;
}

function allMade(page, lines) {
  return page.waitForFunction((n) => document.querySelectorAll(".transcript-message").length === n, lines, {
    polling: 50,
    timeout: 60_000,
  });
}

// From now on: the changes under `selector`, and how many transcript lines each task added
// (a mutation observer hears of a task's changes as it ends).
function watch(selector) {
  for (const observer of window.__watchers ?? []) observer.disconnect();
  const seen = { changes: [], batches: [] };
  window.__watched = seen;
  window.__watchers = [];
  const root = document.querySelector(selector);
  if (!root) return;
  const changes = new MutationObserver((records) => {
    let lines = 0;
    for (const r of records) {
      const where = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      seen.changes.push(`${r.type} ${r.attributeName ?? ""} in ${where?.className || where?.id}`);
      for (const node of r.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        lines += node.matches(".transcript-message") ? 1 : node.querySelectorAll(".transcript-message").length;
      }
    }
    if (lines > 0) seen.batches.push(lines);
  });
  changes.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
  window.__watchers.push(changes);
}

function watched(page) {
  return page.evaluate(() => window.__watched);
}

function meta(page) {
  return page.$eval("#session-content-search-meta", (el) => el.textContent);
}

function marks(page) {
  return page.evaluate(() => {
    const all = [...document.querySelectorAll("mark.session-search-hit")];
    const current = all.filter((m) => m.classList.contains("session-search-hit--current"));
    return {
      count: all.length,
      inTranscript: all.filter((m) => m.closest(".transcript-text")).length,
      current: current.map((m) => ({
        text: m.textContent,
        line: m.closest(".transcript-message")?.dataset.transcriptIndex ?? m.closest("[id]")?.id,
      })),
    };
  });
}

// Ctrl+F, the needle, and the search's own 250 ms.
async function find(page, needle) {
  await page.keyboard.press("Control+f");
  await page.fill("#session-content-search-input", needle);
  await page.clock.runFor(250);
}

// One tick of the job's polling, waited for until its answer is drawn.
async function reRead(s) {
  const reads = () => harness.api.requests.filter((r) => r.method === "GET" && r.path === "/api/sessions/1").length;
  const before = reads();
  await s.page.clock.runFor(3500);
  await harness.api.waitFor(() => reads() > before);
  await s.quiet();
  await new Promise((resolve) => setTimeout(resolve, 200));
}

// Where a mark sits against the transcript area's visible part.
function currentInView(page) {
  return page.evaluate((sel) => {
    const area = document.querySelector(sel).getBoundingClientRect();
    const mark = document.querySelector("mark.session-search-hit--current").getBoundingClientRect();
    return mark.height > 0 && mark.top >= area.top - 1 && mark.bottom <= area.bottom + 1;
  }, AREA);
}

// The smooth scroll of a move has come to rest.
async function scrollSettled(page) {
  let last = -1;
  for (let i = 0; i < 100; i += 1) {
    const top = await page.$eval(AREA, (el) => el.scrollTop);
    if (top === last) return top;
    last = top;
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  throw new Error("the transcript kept scrolling");
}

describe("a running job with the find bar open over 10,000 lines", () => {
  const running = { ai_status: "summarizing" };

  test("two unchanged re-reads change nothing in the detail", async () => {
    const s = await openLong(10_000, { doc: running });
    const { page } = s;
    await allMade(page, 10_000);
    await find(page, "budget");
    assert.equal(await meta(page), "1 / 400");
    const shown = await marks(page);
    await page.evaluate(watch, "#session-details");
    await reRead(s);
    await reRead(s);
    assert.deepEqual((await watched(page)).changes, [], "nothing in the detail changed");
    assert.equal(await meta(page), "1 / 400");
    assert.deepEqual(await marks(page), shown);
    await s.close();
  });

  test("a changed answer re-marks only what changed; a move only moves the current mark", async () => {
    const s = await openLong(10_000, {
      doc: { ...running, session_analysis_templates: [templateEntry("st-1", "Notes", "No figures yet.")] },
    });
    const { page } = s;
    await allMade(page, 10_000);
    await find(page, "budget");
    assert.equal(await meta(page), "1 / 400");

    // A result tab that gains a find: counted, while the transcript's marks stay as they are.
    await page.evaluate(watch, AREA);
    s.doc.session_analysis_templates = [templateEntry("st-1", "Notes", "The budget is set.")];
    await reRead(s);
    assert.equal(await meta(page), "1 / 401");
    assert.deepEqual((await watched(page)).changes, [], "the transcript was left alone");
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "0" }]);

    // Next moves the current class from one mark to the next, and nothing else.
    await page.evaluate(watch, AREA);
    await page.keyboard.press("Enter");
    assert.deepEqual((await watched(page)).changes, [
      "attributes class in session-search-hit",
      "attributes class in session-search-hit session-search-hit--current",
    ]);
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "25" }]);

    // A transcript that grew is drawn anew and marked again, the place kept.
    s.doc.transcription_text += "\n说话人 2 [08:20:00 – 08:20:03]：one more budget line";
    await reRead(s);
    await allMade(page, 10_001);
    assert.equal(await meta(page), "2 / 402");
    const after = await marks(page);
    assert.equal(after.inTranscript, 401);
    assert.deepEqual(after.current, [{ text: "budget", line: "25" }]);
    await s.close();
  });
});

describe("opening a session of 40,000 lines", () => {
  // What the opening costs in time is measured by bench/transcript.js; here, how it is done.
  test("shows its first lines at once, makes the rest a few hundred a task and lays out only what is in view", async () => {
    const s = await openLong(40_000, { doc: { watchOpening: true } });
    const { page } = s;
    // The first lines are laid out and on screen where the transcript begins.
    const first = await page.evaluate((sel) => {
      const area = document.querySelector(sel).getBoundingClientRect();
      const bubble = document.querySelector(".transcript-bubble");
      const box = bubble.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return {
        text: bubble.textContent,
        inArea: box.height > 0 && box.top >= area.top && box.top < area.bottom,
        hit: bubble.contains(hit),
      };
    }, AREA);
    assert.deepEqual(first, { text: "line 0: the budget for item 0", inArea: true, hit: true });
    await allMade(page, 40_000);
    const { batches } = await watched(page);
    assert.equal(
      batches.reduce((sum, n) => sum + n, 0),
      40_000,
      "every line made once",
    );
    assert.ok(Math.max(...batches) <= 1000, `lines added per task: ${Math.max(...batches)}`);
    // The engine skips the lines of a block out of view; those in view it lays out.
    const laidOut = await page.evaluate(() => {
      const blocks = document.querySelectorAll(".transcript-block");
      return [0, 399].map((n) =>
        blocks[n].querySelector(".transcript-message").checkVisibility({ contentVisibilityAuto: true }),
      );
    });
    assert.deepEqual(laidOut, [true, false]);
    await s.close();
  });
});

describe("a long transcript does what a short one does", () => {
  test("next and previous reach and show matches in lines far out of view", async () => {
    const s = await openLong(10_000);
    const { page } = s;
    await find(page, "budget");
    assert.equal(await meta(page), "1 / 400");
    await page.keyboard.press("Shift+Enter");
    assert.equal(await meta(page), "400 / 400");
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "9975" }]);
    assert.ok((await scrollSettled(page)) > 100_000, "scrolled far down");
    assert.equal(await currentInView(page), true, "the last match is on screen");
    await page.keyboard.press("Enter");
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "0" }]);
    await scrollSettled(page);
    assert.equal(await currentInView(page), true, "the first match is on screen");
    await s.close();
  });

  test("a line made late plays from its time when clicked and shows the self label", async () => {
    const s = await openLong(1000, {
      language: "zh-CN",
      doc: { speaker_identity: { self_identified: true, self_speaker_id: 0 } },
      seconds: 30,
      secondsPerLine: 0.02,
    });
    const { page } = s;
    await allMade(page, 1000);
    await until(page, () => !document.getElementById("ws-play-pause").disabled);
    // Line 900 (speaker 1, the user) starts at 18 s.
    const line = page.locator('.transcript-message[data-transcript-index="900"]');
    await line.scrollIntoViewIfNeeded();
    assert.equal(await line.locator(".transcript-speaker").textContent(), "我");
    assert.match(await line.getAttribute("class"), /transcript-message--self/);
    await line.locator(".transcript-bubble").click();
    await until(page, () => document.querySelector("#ws-waveform audio").currentTime >= 18);
    await s.close();
  });

  test("copying and selecting take every line, those out of view too", async () => {
    const s = await openLong(10_000, { language: "zh-CN" });
    const { page } = s;
    await allMade(page, 10_000);
    await page.evaluate(() => {
      window.__copied = null;
      navigator.clipboard.writeText = async (text) => {
        window.__copied = text;
      };
    });
    await page.click("#session-ai-tab-transcript + .session-ai-tab-menu-trigger");
    await page.click("#tab-menu-copy");
    await until(page, () => window.__copied !== null);
    const copied = await page.evaluate(() => window.__copied);
    const lines = copied.split("\n");
    assert.equal(lines.length, 10_000);
    assert.equal(lines[9999], "说话人 1：这个问题需要再确认一下，我下午和他们联系。 (9999)");

    const selected = await page.evaluate(() => {
      const texts = document.querySelectorAll(".transcript-text");
      const range = document.createRange();
      range.setStart(texts[0].firstChild, 0);
      range.setEnd(texts[4999].firstChild, texts[4999].firstChild.length);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();
    });
    assert.ok(selected.startsWith("line 0: the budget for item 0\n说话人 2"), selected.slice(0, 40));
    assert.ok(selected.includes("the budget for item 2500"));
    assert.ok(selected.endsWith("(4999)"), selected.slice(-40));
    await s.close();
  });

  test("in Arabic the lines sit on the page's right, the user's on its left, far down too", async () => {
    const s = await openLong(10_000, {
      language: "ar",
      doc: { speaker_identity: { self_identified: true, self_speaker_id: 0 } },
    });
    const { page } = s;
    await allMade(page, 10_000);
    const sides = async (index) => {
      await page.locator(`.transcript-message[data-transcript-index="${index}"]`).scrollIntoViewIfNeeded();
      return page.evaluate(
        ([sel, i]) => {
          const area = document.querySelector(sel).getBoundingClientRect();
          const side = (n) => {
            const box = document
              .querySelector(`.transcript-message[data-transcript-index="${n}"] .transcript-bubble`)
              .getBoundingClientRect();
            return area.right - box.right < 24 ? "right" : box.left - area.left < 24 ? "left" : "middle";
          };
          return [document.documentElement.dir, side(i), side(i + 1)];
        },
        [AREA, index],
      );
    };
    // Line 0 is speaker 1 (the user), line 1 speaker 2.
    assert.deepEqual(await sides(0), ["rtl", "left", "right"]);
    assert.deepEqual(await sides(9000), ["rtl", "left", "right"]);
    await s.close();
  });
});
