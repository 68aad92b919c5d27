// What typing into the session list's title filter costs with many sessions: the page's script,
// style and layout time per keystroke (Chromium's own accounting, less an idle stretch of the
// same length) and the longest task; then wheel scrolling through the list (the longest gap
// between frames and the longest task). Over the built pages (KESTAN_UI_DIST, else ui/dist),
// the fake API and the fake shell.
//   node bench/session-filter.js [sessions=2000] [rounds=5] [typed="ting "]
import { startHarness } from "../tests/support/browser.js";
import { listItem, serveSessions, sessionDoc } from "../tests/support/session-page.js";

const COUNT = Number(process.argv[2] ?? 2000);
const ROUNDS = Number(process.argv[3] ?? 5);
// Every name holds it, so each keystroke keeps every row: the heaviest filter.
const TYPED = process.argv[4] ?? "ting ";
const KEY_GAP_MS = 120;
const SETTLE_MS = 800;
const NAMES = ["Weekly sync", "Interview", "Design review", "1:1", "Standup", "Customer call"];

const WHEEL_STEPS = 60;
const WHEEL_DELTA = 240;
const WHEEL_GAP_MS = 16;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How many sessions the list holds: every row is in the document, or each row in it tells the
// size of the whole list.
function listedSessions() {
  const rows = document.querySelectorAll("#sessions .session-item");
  const size = Number(rows[0]?.getAttribute("aria-setsize"));
  return Number.isFinite(size) && size > 0 ? size : rows.length;
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const harness = await startHarness();
try {
  const start = 1735787045;
  const items = Array.from({ length: COUNT }, (_, i) =>
    listItem(COUNT - i, {
      name: `Meeting ${COUNT - i}: ${NAMES[i % NAMES.length]}`,
      start_time: start - i * 3600,
      end_time: start - i * 3600 + 1800,
    }),
  );
  serveSessions(
    harness.api,
    items.map((item) => ({ item, doc: sessionDoc(item) })),
  );
  const s = await harness.open("index.html");
  const { page } = s;
  for (const until = Date.now() + 120_000; (await page.evaluate(listedSessions)) !== COUNT; await sleep(100)) {
    if (Date.now() > until) throw new Error("the list never showed every session");
  }
  // The toolbar's animations repaint the page all the time; stopped, the idle stretch costs
  // next to nothing and what is left is the filter's own work.
  await page.addStyleTag({ content: "*, *::before, *::after { animation: none !important; }" });
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: "longtask" });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const WORK = ["ScriptDuration", "RecalcStyleDuration", "LayoutDuration"];
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  // The main thread's script, style and layout time while fn runs (seconds in Chromium's own
  // accounting, which a loaded machine stretches less than wall time), and the long tasks.
  async function measure(fn) {
    await page.evaluate(() => {
      window.__longTasks = [];
    });
    const before = await metrics();
    await fn();
    const after = await metrics();
    const busyMs = WORK.reduce((sum, name) => sum + (after[name] - before[name]) * 1000, 0);
    const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
    return { busyMs, longest };
  }

  const typing = [];
  const clearing = [];
  const longest = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const idle = await measure(() => sleep(TYPED.length * KEY_GAP_MS + SETTLE_MS));
    const typed = await measure(async () => {
      await page.click("#session-list-search-input");
      await page.keyboard.type(TYPED, { delay: KEY_GAP_MS });
      await sleep(SETTLE_MS);
    });
    typing.push((typed.busyMs - idle.busyMs) / TYPED.length);
    const cleared = await measure(async () => {
      await page.fill("#session-list-search-input", "");
      await sleep(SETTLE_MS);
    });
    clearing.push(cleared.busyMs - idle.busyMs * (SETTLE_MS / (TYPED.length * KEY_GAP_MS + SETTLE_MS)));
    longest.push(Math.max(typed.longest, cleared.longest));
    const rows = await page.evaluate(listedSessions);
    if (rows !== COUNT) throw new Error(`the cleared filter shows ${rows} rows of ${COUNT}`);
  }
  console.log(`sessions: ${COUNT}, rounds: ${ROUNDS}, typed: ${JSON.stringify(TYPED)} at ${KEY_GAP_MS} ms a key`);
  console.log(`script, style and layout per keystroke: ${median(typing).toFixed(1)} ms (median)`);
  console.log(`clearing the filter (all rows back): ${median(clearing).toFixed(1)} ms (median)`);
  console.log(`longest task: ${Math.max(...longest).toFixed(0)} ms`);

  // Wheel scrolling down the list: the frames the page draws meanwhile, and its long tasks.
  const box = await page.$eval("#sessions", (list) => list.getBoundingClientRect().toJSON());
  await page.mouse.move(box.left + box.width / 2, box.top + box.height / 2);
  await page.evaluate(() => {
    window.__longTasks = [];
    window.__frames = [];
    const frame = (at) => {
      window.__frames.push(at);
      if (window.__frames.length < 100_000) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const from = await page.evaluate(() => document.getElementById("sessions").scrollTop);
  for (let step = 0; step < WHEEL_STEPS; step += 1) {
    await page.mouse.wheel(0, WHEEL_DELTA);
    await sleep(WHEEL_GAP_MS);
  }
  await sleep(SETTLE_MS);
  const wheel = await page.evaluate(() => {
    const frames = window.__frames;
    let gap = 0;
    for (let i = 1; i < frames.length; i += 1) gap = Math.max(gap, frames[i] - frames[i - 1]);
    return {
      gap,
      longest: Math.max(0, ...window.__longTasks),
      scrolled: document.getElementById("sessions").scrollTop,
    };
  });
  console.log(
    `wheel scrolling (${WHEEL_STEPS} steps of ${WHEEL_DELTA} px, ${Math.round(wheel.scrolled - from)} px): ` +
      `longest gap between frames ${wheel.gap.toFixed(0)} ms, longest task ${wheel.longest.toFixed(0)} ms`,
  );
  await s.close();
} finally {
  await harness.stop();
}
