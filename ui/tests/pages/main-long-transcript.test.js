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

// The transcript's lines that are in the document, by index.
function linesInDocument(page) {
  return page.$$eval(".transcript-message", (nodes) => nodes.map((n) => Number(n.dataset.transcriptIndex)));
}

// The indexes of the lines wholly on screen in the transcript area.
function linesOnScreen(page) {
  return page.evaluate((sel) => {
    const area = document.querySelector(sel).getBoundingClientRect();
    return [...document.querySelectorAll(".transcript-message")]
      .filter((n) => {
        const box = n.getBoundingClientRect();
        return box.height > 0 && box.top >= area.top - 1 && box.bottom <= area.bottom + 1;
      })
      .map((n) => Number(n.dataset.transcriptIndex));
  }, AREA);
}

// The line at the top of the transcript area's view (the first whose bottom is below its top).
function topLine(page) {
  return page.evaluate((sel) => {
    const area = document.querySelector(sel).getBoundingClientRect();
    const line = [...document.querySelectorAll(".transcript-message")].find(
      (n) => n.getBoundingClientRect().bottom > area.top + 1,
    );
    return line
      ? { index: Number(line.dataset.transcriptIndex), text: line.querySelector(".transcript-text").textContent }
      : null;
  }, AREA);
}

// Scrolls the transcript so that line `index`, which is in the document, starts at the top.
function scrollLineToTop(page, index) {
  return page.evaluate(
    ([sel, i]) => {
      const area = document.querySelector(sel);
      const line = document.querySelector(`.transcript-message[data-transcript-index="${i}"]`);
      area.scrollTop += line.getBoundingClientRect().top - area.getBoundingClientRect().top;
    },
    [AREA, index],
  );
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

describe("a long transcript keeps only the lines near the view in the document", () => {
  // What the opening costs in time is measured by bench/transcript.js; here, how it is done.
  test("10,000 and 100,000 lines: the first lines on screen, about as many lines in the document", async () => {
    const seen = {};
    for (const lines of [10_000, 100_000]) {
      const s = await openLong(lines);
      const { page } = s;
      await until(
        page,
        (sel) => document.querySelector(sel).scrollHeight > 10 * document.querySelector(sel).clientHeight,
        AREA,
      );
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
      const inDocument = await linesInDocument(page);
      assert.equal(inDocument[0], 0);
      assert.ok(inDocument.length <= 240, `${lines} lines: ${inDocument.length} in the document`);
      // The list is as tall as all its lines would be: the scroll bar spans the whole meeting.
      const height = await page.$eval(AREA, (el) => el.scrollHeight);
      seen[lines] = { inDocument: inDocument.length, height };
      await s.close();
    }
    assert.ok(
      Math.abs(seen[100_000].inDocument - seen[10_000].inDocument) <= 20,
      `lines in the document: ${JSON.stringify(seen)}`,
    );
    const ratio = seen[100_000].height / seen[10_000].height;
    assert.ok(ratio > 8 && ratio < 12, `heights: ${JSON.stringify(seen)}`);
  });

  test("End shows the last line at the bottom; the scroll bar dragged halfway shows the lines halfway", async () => {
    const s = await openLong(100_000);
    const { page } = s;
    await page.focus(AREA);
    await page.keyboard.press("End");
    await until(
      page,
      (sel) => {
        const area = document.querySelector(sel);
        const last = document.querySelector('.transcript-message[data-transcript-index="99999"]');
        if (!last) return false;
        const box = last.getBoundingClientRect();
        const view = area.getBoundingClientRect();
        return (
          box.top >= view.top &&
          box.bottom <= view.bottom &&
          area.scrollTop + area.clientHeight >= area.scrollHeight - 1
        );
      },
      AREA,
    );
    const end = await linesOnScreen(page);
    assert.ok(end.includes(99_999), `on screen after End: ${end.join(",")}`);
    assert.ok((await linesInDocument(page)).length <= 240);
    assert.equal(
      await page.$eval(".transcript-message:last-child .transcript-text", (el) => el.textContent),
      "这个问题需要再确认一下，我下午和他们联系。 (99999)",
    );

    // The thumb dragged to the middle: the lines there, and the line under the top stays put
    // while the guessed heights around it are corrected.
    await page.$eval(AREA, (el) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
    });
    // The lines of the middle, once the list has followed the scroll.
    await until(
      page,
      (sel) => {
        const view = document.querySelector(sel).getBoundingClientRect();
        return [...document.querySelectorAll(".transcript-message")].some((n) => {
          const box = n.getBoundingClientRect();
          return box.height > 0 && box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
        });
      },
      AREA,
    );
    const middle = await linesOnScreen(page);
    assert.ok(middle.length > 0, "lines on screen halfway");
    assert.ok(middle[0] > 40_000 && middle[0] < 60_000, `halfway shows line ${middle[0]}`);
    const top = await topLine(page);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await topLine(page), top, "the line at the top stays");

    await page.keyboard.press("Home");
    await until(page, () => document.querySelector(".transcript-message")?.dataset.transcriptIndex === "0");
    assert.equal((await linesOnScreen(page))[0], 0);
    await s.close();
  });

  test("a line far down plays from its time when clicked and shows the self label", async () => {
    const s = await openLong(1000, {
      language: "zh-CN",
      doc: { speaker_identity: { self_identified: true, self_speaker_id: 0 } },
      seconds: 30,
      secondsPerLine: 0.02,
    });
    const { page } = s;
    await until(page, () => !document.getElementById("ws-play-pause").disabled);
    await page.focus(AREA);
    await page.keyboard.press("End");
    // Line 999 (speaker 1, the user) starts at 19.98 s.
    const line = page.locator('.transcript-message[data-transcript-index="999"]');
    await line.waitFor();
    assert.equal(await line.locator(".transcript-speaker").textContent(), "我");
    assert.match(await line.getAttribute("class"), /transcript-message--self/);
    await line.locator(".transcript-bubble").click();
    await until(page, () => document.querySelector("#ws-waveform audio").currentTime >= 19.9);
    await s.close();
  });

  test("copy takes every line from the transcript's data; a selection copies the lines it spans", async () => {
    const s = await openLong(10_000, { language: "zh-CN" });
    const { page } = s;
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
    assert.equal(lines[0], "说话人 1：line 0: the budget for item 0");
    assert.equal(lines[9999], "说话人 1：这个问题需要再确认一下，我下午和他们联系。 (9999)");

    const selected = await page.evaluate(() => {
      const texts = document.querySelectorAll(".transcript-text");
      const range = document.createRange();
      range.setStart(texts[0].firstChild, 0);
      range.setEnd(texts[4].firstChild, texts[4].firstChild.length);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();
    });
    assert.ok(selected.startsWith("line 0: the budget for item 0\n说话人 2"), selected.slice(0, 40));
    assert.ok(selected.endsWith("Short one. (4)"), selected.slice(-40));

    // A selection begun in line 2 and carried far down, its first line long gone from the
    // document: copy gives every line from there, from the transcript itself.
    await page.evaluate(() => {
      const text = document.querySelector('.transcript-message[data-transcript-index="2"] .transcript-text');
      getSelection().setBaseAndExtent(text.firstChild, 4, text.firstChild, 8);
    });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await page.$eval(AREA, (el) => {
      el.scrollTop = el.scrollHeight / 2;
    });
    await until(page, () => !document.querySelector('.transcript-message[data-transcript-index="2"]'));
    const line = await page.evaluate(() => {
      const message = document.querySelectorAll(".transcript-message")[5];
      getSelection().extend(message.querySelector(".transcript-text").firstChild, 4);
      return Number(message.dataset.transcriptIndex);
    });
    // The page's timers stand still: the selection's change is waited for from here.
    await new Promise((resolve) => setTimeout(resolve, 100));
    const far = await page.evaluate((index) => {
      let copied = null;
      const take = (event) => {
        copied = event.clipboardData.getData("text/plain");
      };
      window.addEventListener("copy", take);
      document.execCommand("copy");
      window.removeEventListener("copy", take);
      return { copied, line: index };
    }, line);
    const copiedLines = far.copied.split("\n");
    assert.equal(copiedLines.length, far.line - 2 + 1);
    assert.equal(copiedLines[0], " سأرسل التقرير بعد الاجتماع مباشرة. (2)");
    assert.equal(copiedLines[1], "说话人 1：这个问题需要再确认一下，我下午和他们联系。 (3)");
    assert.equal(copiedLines.at(-1), lines[far.line].slice(0, lines[far.line].indexOf("：") + 1 + 4));
    await s.close();
  });

  test("in Arabic the lines sit on the page's right, the user's on its left, at the end too", async () => {
    const s = await openLong(10_000, {
      language: "ar",
      doc: { speaker_identity: { self_identified: true, self_speaker_id: 0 } },
    });
    const { page } = s;
    const sides = (index) =>
      page.evaluate(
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
    // Line 0 is speaker 1 (the user), line 1 speaker 2; line 9998 is speaker 3, 9999 the user.
    assert.deepEqual(await sides(0), ["rtl", "left", "right"]);
    await page.focus(AREA);
    await page.keyboard.press("End");
    await page.locator('.transcript-message[data-transcript-index="9999"]').waitFor();
    assert.deepEqual(await sides(9998), ["rtl", "right", "left"]);
    await s.close();
  });
});

describe("the find bar over a long transcript", () => {
  test("a common word marks only matches that can be reached, and only on lines in the document", async () => {
    const s = await openLong(10_000);
    const { page } = s;
    await find(page, "the");
    assert.equal(await meta(page), "1 / 800 (showing first 800 matches)");
    const shown = await marks(page);
    const inDocument = (await linesInDocument(page)).length;
    assert.ok(shown.count > 0 && shown.count <= 3 * inDocument, `${shown.count} marks over ${inDocument} lines`);
    assert.deepEqual(shown.current, [{ text: "the", line: "0" }]);
    // The last reachable match, far down; what lies past it is not marked.
    await page.keyboard.press("Shift+Enter");
    assert.equal(await meta(page), "800 / 800 (showing first 800 matches)");
    const last = await marks(page);
    assert.equal(last.current.length, 1);
    assert.ok(last.count <= 3 * (await linesInDocument(page)).length);
    const beyond = await page.evaluate((line) => {
      const lines = [...document.querySelectorAll(".transcript-message")].filter(
        (n) => Number(n.dataset.transcriptIndex) > Number(line),
      );
      return lines.filter((n) => n.querySelector("mark")).length;
    }, last.current[0].line);
    assert.equal(beyond, 0, "no marks past the last reachable match");
    await scrollSettled(page);
    assert.equal(await currentInView(page), true, "the last reachable match is on screen");
    await s.close();
  });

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

  test("scrolled by hand, lines that come into the document carry their marks", async () => {
    const s = await openLong(10_000);
    const { page } = s;
    await find(page, "budget");
    await page.$eval(AREA, (el) => {
      el.scrollTop = el.scrollHeight / 2;
    });
    await until(page, () => document.querySelector(".transcript-message")?.dataset.transcriptIndex !== "0");
    const marked = await page.evaluate(() =>
      [...document.querySelectorAll(".transcript-message")]
        .filter((n) => Number(n.dataset.transcriptIndex) % 25 === 0)
        .map((n) => n.querySelector("mark.session-search-hit")?.textContent ?? null),
    );
    assert.ok(marked.length > 0);
    assert.deepEqual(new Set(marked), new Set(["budget"]));
    await s.close();
  });
});

describe("a running job with the find bar open over 10,000 lines", () => {
  const running = { ai_status: "summarizing" };

  test("two unchanged re-reads change nothing in the detail", async () => {
    const s = await openLong(10_000, { doc: running });
    const { page } = s;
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
    await find(page, "budget");
    assert.equal(await meta(page), "1 / 400");

    // A result tab that gains a find: counted, while the transcript's marks stay as they are.
    await page.evaluate(watch, AREA);
    s.doc.session_analysis_templates = [templateEntry("st-1", "Notes", "The budget is set.")];
    await reRead(s);
    assert.equal(await meta(page), "1 / 401");
    assert.deepEqual((await watched(page)).changes, [], "the transcript was left alone");
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "0" }]);

    // Next moves the current class from one mark to the next; the lines already in the
    // document stay as they are, and those that come in carry their marks.
    await page.evaluate(watch, AREA);
    await page.keyboard.press("Enter");
    const moved = (await watched(page)).changes.filter(
      (change) => !/^(childList|attributes style) +in transcript-chat-list$/.test(change),
    );
    assert.ok(moved.length > 0, "the current class moved");
    for (const change of moved) assert.match(change, /^attributes class in session-search-hit/);
    assert.deepEqual((await marks(page)).current, [{ text: "budget", line: "25" }]);

    // A transcript that grew is drawn anew and marked again, the place kept.
    s.doc.transcription_text += "\n说话人 2 [08:20:00 – 08:20:03]：one more budget line";
    await reRead(s);
    assert.equal(await meta(page), "2 / 402");
    const after = await marks(page);
    assert.ok(after.inTranscript > 0 && after.inTranscript <= (await linesInDocument(page)).length);
    assert.deepEqual(after.current, [{ text: "budget", line: "25" }]);
    assert.equal(await currentInView(page), true);
    await s.close();
  });
});

describe("a transcript replaced while open keeps the reader's place", () => {
  const running = { ai_status: "summarizing" };

  // Opens 10,000 lines of a running job with line 1,002 at the top of the view.
  async function readingAt1002(options = {}) {
    const s = await openLong(10_000, { doc: { ...running, ...(options.doc ?? {}) }, language: options.language });
    const { page } = s;
    await find(page, "item 1000");
    await page.keyboard.press("Escape");
    await page.locator('.transcript-message[data-transcript-index="1002"]').waitFor();
    await scrollLineToTop(page, 1002);
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal((await topLine(page)).index, 1002);
    return s;
  }

  const cases = [
    [
      "identify me marks the user's lines",
      (doc) => {
        doc.speaker_identity = { self_identified: true, self_speaker_id: 0 };
      },
      {
        index: 1002,
        text: "我们先看一下这个季度的进度，然后再讨论下一步的安排。 (1002)",
      },
    ],
    [
      "a new transcript without its first ten lines",
      (doc) => {
        doc.transcription_text = doc.transcription_text.split("\n").slice(10).join("\n");
      },
      {
        index: 992,
        text: "我们先看一下这个季度的进度，然后再讨论下一步的安排。 (1002)",
      },
    ],
    [
      "a new transcript without the line that was at the top",
      (doc) => {
        doc.transcription_text = doc.transcription_text
          .split("\n")
          .filter((_, i) => i !== 1002)
          .join("\n");
      },
      { index: 1002, text: "Right, the numbers for the last two weeks are in the shared folder. (1003)" },
    ],
  ];
  for (const [name, change, expected] of cases) {
    test(name, async () => {
      const s = await readingAt1002();
      change(s.doc);
      await reRead(s);
      assert.deepEqual(await topLine(s.page), expected);
      await s.close();
    });
  }

  test("a language switch", async () => {
    const s = await readingAt1002({ language: "en" });
    await s.emit("set-language", "ar");
    await until(s.page, () => document.documentElement.dir === "rtl");
    await s.quiet();
    assert.equal((await topLine(s.page)).index, 1002);
    await s.close();
  });

  test("the end of the job, through the loading of the final transcript", async () => {
    const s = await readingAt1002();
    s.doc.ai_status = "done";
    s.doc.transcription_text += "\n说话人 2 [08:20:00 – 08:20:03]：the last word";
    await reRead(s);
    await harness.api.waitFor((r) => r.path === "/api/sessions/1/transcription" && harness.api.requests.indexOf(r) > 1);
    await s.quiet();
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal((await topLine(s.page)).index, 1002);
    await s.close();
  });
});
