// A long AI result in the session panel, in headless Chromium over the built page, the fake API
// and the fake shell: how it goes in (its top at once, the rest a piece a task, never a piece
// of another filling), and that it ends whole and as inert as a short one.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";
import { longResult } from "../support/long-result.js";
import { listItem, openSession, serveSessions, sessionDoc, templateEntry } from "../support/session-page.js";

const XSS = JSON.parse(await readFile(new URL("../fixtures/xss-markdown.json", import.meta.url), "utf8"));
const AREA = "#session-analysis-md-tpl-stpl_0_long";
const TAB = "#session-ai-tab-tpl-stpl_0_long";
const CLOCK = { time: new Date("2025-01-02T03:04:05Z").getTime() };

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// About 200 kB of result with the hostile markup of the corpus spread through it, each entry
// in a section of its own, a rare word at its start, middle and end, and a web link at its end.
function hostileResult() {
  const sections = longResult(200_000).split(/\n\n(?=## )/);
  const every = Math.floor(sections.length / (XSS.length + 1));
  XSS.forEach((entry, i) => {
    sections[(i + 1) * every] += `\n\n${entry.markdown}\n\n`;
  });
  const middle = Math.floor(sections.length / 2);
  for (const at of [0, middle, sections.length - 1]) sections[at] += "\n\nA zebra was seen.";
  sections[sections.length - 1] += "\n\nSee [the far notes](https://example.com/far?x=1).";
  return { markdown: sections.join("\n\n"), sections: sections.length };
}

async function openResult(markdown) {
  const item = listItem(1);
  serveSessions(harness.api, [
    {
      item,
      doc: sessionDoc(item, {
        transcription_text: "说话人 1 [00:00:00 – 00:00:03]：hello",
        session_analysis_templates: [templateEntry("stpl_0_long", "Minutes", markdown)],
      }),
    },
  ]);
  const s = await harness.open("index.html");
  await openSession(s.page, 1);
  await s.page.waitForSelector(TAB);
  return s;
}

// What each task added to the area (a mutation observer hears of a task's changes as it ends).
function watchArea(page) {
  return page.evaluate((selector) => {
    window.__added = [];
    const area = document.querySelector(selector);
    new MutationObserver((records) => {
      window.__added.push(records.reduce((sum, r) => sum + r.addedNodes.length, 0));
    }).observe(area, { childList: true });
  }, AREA);
}

const whole = (page, sections) =>
  page.waitForFunction(
    ([selector, last]) => document.querySelector(selector)?.textContent.includes(last),
    [AREA, `end of section ${sections}.`],
    { polling: 50, timeout: 60_000 },
  );

describe("a long result", () => {
  test("200 kB: its top at once, the rest a piece a task; whole, inert, its far link and its words found", async () => {
    const { markdown, sections } = hostileResult();
    assert.ok(markdown.length >= 200_000);
    const s = await openResult(markdown);
    const { page } = s;
    await watchArea(page);
    // What the click's own task leaves in the area.
    const atOnce = await page.evaluate(
      ([tab, selector]) => {
        document.querySelector(tab).click();
        const area = document.querySelector(selector);
        return { headings: area.querySelectorAll("h2").length, text: area.textContent.length };
      },
      [TAB, AREA],
    );
    assert.ok(atOnce.headings >= 1, "its top is there as the click ends");
    assert.ok(atOnce.text < markdown.length / 4, `not the whole of it: ${atOnce.text} characters`);
    await whole(page, sections);
    const added = await page.evaluate(() => window.__added);
    assert.ok(added.length >= 10, `pieces: ${added.length}`);
    assert.ok(
      added.every((n) => n === 1),
      `one piece a task: ${added.join(", ")}`,
    );

    // Whole: every section in order, each with its closing words.
    const read = await page.evaluate((selector) => {
      const area = document.querySelector(selector);
      const text = area.textContent;
      const ends = [...text.matchAll(/end of section (\d+)\./g)].map((m) => Number(m[1]));
      return {
        headings: [...area.querySelectorAll("h2")].map((h) => h.textContent),
        ends,
        tables: area.querySelectorAll("table").length,
      };
    }, AREA);
    assert.deepEqual(
      read.headings,
      Array.from({ length: sections }, (_, i) => `Section ${i + 1}: findings`),
    );
    assert.deepEqual(
      read.ends,
      Array.from({ length: sections }, (_, i) => i + 1),
    );
    assert.equal(read.tables, Math.floor(sections / 5));

    // Inert: the corpus's markup lost what runs, loads, styles or poses as the page.
    const problems = await page.evaluate((selector) => {
      const banned =
        "script,style,link,meta,base,iframe,frame,frameset,object,embed,applet,form,input,button,select,option,textarea,label,fieldset,svg,math,audio,video,source,picture,template,slot,noscript";
      const out = [];
      for (const el of document.querySelector(selector).querySelectorAll("*")) {
        if (el.matches(banned)) out.push(`<${el.localName}>`);
        for (const attr of el.attributes) {
          if (/^(on|style$|class$|id$|name$|target$|srcset$|formaction$|action$|data-|xlink:)/i.test(attr.name))
            out.push(`${el.localName}[${attr.name}]`);
        }
        if (el.hasAttribute("href")) {
          let ok = false;
          try {
            ok = ["http:", "https:"].includes(new URL(el.getAttribute("href")).protocol);
          } catch {
            ok = false;
          }
          if (!ok || el.localName !== "a") out.push(`${el.localName} href ${el.getAttribute("href")}`);
        }
        if (el.hasAttribute("src") && !(el.localName === "img" && el.getAttribute("src").startsWith("data:image/")))
          out.push(`${el.localName} src ${el.getAttribute("src")}`);
      }
      return out;
    }, AREA);
    assert.deepEqual(problems, []);
    const text = await page.textContent(AREA);
    for (const entry of XSS)
      for (const kept of entry.keeps ?? []) assert.ok(text.includes(kept), `${entry.name}: ${kept}`);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // The link at its very end opens outside, and the page stays.
    const address = page.url();
    await page.click(`${AREA} a[href="https://example.com/far?x=1"]`);
    assert.deepEqual(await s.calls("open-url"), [
      { channel: "open-url", payload: { url: "https://example.com/far?x=1" } },
    ]);
    assert.equal(page.url(), address);

    // The find bar counts and marks the word in all of it.
    await page.keyboard.press("Control+f");
    await page.fill("#session-content-search-input", "zebra");
    await page.waitForFunction(
      () => document.getElementById("session-content-search-meta").textContent === "1 / 3",
      null,
      {
        polling: 20,
      },
    );
    assert.equal(await page.locator(`${AREA} mark.session-search-hit`).count(), 3);
    await s.close();
  });

  test("a result that changes while it goes in ends as the new one alone, with no piece of the old", async () => {
    // The old result is long enough to be still going in when the new one arrives.
    const old = longResult(1_000_000);
    const fresh = longResult(20_000).replaceAll("## Section", "## Part");
    const sections = (fresh.match(/^## /gm) ?? []).length;
    const item = listItem(1, { ai_status: "analyzing:stpl_0_long" });
    serveSessions(harness.api, [
      {
        item,
        doc: sessionDoc(item, {
          transcription_text: "说话人 1 [00:00:00 – 00:00:03]：hello",
          session_analysis_templates: [templateEntry("stpl_0_long", "Minutes", old)],
        }),
      },
    ]);
    const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true });
    const { page } = s;
    await openSession(page, 1);
    await page.click(TAB);
    await page.waitForSelector(`${AREA} h2`);
    // The job ends with another result, which the next poll reads.
    const doc = harness.api.state.docs.get("1");
    harness.api.state.docs.set("1", {
      ...doc,
      ai_status: "done",
      session_analysis_templates: [templateEntry("stpl_0_long", "Minutes", fresh)],
    });
    const reads = harness.api.requests.length;
    await page.clock.runFor(3600);
    await harness.api.waitFor((r, i) => i >= reads && r.path === "/api/sessions/1");
    await page.waitForFunction(
      ([selector, last]) => document.querySelector(selector)?.textContent.includes(last),
      [AREA, `Part ${sections}: findings`],
      { polling: 50, timeout: 60_000 },
    );
    // Many more turns of the page's tasks than the old result has pieces left.
    await page.evaluate(async () => {
      for (let i = 0; i < 400; i += 1) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        });
      }
    });
    const headings = await page.$$eval(`${AREA} h2`, (nodes) => nodes.map((h) => h.textContent));
    assert.deepEqual(
      headings,
      Array.from({ length: sections }, (_, i) => `Part ${i + 1}: findings`),
    );
    await s.close();
  });
});
