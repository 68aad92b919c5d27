// The session list of the main page in headless Chromium over the built page, the fake API
// and the fake shell, on a clock that moves only on the test's word (the full refresh comes
// every 10 s of it).
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";
import { listItem, serveSessions, sessionDoc, toasts } from "../support/session-page.js";

const CLOCK = { time: new Date("2025-01-02T03:04:05Z").getTime() };
const XSS = '"><img src=x onerror=window.__xss=1>';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});
beforeEach(() => {
  harness.api.requests.length = 0;
});

function serve(items) {
  serveSessions(
    harness.api,
    items.map((item) => ({ item, doc: sessionDoc(item) })),
  );
}

const listLoads = () => harness.api.requests.filter((r) => r.method === "GET" && r.path === "/api/sessions").length;

// Opens the page and waits for its first list. The page's list answers are counted as they
// are read, so a test can tell when one has been taken in even if nothing changed.
async function openMain(items, options = {}) {
  serve(items);
  const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true, ...options });
  await s.page.waitForFunction(() => !document.querySelector("#sessions [data-i18n='session.loading']"));
  await s.page.evaluate(() => {
    const original = window.fetch;
    window.__listAnswers = 0;
    window.fetch = async (...args) => {
      const response = await original(...args);
      if (new URL(String(args[0])).pathname === "/api/sessions") {
        response
          .clone()
          .text()
          .then(
            () => {
              window.__listAnswers += 1;
            },
            () => {},
          );
      }
      return response;
    };
  });
  return s;
}

// A few turns of the page's task queue, which the paused clock leaves running.
function settle(page) {
  return page.evaluate(async () => {
    for (let i = 0; i < 5; i += 1) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
    }
  });
}

// Moves the page's clock on in steps, with real time between them for answers to arrive: a
// single jump would run out the 8 s time-outs of requests still on their way.
async function advance(page, ms, step = 500) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// One full refresh of the page's timer, answered and taken in.
async function refresh(page) {
  const before = await page.evaluate(() => window.__listAnswers);
  await advance(page, 10_000);
  await page.waitForFunction((n) => window.__listAnswers > n, before);
  await settle(page);
}

function rows(page) {
  return page.$$eval("#sessions .session-item", (nodes) =>
    nodes.map((n) => [Number(n.dataset.id), n.querySelector(".session-name").textContent]),
  );
}

// Types into the title filter.
async function filterBy(page, text) {
  await page.fill("#session-list-search-input", text);
  await settle(page);
}

function emptyText(page) {
  return page.evaluate(() => document.querySelector("#sessions .empty-state")?.textContent ?? null);
}

describe("rows and the filter", () => {
  test("an empty list, names as text, the filter and its no-match line", async () => {
    const s = await openMain([]);
    const { page } = s;
    assert.equal(await emptyText(page), "No generated session clips yet");

    harness.api.state.sessions = [
      listItem(3, { name: XSS }),
      listItem(2, { name: "Weekly Sync" }),
      listItem(1, { name: "interview" }),
    ];
    await refresh(page);
    assert.deepEqual(await rows(page), [
      [3, XSS],
      [2, "Weekly Sync"],
      [1, "interview"],
    ]);
    const shown = await page.evaluate(() => ({
      images: document.querySelectorAll("#sessions img").length,
      xss: window.__xss,
      title: document.querySelector('.session-item[data-id="3"] .session-name').title,
      trigger: (() => {
        const b = document.querySelector('.session-item[data-id="3"] .session-menu-trigger');
        return [
          b.textContent,
          b.title,
          b.getAttribute("aria-label"),
          b.getAttribute("aria-haspopup"),
          b.dataset.sessionId,
        ];
      })(),
    }));
    assert.deepEqual(shown, {
      images: 0,
      xss: undefined,
      title: XSS,
      trigger: ["⋯", "More actions", "More actions", "menu", "3"],
    });

    const ids = async () => (await rows(page)).map(([id]) => id);
    const loads = listLoads();
    await filterBy(page, "  SYNC ");
    assert.deepEqual(await ids(), [2]);
    await filterBy(page, "VIEW");
    assert.deepEqual(await ids(), [1]);
    await filterBy(page, "nothing like it");
    assert.deepEqual(await ids(), []);
    assert.equal(await emptyText(page), "No sessions match the title filter");
    await filterBy(page, "");
    assert.deepEqual(await ids(), [3, 2, 1]);
    assert.equal(listLoads(), loads, "the filter asks nothing");

    // A language switch writes the rows again in the new language.
    await s.emit("set-language", "zh-CN");
    assert.equal(await page.getAttribute('.session-item[data-id="1"] .session-menu-trigger', "title"), "更多操作");
    await s.close();
  });

  // What the filter and scrolling cost in time is measured by bench/session-filter.js; here,
  // how it is done: only the rows near the view are in the document, however long the list.
  const kinds = ["Weekly sync", "Interview", "Design review", "Standup"];
  const manySessions = (count) =>
    Array.from({ length: count }, (_, i) =>
      listItem(count - i, {
        name: `Meeting ${count - i}: ${kinds[i % kinds.length]}`,
        start_time: 1735787045 - i * 3600,
        end_time: 1735787045 - i * 3600 + 1800,
      }),
    );

  // The rows in the document: their ids in order, the list size they tell, and whether each
  // stands where its place in the list puts it, inside the list's scrolled box.
  const inDocument = (page) =>
    page.evaluate(() => {
      const list = document.getElementById("sessions");
      const box = list.getBoundingClientRect();
      const rows = [...list.querySelectorAll(".session-item")];
      const tops = rows.map((row) => row.getBoundingClientRect().top);
      const pitch = tops[1] - tops[0];
      return {
        ids: rows.map((row) => Number(row.dataset.id)),
        sizes: [...new Set(rows.map((row) => row.getAttribute("aria-setsize")))],
        places: rows.map((row) => Number(row.getAttribute("aria-posinset"))),
        // Each row a pitch below the one above, and none reaching into the next.
        evenlySpaced:
          pitch > 0 &&
          rows.every(
            (row, i) =>
              Math.abs(tops[i] - tops[0] - i * pitch) < 0.5 && row.getBoundingClientRect().height <= pitch + 0.5,
          ),
        visible: rows
          .filter((row) => {
            const r = row.getBoundingClientRect();
            return r.bottom > box.top && r.top < box.bottom;
          })
          .map((row) => Number(row.dataset.id)),
      };
    });

  // Scrolls the list to its end or its top, as the scroll bar does.
  async function scrollListTo(page, where) {
    await page.evaluate((to) => {
      const list = document.getElementById("sessions");
      list.scrollTop = to === "end" ? list.scrollHeight : 0;
    }, where);
    await page.waitForFunction(
      (to) => {
        const list = document.getElementById("sessions");
        const rows = [...list.querySelectorAll(".session-item")];
        const box = list.getBoundingClientRect();
        const last = rows.at(-1)?.getBoundingClientRect();
        // The rows of the end, not the old rows scrolled out of the view above it.
        const end = rows.at(-1)?.getAttribute("aria-posinset") === rows.at(-1)?.getAttribute("aria-setsize");
        if (to === "end") return last && end && last.bottom <= box.bottom + 1;
        return list.scrollTop === 0 && rows[0]?.getAttribute("aria-posinset") === "1";
      },
      where,
      // Polled on real time: the page's frames stand still with its clock.
      { polling: 20 },
    );
    await settle(page);
  }

  test("2,000 and 10,000 sessions: the same few rows in the document, the filter and its clearing over the data", async () => {
    const counts = [];
    for (const count of [2000, 10000]) {
      const items = manySessions(count);
      items[5].start_time = "not a time";
      // A row without a name is lower than the others: the rows' height is not taken from it.
      items[0].name = "";
      const s = await openMain(items);
      const { page } = s;
      await page.waitForSelector(`.session-item[aria-setsize="${count}"]`);
      const shown = await inDocument(page);
      counts.push(shown.ids.length);
      assert.deepEqual(shown.sizes, [String(count)], "each row tells the list's size");
      assert.deepEqual(
        shown.ids,
        items.slice(0, shown.ids.length).map((item) => item.id),
        "the list's first rows, in its order",
      );
      assert.deepEqual(
        shown.places,
        shown.ids.map((_, i) => i + 1),
      );
      assert.ok(shown.evenlySpaced, "rows stand one below the other");
      assert.ok(shown.visible.length >= 5 && shown.visible.length < shown.ids.length, `${shown.visible.length}`);
      const scrollHeight = await page.evaluate(() => document.getElementById("sessions").scrollHeight);
      assert.ok(scrollHeight >= count * 40, `the list is as high as ${count} rows: ${scrollHeight}px`);

      if (count === 2000) {
        // Each row's times read as the browser's own date texts.
        const times = await page.evaluate(() =>
          [...document.querySelectorAll("#sessions .session-item")].slice(0, 8).map((row) => row.textContent),
        );
        const expected = await page.evaluate(
          (list) => {
            const text = (value) => new Date(Number(value) * 1000);
            return list.map(
              (item) =>
                `${item.name}${text(item.start_time).toLocaleString()} - ${text(item.end_time).toLocaleTimeString()}⋯`,
            );
          },
          items.slice(0, 8),
        );
        assert.deepEqual(times, expected);
        assert.match(times[5], /^Meeting 1995: InterviewInvalid Date - /);
      }

      // Each keystroke filters at once (no timer: the clock stands still), over the kept
      // sessions; the passing ones show from the top, and a row that still shows is the same
      // element.
      const firstSync = items.find((item) => /sync/i.test(item.name)).id;
      await page.evaluate((id) => {
        document.querySelector(`#sessions .session-item[data-id="${id}"]`).dataset.mark = "kept";
      }, firstSync);
      await page.click("#session-list-search-input");
      await page.keyboard.type("Sy");
      await settle(page);
      const typedSoFar = items.filter((item) => /sy/i.test(item.name));
      assert.deepEqual((await inDocument(page)).sizes, [String(typedSoFar.length)], "after two keys");
      await page.keyboard.type("nc ");
      await settle(page);
      const passing = items.filter((item) => item.name.toLowerCase().includes("sync"));
      const filtered = await inDocument(page);
      assert.deepEqual(filtered.sizes, [String(passing.length)]);
      assert.deepEqual(
        filtered.ids,
        passing.slice(0, filtered.ids.length).map((item) => item.id),
      );
      assert.ok(filtered.ids.length <= shown.ids.length);
      assert.equal(
        await page.evaluate(() => document.querySelector("#sessions .session-item").dataset.mark),
        "kept",
        "a row that stays is not made again",
      );

      // Cleared, every session is listed again, from the top.
      await filterBy(page, "");
      const cleared = await inDocument(page);
      assert.deepEqual(cleared.sizes, [String(count)]);
      assert.deepEqual(cleared.ids, shown.ids);

      // At the end of the list its last session shows, and the rows stay as few.
      await scrollListTo(page, "end");
      const end = await inDocument(page);
      assert.equal(end.visible.at(-1), 1, "the last session is in view");
      assert.equal(end.ids.at(-1), 1);
      assert.ok(end.evenlySpaced);
      assert.ok(end.ids.length <= shown.ids.length + 1, `${end.ids.length} rows at the end`);
      await s.close();
    }
    assert.equal(counts[0], counts[1], `rows in the document: ${counts.join(" and ")}`);
    assert.ok(counts[0] <= 40, `${counts[0]} rows in the document`);
  });

  test("the open session and the row menu stay with their session while the list scrolls away and back", async () => {
    const items = manySessions(2000);
    const s = await openMain(items);
    const { page } = s;
    await page.waitForSelector('.session-item[data-id="1998"]');
    await page.click('.session-item[data-id="1998"]');
    await harness.api.waitFor((r) => r.method === "GET" && r.path === "/api/sessions/1998");
    const activeRows = () =>
      page.$$eval("#sessions .session-item.active", (rows) => rows.map((row) => Number(row.dataset.id)));
    assert.deepEqual(await activeRows(), [1998]);

    await scrollListTo(page, "end");
    assert.deepEqual(await activeRows(), [], "its row has left the document");
    await scrollListTo(page, "top");
    assert.deepEqual(await activeRows(), [1998], "and comes back marked");

    // The menu opened on a row keeps its session while the row is scrolled out; its button
    // keeps the focus, so the row stays in the document meanwhile.
    await page.hover('.session-item[data-id="1999"]');
    await page.click('.session-item[data-id="1999"] .session-menu-trigger');
    await scrollListTo(page, "end");
    const focused = await page.evaluate(() => ({
      row: document.activeElement?.closest(".session-item")?.dataset.id ?? null,
      connected: document.activeElement?.isConnected ?? false,
    }));
    assert.deepEqual(focused, { row: "1999", connected: true });
    assert.equal((await inDocument(page)).visible.at(-1), 1);
    await page.click("#floating-session-rename");
    assert.equal(await page.inputValue("#rename-session-input"), "Meeting 1999: Interview");
    await page.click("#rename-modal-cancel");
    await scrollListTo(page, "top");
    assert.deepEqual(await activeRows(), [1998]);
    await s.close();
  });

  test("an AI status change alone leaves the rows alone; a rename re-renders", async () => {
    const s = await openMain([listItem(2, { name: "Standup", ai_status: null }), listItem(1)]);
    const { page } = s;
    const mark = () =>
      page.evaluate(() => {
        document.querySelector('.session-item[data-id="2"]').dataset.mark = "kept";
      });
    const kept = () =>
      page.evaluate(() => document.querySelector('.session-item[data-id="2"]')?.dataset.mark === "kept");
    await mark();
    harness.api.state.sessions[0] = {
      ...harness.api.state.sessions[0],
      ai_status: "transcribing",
      ai_error: "late",
      created_at: "x",
    };
    await refresh(page);
    assert.equal(await kept(), true, "not re-rendered");
    harness.api.state.sessions[0] = { ...harness.api.state.sessions[0], name: "Standup (Mon)" };
    await refresh(page);
    assert.equal(await kept(), false, "re-rendered");
    assert.deepEqual((await rows(page))[0], [2, "Standup (Mon)"]);
    await s.close();
  });

  test("an answer that left before a newer load never brings back a deleted row", async () => {
    const a = listItem(2, { name: "Deleted soon" });
    const b = listItem(1, { name: "Stays" });
    const s = await openMain([a, b], {
      shell: { "audio:import": { value: { ok: true, sessionId: 1, name: "Stays" } } },
    });
    const { page } = s;
    // A refresh's request is answered late with the list as it was before the delete ...
    let release;
    const listed = harness.api.route("GET", "/api/sessions", {
      until: new Promise((resolve) => {
        release = resolve;
      }),
      status: 200,
      body: [a, b],
    });
    const before = listLoads();
    await page.click("#refresh-btn");
    await harness.api.waitFor(() => listLoads() > before);
    // ... and an import's load, sent after it, already sees the row gone.
    harness.api.route("GET", "/api/sessions", listed);
    harness.api.state.sessions = [b];
    await page.click("#import-audio-btn");
    await page.waitForFunction(() => document.querySelectorAll("#sessions .session-item").length === 1);
    release();
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await rows(page), [[1, "Stays"]]);
    await s.close();
  });

  test("a failed load keeps the loading line and is only logged", async () => {
    serve([]);
    const failing = harness.api.route("GET", "/api/sessions", { status: 500, body: { detail: "database is locked" } });
    try {
      const s = await harness.open("index.html", { clock: CLOCK, pauseClock: true });
      await harness.api.waitFor((r) => r.method === "GET" && r.path === "/api/sessions");
      await s.page.waitForFunction(() =>
        window.__fakeShell
          .channelCalls("client-logs:append")
          .some((c) => c.payload.entry.includes("Failed to fetch sessions:")),
      );
      assert.equal((await s.page.textContent("#sessions")).trim(), "Loading…");
      assert.deepEqual(await toasts(s.page), []);
      await s.close({ expectedErrors: [/status of 500/, /Failed to fetch sessions:/] });
    } finally {
      harness.api.route("GET", "/api/sessions", failing);
    }
  });
});

describe("the merge's marks on a name", () => {
  test("are shown in the window's language in the list and the detail's title; the stored name stays", async () => {
    const items = [
      listItem(3, { name: "Weekly sync (无音频数据)", file_path: "" }),
      listItem(2, { name: "周会 (音频处理失败)", file_path: "" }),
      // A merge run again after the mark was stored: the audio is there, the mark stays.
      listItem(1, { name: "Retried (音频处理失败)" }),
    ];
    // Each mark isolated in its own direction (⟨…⟩).
    const cases = [
      [
        "en",
        ["Weekly sync ⟨(No audio data)⟩", "周会 ⟨(Audio processing failed)⟩", "Retried ⟨(Audio processing failed)⟩"],
      ],
      ["ar", ["Weekly sync ⟨(لا توجد بيانات صوتية)⟩", "周会 ⟨(فشلت معالجة الصوت)⟩", "Retried ⟨(فشلت معالجة الصوت)⟩"]],
      ["zh-CN", ["Weekly sync ⟨(无音频数据)⟩", "周会 ⟨(音频处理失败)⟩", "Retried ⟨(音频处理失败)⟩"]],
    ];
    for (const [language, marked] of cases) {
      const names = marked.map((n) => n.replaceAll("⟨", "\u2068").replaceAll("⟩", "\u2069"));
      const s = await openMain(items, { language });
      const { page } = s;
      assert.deepEqual(await page.$$eval("#sessions .session-name", (n) => n.map((e) => e.textContent)), names);
      await page.click('.session-item[data-id="1"]');
      await page.waitForFunction((t) => document.getElementById("detail-title").textContent === t, names[2]);
      await s.close();
    }
    assert.deepEqual(
      harness.api.state.sessions.map((r) => r.name),
      items.map((r) => r.name),
    );
  });
});

describe("the open session", () => {
  test("follows renames, gets its player once its audio exists, and closes when it is gone", async () => {
    const s = await openMain([listItem(7, { name: "Merging", file_path: "" }), listItem(6)]);
    const { page } = s;
    await page.click('.session-item[data-id="7"]');
    await page.waitForFunction(() => document.querySelector("#session-empty-state").textContent.includes("Preparing"));

    // The merge has written its file.
    serve([listItem(7, { name: "Merging" }), listItem(6)]);
    await refresh(page);
    await page.waitForFunction(() => !document.getElementById("session-details").hidden);
    assert.equal(await page.textContent("#detail-title"), "Merging");

    harness.api.state.sessions[0] = { ...harness.api.state.sessions[0], name: "Merged" };
    await refresh(page);
    assert.equal(await page.textContent("#detail-title"), "Merged");

    harness.api.state.sessions = [listItem(6)];
    await refresh(page);
    await page.waitForFunction(() => document.getElementById("session-details").hidden);
    assert.equal(
      (await page.textContent("#session-empty-state")).trim(),
      "Select a session on the left to view details",
    );
    assert.deepEqual(await rows(page), [[6, "Session 6"]]);
    await s.close();
  });
});

describe("the row menu", () => {
  test("opens below its button, toggles, moves to another row and closes outside", async () => {
    const s = await openMain([listItem(2), listItem(1)]);
    const { page } = s;
    const menu = () =>
      page.evaluate(() => {
        const m = document.getElementById("floating-session-menu");
        return {
          shown: !m.hidden && m.style.display === "flex",
          left: parseFloat(m.style.left),
          top: Math.round(parseFloat(m.style.top) * 1000) / 1000,
          open: [...document.querySelectorAll(".session-item.menu-open")].map((r) => Number(r.dataset.id)),
        };
      });
    await page.hover('.session-item[data-id="1"]');
    await page.click('.session-item[data-id="1"] .session-menu-trigger');
    const box = await page.$eval('.session-item[data-id="1"] .session-menu-trigger', (b) =>
      b.getBoundingClientRect().toJSON(),
    );
    assert.deepEqual(await menu(), {
      shown: true,
      left: Math.max(8, box.right - 104),
      top: Math.round((box.bottom + 4) * 1000) / 1000,
      open: [1],
    });

    await page.click('.session-item[data-id="1"] .session-menu-trigger');
    assert.deepEqual((await menu()).shown, false, "the same button closes it");
    await page.click('.session-item[data-id="1"] .session-menu-trigger');
    await page.hover('.session-item[data-id="2"]');
    await page.click('.session-item[data-id="2"] .session-menu-trigger');
    assert.deepEqual((await menu()).open, [2], "another row's button moves it");
    await page.click("#session-empty-state");
    assert.deepEqual((await menu()).shown, false, "a click outside closes it");

    // The items hand the session to the rename and delete flows; a row click opens it (the
    // detail reads the session's document).
    const from = harness.api.requests.length;
    const opened = () =>
      harness.api.requests
        .slice(from)
        .filter((r) => r.method === "GET" && /^\/api\/sessions\/\d+$/.test(r.path))
        .map((r) => Number(r.path.split("/").pop()));
    await page.hover('.session-item[data-id="2"]');
    await page.click('.session-item[data-id="2"] .session-menu-trigger');
    await page.click("#floating-session-rename");
    assert.equal(await page.evaluate(() => document.getElementById("rename-modal").style.display), "flex");
    assert.equal(await page.inputValue("#rename-session-input"), "Session 2");
    await page.click("#rename-modal-cancel");
    await page.hover('.session-item[data-id="1"]');
    await page.click('.session-item[data-id="1"] .session-menu-trigger');
    await page.click("#floating-session-delete");
    assert.equal(await page.evaluate(() => document.getElementById("delete-modal").style.display), "flex");
    await page.click("#delete-modal-cancel");
    assert.deepEqual(opened(), [], "menu clicks do not open the row");
    await page.click('.session-item[data-id="1"] .session-info');
    await harness.api.waitFor((r) => r.method === "GET" && r.path === "/api/sessions/1");
    assert.deepEqual(opened(), [1]);
    await s.close();
  });
});

describe("the panel width", () => {
  const width = (page) =>
    page.evaluate(() => document.getElementById("session-list-panel").getBoundingClientRect().width);

  test("stored widths go through the rule; a narrow row lowers the bound", async () => {
    for (const [stored, want] of [
      [10, 140],
      ["300", 300],
      [5000, 720],
      ["wide", 260],
    ]) {
      const s = await openMain([], { shell: { "ui-prefs:get": { value: { sessionListWidth: stored } } } });
      assert.equal(await width(s.page), want, String(stored));
      if (stored === 5000) {
        // 520 px of window leaves a 500 px row: at most 232 px; then 320 px leaves 300: 140 px.
        await s.page.setViewportSize({ width: 520, height: 800 });
        await s.page.waitForFunction(
          () => document.getElementById("session-list-panel").getBoundingClientRect().width === 232,
        );
        await s.page.setViewportSize({ width: 320, height: 800 });
        await s.page.waitForFunction(
          () => document.getElementById("session-list-panel").getBoundingClientRect().width === 140,
        );
      }
      assert.deepEqual(await s.calls("ui-prefs:set"), [], "nothing saved without the user");
      await s.close();
    }
  });

  test("dragging and the arrow keys resize and save", async () => {
    const s = await openMain([]);
    const { page } = s;
    const grip = await page.$eval("#session-list-resizer", (el) => el.getBoundingClientRect().toJSON());
    const y = grip.top + 100;
    await page.mouse.move(grip.left + 3, y);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.body.style.cursor), "col-resize");
    await page.mouse.move(grip.left + 30, y);
    await page.mouse.move(grip.left + 53, y);
    await page.mouse.up();
    assert.equal(await width(page), 310);
    assert.equal(await page.evaluate(() => document.body.style.cursor), "");
    await page.focus("#session-list-resizer");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await width(page), 300);
    assert.deepEqual(
      (await s.calls("ui-prefs:set")).map((c) => c.payload),
      [{ sessionListWidth: 310 }, { sessionListWidth: 300 }],
    );
    await s.close();
  });
});

describe("import", () => {
  test("success reloads and tells the name; cancel is silent; failures tell why", async () => {
    const s = await openMain([]);
    const { page } = s;
    const answer = (value) => page.evaluate((v) => window.__fakeShell.answer("audio:import", v), value);
    const shown = (n) =>
      page.waitForFunction((count) => document.querySelectorAll("#toast-container .toast").length === count, n);

    await answer({ ok: false, canceled: true });
    await page.click("#import-audio-btn");
    await page.waitForFunction(
      () =>
        window.__fakeShell.channelCalls("audio:import").length === 1 &&
        !document.getElementById("import-audio-btn").disabled,
    );
    assert.deepEqual(await toasts(page), [], "cancel says nothing");

    harness.api.state.sessions = [listItem(9, { name: "Rec-20250102-03:04:05-memo" })];
    await answer({ ok: true, sessionId: 9, name: "Rec-20250102-03:04:05-memo" });
    await page.click("#import-audio-btn");
    await shown(1);
    await page.waitForSelector('.session-item[data-id="9"]');
    assert.deepEqual(await toasts(page), ["Session imported: Rec-20250102-03:04:05-memo"]);

    await answer({ ok: false, error: "不支持的音频格式" });
    await page.click("#import-audio-btn");
    await shown(2);
    await answer({ ok: false });
    await page.click("#import-audio-btn");
    await shown(3);
    await page.evaluate(() => window.__fakeShell.reject("audio:import", "database is locked"));
    await page.click("#import-audio-btn");
    await shown(4);
    assert.deepEqual((await toasts(page)).slice(1), [
      "Import failed: 不支持的音频格式",
      "Import failed: Unknown error",
      "Import failed: database is locked",
    ]);

    // While the dialog is open the button stays disabled.
    await page.evaluate(() => window.__fakeShell.hang("audio:import"));
    await page.click("#import-audio-btn");
    assert.equal(await page.isDisabled("#import-audio-btn"), true);
    await s.close();
  });
});
