// How the pages lay out text in each language, in headless Chromium: the user's own words keep
// their reading order inside a right-to-left page, the toolbar's level readout stays on one
// line, and the settings dialogs line their fields up.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";
import { listItem, openSession, serveSessions, sessionDoc, templateEntry } from "../support/session-page.js";

const CLIP = "Rec-20250102-03:04:05-";
const ARABIC_NAME = "اجتماع الفريق الأسبوعي";
const CHINESE = "大家好，今天我们讨论项目进展。";
const TRANSCRIPT = `说话人 1 [00:00:01 - 00:00:04]：${CHINESE}`;
const RESULT = `# 会议纪要\n\n${CHINESE}\n\n- 第一项：完成测试。\n- Second item: ship it.`;

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// Where the first and the last character of an element's text are drawn: "ltr" when the
// last one is to the right of the first.
function readingOrder(page, selector) {
  return page.evaluate((sel) => {
    const element = document.querySelector(sel);
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const nodes = [];
    while (walker.nextNode()) if (walker.currentNode.data.length) nodes.push(walker.currentNode);
    const rect = (node, at) => {
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      return range.getBoundingClientRect();
    };
    const first = rect(nodes[0], 0);
    const lastNode = nodes.at(-1);
    const last = rect(lastNode, lastNode.data.length - 1);
    return last.left > first.left ? "ltr" : "rtl";
  }, selector);
}

describe("text direction", () => {
  // Latin and Chinese words stay left to right with their trailing punctuation at their end,
  // Arabic stays right to left, whatever the page's language.
  test("names, speakers and transcript lines keep their own reading order in every language", async () => {
    const clip = listItem(1, { name: CLIP });
    const arabic = listItem(2, { name: ARABIC_NAME });
    serveSessions(harness.api, [
      {
        item: clip,
        doc: sessionDoc(clip, {
          transcription_text: TRANSCRIPT,
          session_analysis_templates: [templateEntry("stpl_0_a", "会议纪要", RESULT)],
        }),
      },
      { item: arabic, doc: sessionDoc(arabic) },
    ]);
    const cases = [
      ["the clip's row", `.session-item[data-id="1"] .session-name`, "ltr"],
      ["the open session's title", "#detail-title", "ltr"],
      // The label is the page language's own word: Arabic in an Arabic window.
      ["the speaker label", ".transcript-speaker", { ar: "rtl", en: "ltr", "zh-CN": "ltr" }],
      ["a Chinese transcript line", ".transcript-text", "ltr"],
      ["an Arabic row", `.session-item[data-id="2"] .session-name`, "rtl"],
    ];
    for (const language of ["ar", "en", "zh-CN"]) {
      const s = await harness.open("index.html", { language });
      const { page } = s;
      await page.waitForSelector(`.session-item[data-id="1"]`);
      await openSession(page, 1);
      await page.waitForSelector(".transcript-text");
      for (const [what, selector, order] of cases) {
        const want = typeof order === "string" ? order : order[language];
        assert.equal(await readingOrder(page, selector), want, `${language}: ${what}`);
      }
      await page.click(".session-ai-tab-group:nth-child(2) .session-ai-tab");
      await page.waitForSelector(".markdown-body li");
      for (const selector of [".markdown-body p", ".markdown-body li"]) {
        assert.equal(await readingOrder(page, selector), "ltr", `${language}: ${selector} of a result`);
      }
      await s.close();
    }
  });

  test("in Arabic the names still sit on the right of their boxes, and a long one shows its start", async () => {
    const clip = listItem(1, { name: CLIP });
    const long = listItem(2, { name: `Weekly sync ${"with a long name ".repeat(4)}` });
    serveSessions(harness.api, [
      { item: clip, doc: sessionDoc(clip, { transcription_text: TRANSCRIPT }) },
      { item: long, doc: sessionDoc(long) },
    ]);
    const s = await harness.open("index.html", { language: "ar" });
    const { page } = s;
    await page.waitForSelector(`.session-item[data-id="1"]`);
    await openSession(page, 1);
    const gaps = await page.evaluate(() => {
      const textRight = (element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return range.getBoundingClientRect().right;
      };
      const name = document.querySelector(`.session-item[data-id="1"] .session-name`);
      const title = document.getElementById("detail-title");
      const longName = document.querySelector(`.session-item[data-id="2"] .session-name`);
      const first = document.createRange();
      first.setStart(longName.firstChild, 0);
      first.setEnd(longName.firstChild, 1);
      return {
        row: name.getBoundingClientRect().right - textRight(name),
        title: title.getBoundingClientRect().right - textRight(title),
        longStart: first.getBoundingClientRect().left - longName.getBoundingClientRect().left,
      };
    });
    assert.ok(Math.abs(gaps.row) < 2, `row name ${gaps.row}px from the right`);
    assert.ok(Math.abs(gaps.title) < 2, `title ${gaps.title}px from the right`);
    assert.ok(gaps.longStart >= 0, `the long name's first letter is cut off (${gaps.longStart}px)`);
    await s.close();
  });
});

describe("toolbar", () => {
  test("the level readout is one line, no taller than the toolbar's buttons", async () => {
    for (const language of ["en", "zh-CN", "ar"]) {
      const s = await harness.open("index.html", { language });
      const { page } = s;
      await page.waitForFunction(() => /\d/.test(document.getElementById("live-level-value").textContent));
      const heights = await page.evaluate(() => ({
        readout: document.querySelector(".live-level").getBoundingClientRect().height,
        button: document.getElementById("refresh-btn").getBoundingClientRect().height,
      }));
      assert.ok(
        heights.readout <= heights.button,
        `${language}: readout ${heights.readout}px, button ${heights.button}px`,
      );
      await s.close();
    }
  });
});

describe("settings dialogs", () => {
  const dialogs = [
    ["silence-dialog.html", ["silence-min", "silence-max"]],
    ["sensitivity-dialog.html", ["thr-low", "thr-medium", "thr-high"]],
  ];
  test("the number fields stand in one column beside their labels in every language", async () => {
    for (const [name, ids] of dialogs) {
      for (const [language, rtl] of [
        ["en", false],
        ["zh-CN", false],
        ["ar", true],
      ]) {
        const s = await harness.open(name, { language });
        const { page } = s;
        const boxes = await page.evaluate(
          (list) =>
            list.map((id) => {
              const input = document.getElementById(id).getBoundingClientRect();
              const label = document.querySelector(`label[for="${id}"]`).getBoundingClientRect();
              return { left: Math.round(input.left), input, label: { left: label.left, right: label.right } };
            }),
          ids,
        );
        assert.equal(
          new Set(boxes.map((b) => b.left)).size,
          1,
          `${name} ${language}: inputs at ${boxes.map((b) => b.left)}`,
        );
        for (const b of boxes) {
          const clear = rtl ? b.label.left >= b.input.right : b.label.right <= b.input.left;
          assert.ok(clear, `${name} ${language}: a label runs into its field`);
        }
        await s.close();
      }
    }
  });
});
