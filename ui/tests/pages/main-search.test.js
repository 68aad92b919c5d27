// The content search of the main page's session panel, in headless Chromium over the built
// page, the fake API and the fake shell; the timed steps on a clock that moves on the test's word.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";
import { listItem, openSession, serveSessions, sessionDoc, templateEntry } from "../support/session-page.js";

const CLOCK = { time: new Date("2025-01-02T03:04:05Z").getTime() };

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// One session whose transcript and result tabs hold the given texts, opened in the panel; on
// the test's clock when it times the typing.
async function openWith({ transcript = "", templates = [], clock = false } = {}) {
  const item = listItem(7);
  serveSessions(harness.api, [
    { item, doc: sessionDoc(item, { transcription_text: transcript, session_analysis_templates: templates }) },
  ]);
  const s = await harness.open("index.html", clock ? { clock: CLOCK, pauseClock: true } : {});
  await openSession(s.page, 7);
  if (transcript) await s.page.waitForSelector("#session-ai-tab-panels-root .transcript-text");
  return s;
}

function bar(page) {
  return page.evaluate(() => {
    const el = document.getElementById("session-content-search-bar");
    const marks = [...document.querySelectorAll("mark.session-search-hit")];
    return {
      hidden: el.hidden,
      ariaHidden: el.getAttribute("aria-hidden"),
      meta: document.getElementById("session-content-search-meta").textContent,
      value: document.getElementById("session-content-search-input").value,
      focused: document.activeElement?.id ?? "",
      previousDisabled: document.getElementById("session-content-search-prev").disabled,
      nextDisabled: document.getElementById("session-content-search-next").disabled,
      marks: marks.map((m) => ({
        text: m.textContent,
        current: m.classList.contains("session-search-hit--current"),
        area:
          m.closest("[id^='session-analysis-md-']")?.id ??
          (m.closest(".transcript-message") ? "transcript" : "elsewhere"),
      })),
    };
  });
}

function activeTab(page) {
  return page.evaluate(() => document.querySelector("#session-ai-tab-strip [aria-selected='true']")?.id ?? "");
}

// Types the needle into the bar (opening it first) and waits for the meta line it should give.
async function search(s, needle, meta) {
  if (await s.page.$eval("#session-content-search-bar", (el) => el.hidden)) await s.page.keyboard.press("Control+f");
  await s.page.fill("#session-content-search-input", needle);
  await s.page.waitForFunction(
    (want) => document.getElementById("session-content-search-meta").textContent === want,
    meta,
    { polling: 20 },
  );
}

describe("counting and the meta line", () => {
  test('"aa" in "aaaa" counts 2, shown 250 ms after the last key as "1 / 2"', async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：AaAA", clock: true });
    const { page } = s;
    await page.keyboard.press("Control+f");
    let shown = await bar(page);
    assert.equal(shown.hidden, false);
    assert.equal(shown.ariaHidden, "false");
    assert.equal(shown.focused, "session-content-search-input");
    assert.equal(shown.meta, "");
    assert.equal(shown.nextDisabled, true);

    await page.keyboard.type("a");
    await page.clock.runFor(200);
    await page.keyboard.type("a");
    await page.clock.runFor(249);
    assert.equal((await bar(page)).meta, "", "the timer restarts with every key");
    await page.clock.runFor(1);
    shown = await bar(page);
    assert.equal(shown.meta, "1 / 2");
    assert.deepEqual(shown.marks, [
      { text: "Aa", current: true, area: "transcript" },
      { text: "AA", current: false, area: "transcript" },
    ]);
    assert.equal(shown.previousDisabled, false);
    await s.close();
  });

  test("801 occurrences count 800 and say that only the first 800 are shown", async () => {
    const s = await openWith({ transcript: `说话人 1 [00:00:01 – 00:00:04]：${"x ".repeat(801)}` });
    await search(s, "x", "1 / 800 (showing first 800 matches)");
    await s.close();
  });

  test("no match says so, disables both buttons, and an emptied field clears everything", async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：hello" });
    await search(s, "absent", "No results");
    let shown = await bar(s.page);
    assert.deepEqual([shown.previousDisabled, shown.nextDisabled], [true, true]);
    await search(s, "hello", "1 / 1");
    assert.equal((await bar(s.page)).marks.length, 1);
    await search(s, "   ", "");
    shown = await bar(s.page);
    assert.deepEqual([shown.meta, shown.marks.length, shown.nextDisabled], ["", 0, true]);
    await s.close();
  });
});

describe("tabs", () => {
  const templates = [
    templateEntry("st-1", "Summary", "The **budget** is set."),
    templateEntry("st-2", "Risks", "Budget risk: the budget may slip."),
  ];

  test("a needle only in another tab switches to that tab and marks it there", async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：nothing here", templates });
    assert.equal(await activeTab(s.page), "session-ai-tab-transcript");
    await search(s, "BUDGET", "1 / 3");
    const shown = await bar(s.page);
    assert.equal(await activeTab(s.page), "session-ai-tab-tpl-st-1");
    // Only the current match's tab carries marks; the markup around them is untouched.
    assert.deepEqual(shown.marks, [{ text: "budget", current: true, area: "session-analysis-md-tpl-st-1" }]);
    assert.equal(await s.page.$eval("#session-analysis-md-tpl-st-1 strong", (el) => el.textContent), "budget");

    // Next moves into the following tab, and round to the first again.
    await s.page.keyboard.press("Enter");
    assert.equal(await activeTab(s.page), "session-ai-tab-tpl-st-2");
    assert.deepEqual(
      (await bar(s.page)).marks.map((m) => [m.text, m.current]),
      [
        ["Budget", true],
        ["budget", false],
      ],
    );
    await s.page.keyboard.press("Enter");
    assert.deepEqual(
      (await bar(s.page)).marks.map((m) => [m.text, m.current]),
      [
        ["Budget", false],
        ["budget", true],
      ],
    );
    await s.page.keyboard.press("Enter");
    assert.equal((await bar(s.page)).meta, "1 / 3");
    assert.equal(await activeTab(s.page), "session-ai-tab-tpl-st-1");
    await s.page.keyboard.press("Shift+Enter");
    assert.equal((await bar(s.page)).meta, "3 / 3");
    await s.close();
  });

  test("a needle in the active tab and a later one starts in the active tab", async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：the budget talk", templates });
    await search(s, "budget", "1 / 4");
    const shown = await bar(s.page);
    assert.equal(await activeTab(s.page), "session-ai-tab-transcript");
    assert.deepEqual(shown.marks, [{ text: "budget", current: true, area: "transcript" }]);
    await s.close();
  });

  test("while a job adds a result tab, the current match stays on its tab and occurrence", async () => {
    const item = listItem(7, { ai_status: "summarizing" });
    const doc = sessionDoc(item, {
      transcription_text: "说话人 1 [00:00:01 – 00:00:04]：plan plan",
      session_analysis_templates: templates,
    });
    serveSessions(harness.api, [{ item, doc }]);
    const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true });
    await openSession(s.page, 7);
    await s.page.waitForSelector("#session-ai-tab-panels-root .transcript-text");
    await s.page.keyboard.press("Control+f");
    await s.page.fill("#session-content-search-input", "plan");
    await s.page.clock.runFor(250);
    await s.page.keyboard.press("Enter");
    assert.equal((await bar(s.page)).meta, "2 / 2");
    // The job's next reading brings a new tab that also holds the needle.
    doc.session_analysis_templates = [...templates, templateEntry("st-3", "Plan", "plan the plan")];
    await s.page.clock.runFor(3500);
    await s.page.waitForSelector("#session-ai-tab-tpl-st-3");
    const shown = await bar(s.page);
    assert.equal(shown.meta, "2 / 4");
    assert.equal(await activeTab(s.page), "session-ai-tab-transcript");
    assert.deepEqual(
      shown.marks.map((m) => [m.area, m.current]),
      [
        ["transcript", false],
        ["transcript", true],
      ],
    );
    await s.close();
  });
});

describe("every counted match can be marked", () => {
  // Steps through every match with Enter: each in turn is current, and its marks spell it.
  async function stepAll(s, needle, count) {
    const seen = [];
    for (let i = 0; i < count; i += 1) {
      if (i > 0) await s.page.keyboard.press("Enter");
      const shown = await bar(s.page);
      assert.equal(shown.meta, `${i + 1} / ${count}`);
      seen.push(
        shown.marks
          .filter((m) => m.current)
          .map((m) => m.text)
          .join(""),
      );
    }
    return seen;
  }

  test("a find across bold and plain text, and the transcript's label and text apart", async () => {
    const cases = [
      // [transcript, result markdown, needle, what each current match spells]
      ["", "foo **bar** foo bar", "foo bar", ["foo bar", "foo bar"]],
      ["", "*A*bc and a**b**c, abc", "ABC", ["Abc", "abc", "abc"]],
      [
        "说话人 1 [00:00:01 – 00:00:04]：开场白\n说话人 2 [00:00:05 – 00:00:06]：回应",
        "",
        "Speaker",
        ["Speaker", "Speaker"],
      ],
    ];
    for (const [transcript, markdown, needle, spelled] of cases) {
      const templates = markdown ? [templateEntry("st-1", "Notes", markdown)] : [];
      const s = await openWith({ transcript: transcript || "说话人 1 [00:00:01 – 00:00:04]：nothing", templates });
      await search(s, needle, `1 / ${spelled.length}`);
      assert.deepEqual(await stepAll(s, needle, spelled.length), spelled, needle);
      await s.close();
    }
  });

  test("what the transcript view does not show is not counted", async () => {
    const s = await openWith({
      transcript: "说话人 1 [00:00:01 – 00:00:04]：开场白\n说话人 2 [00:00:05 – 00:00:06]：回应",
    });
    for (const needle of ["：", "1：开", "白说"]) await search(s, needle, "No results");
    await s.close();
  });
});

describe("the reader's place", () => {
  const LONG = Array.from(
    { length: 160 },
    (_, i) =>
      `说话人 ${(i % 2) + 1} [00:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")} – 00:59:59]：line ${i} plan`,
  ).join("\n");
  const area = "#session-ai-panel-transcript .session-transcript";

  async function openBusy() {
    const item = listItem(7, { ai_status: "summarizing" });
    const doc = sessionDoc(item, { transcription_text: LONG, ai_status: "summarizing" });
    serveSessions(harness.api, [{ item, doc }]);
    const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true });
    await openSession(s.page, 7);
    await s.page.waitForSelector("#session-ai-tab-panels-root .transcript-text");
    s.doc = doc;
    s.item = item;
    return s;
  }
  const scrollTo = (page, top) =>
    page.$eval(
      area,
      (el, t) => {
        el.scrollTop = t;
      },
      top,
    );
  const scrollTop = (page) => page.$eval(area, (el) => el.scrollTop);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 400));

  test("the end of a job keeps the transcript and where the reader is in it", async () => {
    const s = await openBusy();
    const { page } = s;
    assert.ok(await page.$eval(area, (el) => el.scrollHeight > el.clientHeight + 1000), "the transcript scrolls");
    await scrollTo(page, 900);
    // Watches for the transcript leaving the screen while the job ends.
    await page.evaluate((sel) => {
      window.__lostTranscript = false;
      new MutationObserver(() => {
        if (!document.querySelector(`${sel} .transcript-text`)) window.__lostTranscript = true;
      }).observe(document.querySelector(sel), { childList: true, subtree: true });
    }, area);
    s.doc.ai_status = "done";
    s.item.ai_status = "done";
    await page.clock.runFor(3500);
    await harness.api.waitFor(
      (r) => r.path === "/api/sessions/7/transcription" && r.method === "GET" && harness.api.requests.indexOf(r) > 0,
    );
    await settle();
    await page.clock.runFor(100);
    await settle();
    assert.equal(await page.evaluate(() => window.__lostTranscript), false, "no flip to the loading line");
    assert.equal(await scrollTop(page), 900);
    await s.close();
  });

  test("with the search open, refreshes keep the place in a result tab; a move of the user's scrolls to its match", async () => {
    const notes = Array.from({ length: 200 }, (_, i) => `Paragraph ${i} about marker ${i} and more.`).join("\n\n");
    const item = listItem(7, { ai_status: "summarizing" });
    const doc = sessionDoc(item, {
      transcription_text: "说话人 1 [00:00:01 – 00:00:04]：short",
      ai_status: "summarizing",
      session_analysis_templates: [templateEntry("st-1", "Notes", notes)],
    });
    serveSessions(harness.api, [{ item, doc }]);
    const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true });
    const { page } = s;
    await openSession(page, 7);
    await page.waitForSelector("#session-ai-tab-panels-root .transcript-text");
    const notesArea = "#session-analysis-md-tpl-st-1";
    const top = () => page.$eval(notesArea, (el) => el.scrollTop);
    await page.keyboard.press("Control+f");
    await page.fill("#session-content-search-input", "marker 150 ");
    await page.clock.runFor(250);
    await settle();
    assert.equal((await bar(page)).meta, "1 / 1");
    assert.equal(await activeTab(page), "session-ai-tab-tpl-st-1");
    assert.ok((await top()) > 1000, "the search scrolled to its match");
    await page.$eval(notesArea, (el) => {
      el.scrollTop = 200;
    });
    for (let i = 0; i < 3; i += 1) {
      await page.clock.runFor(3500);
      await settle();
      assert.equal(await top(), 200, `refresh ${i + 1}`);
    }
    assert.deepEqual(
      (await bar(page)).marks.map((m) => [m.text, m.current]),
      [["marker 150", true]],
      "the mark stays",
    );
    await page.keyboard.press("Enter");
    await settle();
    assert.ok((await top()) > 1000, "next goes to the match");
    await s.close();
  });
});

describe("what the search leaves alone", () => {
  test("a needle only in the transcript's times counts nothing; a time never takes a mark", async () => {
    const s = await openWith({
      transcript: "说话人 1 [00:01:05 – 00:01:09]：hello\n说话人 2 [00:00:42 – 00:00:50]：meet at 00:42",
    });
    assert.ok(
      await s.page.$eval("#session-ai-tab-panels-root", (el) => el.textContent.includes("01:05")),
      "the time is shown",
    );
    await search(s, "01:05", "No results");
    let shown = await bar(s.page);
    assert.equal(shown.marks.length, 0);
    await search(s, "00:42", "1 / 1");
    shown = await bar(s.page);
    assert.deepEqual(shown.marks, [{ text: "00:42", current: true, area: "transcript" }]);
    assert.equal(await s.page.$eval("mark.session-search-hit", (m) => m.closest(".transcript-text") !== null), true);
    await s.close();
  });

  test("Ctrl+F does nothing in the rename field or with no session open", async () => {
    const item = listItem(7);
    serveSessions(harness.api, [
      { item, doc: sessionDoc(item, { transcription_text: "说话人 1 [00:00:01 – 00:00:04]：hi" }) },
    ]);
    const s = await harness.open("index.html");
    await s.page.waitForSelector('.session-item[data-id="7"]');
    await s.page.keyboard.press("Control+f");
    assert.equal((await bar(s.page)).hidden, true, "no session open");

    await openSession(s.page, 7);
    await s.page.hover('.session-item[data-id="7"]');
    await s.page.click('.session-item[data-id="7"] .session-menu-trigger');
    await s.page.click("#floating-session-rename");
    await s.page.waitForFunction(() => document.activeElement?.id === "rename-session-input");
    await s.page.keyboard.press("Control+f");
    const shown = await bar(s.page);
    assert.equal(shown.hidden, true);
    assert.equal(shown.focused, "rename-session-input");
    await s.close();
  });

  test("Escape closes the bar, removes the marks and gives the focus back", async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：hello hello" });
    await s.page.focus("#export-session-audio-btn");
    await search(s, "hello", "1 / 2");
    assert.equal((await bar(s.page)).marks.length, 2);
    await s.page.keyboard.press("Escape");
    const shown = await bar(s.page);
    assert.deepEqual(
      [shown.hidden, shown.ariaHidden, shown.value, shown.meta, shown.marks.length, shown.focused],
      [true, "true", "", "", 0, "export-session-audio-btn"],
    );
    // The text is whole again, one node per element.
    assert.equal(
      await s.page.$eval(".transcript-text", (el) => [el.childNodes.length, el.textContent].join("|")),
      "1|hello hello",
    );
    await s.close();
  });

  test("F3 and Ctrl+G step while the bar is open, Shift goes back", async () => {
    const s = await openWith({ transcript: "说话人 1 [00:00:01 – 00:00:04]：one one one" });
    await search(s, "one", "1 / 3");
    await s.page.keyboard.press("F3");
    assert.equal((await bar(s.page)).meta, "2 / 3");
    await s.page.keyboard.press("Control+g");
    assert.equal((await bar(s.page)).meta, "3 / 3");
    await s.page.keyboard.press("Shift+F3");
    assert.equal((await bar(s.page)).meta, "2 / 3");
    await s.page.click("#session-content-search-prev");
    assert.equal((await bar(s.page)).meta, "1 / 3");
    await s.page.click("#session-content-search-prev");
    assert.equal((await bar(s.page)).meta, "3 / 3");
    await s.close();
  });
});
