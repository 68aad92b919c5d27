// What opening a long AI result costs the page: a click on its tab until its top shows, until
// the whole result is in place and the frame after it; the longest gap between frames, the
// longest task and the time blocked beyond 50 ms a task.
// Over the built pages (KESTAN_UI_DIST, else ui/dist), the fake API and the fake shell.
//   node bench/ai-result.js [characters=200000] [rounds=3]
import { startHarness } from "../tests/support/browser.js";
import { longResult } from "../tests/support/long-result.js";
import { listItem, serveSessions, sessionDoc, templateEntry } from "../tests/support/session-page.js";

const SIZE = Number(process.argv[2] ?? 200_000);
const ROUNDS = Number(process.argv[3] ?? 3);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const markdown = longResult(SIZE);
const lastWords = `end of section ${(markdown.match(/^## /gm) ?? []).length}.`;
const harness = await startHarness();
try {
  const figures = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const item = listItem(1);
    const doc = sessionDoc(item, {
      transcription_text: "说话人 1 [00:00:00 – 00:00:03]：hello",
      session_analysis_templates: [templateEntry("stpl_0_long", "Minutes", markdown)],
    });
    serveSessions(harness.api, [{ item, doc }]);
    const s = await harness.open("index.html");
    const { page } = s;
    await page.waitForSelector('.session-item[data-id="1"]');
    await page.click('.session-item[data-id="1"]');
    await page.waitForSelector("#session-ai-tab-tpl-stpl_0_long");
    await page.waitForSelector(".transcript-text");
    await sleep(500);
    await page.evaluate((last) => {
      const tasks = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) tasks.push(entry.duration);
      }).observe({ type: "longtask" });
      const area = () => document.getElementById("session-analysis-md-tpl-stpl_0_long");
      const start = performance.now();
      window.__result = { tasks, start, first: null, whole: null, painted: null, gaps: [] };
      let previous = start;
      const check = (at) => {
        if (at !== undefined) {
          window.__result.gaps.push(at - previous);
          previous = at;
        }
        if (window.__result.first === null && area()?.querySelector("h2"))
          window.__result.first = performance.now() - start;
        if (window.__result.whole === null && area()?.textContent.trimEnd().endsWith(last)) {
          window.__result.whole = performance.now() - start;
          requestAnimationFrame(() => {
            window.__result.painted = performance.now() - start;
          });
          return;
        }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
      document.getElementById("session-ai-tab-tpl-stpl_0_long").click();
    }, lastWords);
    await page.waitForFunction(() => window.__result.painted !== null, null, { timeout: 120_000, polling: 50 });
    await sleep(1000);
    const r = await page.evaluate(() => ({
      first: window.__result.first,
      gap: Math.max(0, ...window.__result.gaps),
      whole: window.__result.whole,
      painted: window.__result.painted,
      tasks: window.__result.tasks.map(Math.round),
      longest: Math.max(0, ...window.__result.tasks),
      blocked: window.__result.tasks.reduce((sum, d) => sum + Math.max(0, d - 50), 0),
    }));
    figures.push(r);
    if (process.env.KESTAN_BENCH_VERBOSE) console.log(JSON.stringify(r));
    await s.close();
  }
  const pick = (name) => median(figures.map((f) => f[name])).toFixed(0);
  console.log(`AI result of ${markdown.length} characters, ${ROUNDS} rounds (medians):`);
  console.log(`its top shown (the first frame with a heading of it): ${pick("first")} ms`);
  console.log(`whole result in place: ${pick("whole")} ms; next frame: ${pick("painted")} ms`);
  console.log(`longest gap between frames until then: ${pick("gap")} ms`);
  console.log(`longest task: ${pick("longest")} ms; blocked beyond 50 ms a task: ${pick("blocked")} ms`);
} finally {
  await harness.stop();
}
