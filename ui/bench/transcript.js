// What a long transcript costs the page: opening a session of many lines (when the first line
// shows, the longest task, the blocked time beyond 50 ms a task, how soon End shows the last
// line, the lines in the document), a rare and a common word typed into the find bar after it,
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

// Types a word into the find bar a key at a time and waits for its count; gives the longest
// task from the first key to the count (the bar's own 250 ms wait is idle time, not a task).
async function typeInFindBar(page, word) {
  await page.evaluate(watch);
  await page.keyboard.press("Control+f");
  await page.keyboard.type(word, { delay: 60 });
  await page.waitForFunction(
    () => /\d+ \/ \d+|No results/.test(document.getElementById("session-content-search-meta").textContent),
    null,
    {
      timeout: 120_000,
    },
  );
  await sleep(300);
  const cost = await taken(page);
  cost.marks = await page.evaluate(() => document.querySelectorAll("mark.session-search-hit").length);
  await page.keyboard.press("Escape");
  return cost;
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
    await page.waitForFunction(() => window.__first !== null, null, { timeout: 180_000, polling: 20 });
    // The last line, at once: End in the transcript.
    await page.focus("#session-ai-panel-transcript .session-transcript");
    const endAt = await page.evaluate(() => performance.now());
    await page.keyboard.press("End");
    await page.waitForFunction(
      (n) => {
        const area = document.querySelector("#session-ai-panel-transcript .session-transcript");
        const last = document.querySelector(`.transcript-message[data-transcript-index="${n - 1}"]`);
        if (!last) return false;
        const box = last.getBoundingClientRect();
        const view = area.getBoundingClientRect();
        return box.height > 0 && box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
      },
      lines,
      { timeout: 180_000, polling: 20 },
    );
    const endAfter = (await page.evaluate(() => performance.now())) - endAt;
    await sleep(1000);
    const cost = await taken(page);
    const first = await page.evaluate(() => window.__first);
    const inDocument = await page.evaluate(() => document.querySelectorAll(".transcript-message").length);
    console.log(
      `open ${lines} lines: first line after ${first.toFixed(0)} ms, longest task ${cost.longest.toFixed(0)} ms, ` +
        `blocked ${cost.blocked.toFixed(0)} ms; End shows the last line after ${endAfter.toFixed(0)} ms; ` +
        `${inDocument} lines in the document`,
    );
    const rare = await typeInFindBar(page, "item 2500");
    const common = await typeInFindBar(page, "the");
    console.log(
      `  find bar at ${lines} lines: a rare word, longest task ${rare.longest.toFixed(0)} ms; ` +
        `"the", longest task ${common.longest.toFixed(0)} ms, ${common.marks} marks`,
    );
    await s.close();
  }

  {
    const running = session(POLL_SIZE, { ai_status: "summarizing" });
    serveSessions(harness.api, [running]);
    const s = await harness.open("index.html");
    const { page } = s;
    await page.click('.session-item[data-id="1"]');
    await page.waitForSelector(".transcript-text", { timeout: 180_000 });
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
