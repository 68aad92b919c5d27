// What a long transcript costs the page: opening a session of many lines (the longest task,
// the blocked time beyond 50 ms a task, when the first line and the last one are in place),
// and, with the find bar open while a job runs, each re-read of the unchanged session (the
// changes to the detail's markup and the longest task). Over the built pages (KESTAN_UI_DIST,
// else ui/dist), the fake API and the fake shell, on the page's own clock.
//   node bench/transcript.js [lines to open=10000,40000] [lines while a job runs=10000]
import { startHarness } from "../tests/support/browser.js";
import { longTranscript } from "../tests/support/long-transcript.js";
import { listItem, serveSessions, sessionDoc } from "../tests/support/session-page.js";

const OPEN_SIZES = String(process.argv[2] ?? "10000,40000")
  .split(",")
  .map(Number)
  .filter((n) => n > 0);
const POLL_SIZE = Number(process.argv[3] ?? 10000);
const RE_READS = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Long tasks and the changes to the detail's markup, from the moment this runs.
function watch() {
  window.__bench = { tasks: [], mutations: 0 };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.tasks.push(entry.duration);
  }).observe({ type: "longtask" });
  new MutationObserver((records) => {
    window.__bench.mutations += records.length;
  }).observe(document.getElementById("session-details"), {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
}

async function taken(page) {
  const { tasks, mutations } = await page.evaluate(() => window.__bench);
  return {
    longest: Math.max(0, ...tasks),
    blocked: tasks.reduce((sum, d) => sum + Math.max(0, d - 50), 0),
    mutations,
  };
}

function session(lines, fields = {}) {
  const item = listItem(1, fields);
  return { item, doc: sessionDoc(item, { transcription_text: longTranscript(lines), ...fields }) };
}

const harness = await startHarness();
try {
  for (const lines of OPEN_SIZES) {
    serveSessions(harness.api, [session(lines)]);
    const s = await harness.open("index.html");
    const { page } = s;
    await page.waitForSelector('.session-item[data-id="1"]');
    await sleep(500);
    await page.evaluate(watch);
    await page.evaluate(() => {
      const start = performance.now();
      window.__first = null;
      const seen = new MutationObserver(() => {
        if (document.querySelector(".transcript-text")) {
          window.__first = performance.now() - start;
          seen.disconnect();
        }
      });
      seen.observe(document.body, { childList: true, subtree: true });
      window.__start = start;
      document.querySelector('.session-item[data-id="1"]').click();
    });
    await page.waitForFunction(
      (n) => document.querySelectorAll(".transcript-message").length === n && (window.__all ??= performance.now()),
      lines,
      { timeout: 180_000, polling: 50 },
    );
    await sleep(1000);
    const cost = await taken(page);
    const first = await page.evaluate(() => window.__first);
    const all = await page.evaluate(() => window.__all - window.__start);
    console.log(
      `open ${lines} lines: longest task ${cost.longest.toFixed(0)} ms, blocked ${cost.blocked.toFixed(0)} ms, ` +
        `first line after ${first.toFixed(0)} ms, every line after ${all.toFixed(0)} ms`,
    );
    await s.close();
  }

  {
    const running = session(POLL_SIZE, { ai_status: "summarizing" });
    serveSessions(harness.api, [running]);
    const s = await harness.open("index.html");
    const { page } = s;
    await page.click('.session-item[data-id="1"]');
    await page.waitForFunction((n) => document.querySelectorAll(".transcript-message").length === n, POLL_SIZE, {
      timeout: 180_000,
    });
    await page.keyboard.press("Control+f");
    await page.fill("#session-content-search-input", "budget");
    await page.waitForFunction(() => /^1 \/ /.test(document.getElementById("session-content-search-meta").textContent));
    const reads = () => harness.api.requests.filter((r) => r.method === "GET" && r.path === "/api/sessions/1").length;
    // Just after a re-read, so the next two fall inside the watch.
    const at = reads();
    await harness.api.waitFor(() => reads() > at, 10_000);
    await sleep(1000);
    await page.evaluate(watch);
    const from = reads();
    await harness.api.waitFor(() => reads() >= from + RE_READS, 20_000);
    await sleep(1500);
    const cost = await taken(page);
    console.log(
      `find bar open over ${POLL_SIZE} lines, ${RE_READS} unchanged re-reads: ` +
        `${(cost.mutations / RE_READS).toFixed(0)} changes to the markup a re-read, ` +
        `longest task ${cost.longest.toFixed(0)} ms, blocked ${(cost.blocked / RE_READS).toFixed(0)} ms a re-read`,
    );
    await s.close();
  }
} finally {
  await harness.stop();
}
