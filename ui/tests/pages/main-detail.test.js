// The session detail panel of the main page in headless Chromium: the built page with sign-in
// aimed at the fake sign-in service, the fake API and the fake shell, on a page clock that
// moves only on the test's word.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import {
  advance,
  audioItem,
  openDetail,
  requestsTo,
  serveDetail,
  startDetailHarness,
  statusLine,
  tabId,
  until,
  usageEvents,
} from "../support/detail-page.js";
import { sessionDoc, templateEntry, toasts, waitForToast } from "../support/session-page.js";

const XSS = JSON.parse(await readFile(new URL("../fixtures/xss-markdown.json", import.meta.url), "utf8"));
const TRANSCRIPT = "说话人 1 [00:00:01 – 00:00:02]：开场白\n说话人 2 [00:03 - 00:05]: 回应";

setLanguage("en");
const en = (key, params) => translate(key, params);

let harness;
before(async () => {
  harness = await startDetailHarness();
});
after(async () => {
  await harness?.stop();
});

// The page over the given sessions, in `language`; `signedIn` starts it with a stored sign-in.
// Requests are counted from the page's start; its first repaint and refresh are let run.
async function openPage(sessions, { signedIn = false, shell = {}, language = "en", ...serve } = {}) {
  serveDetail(harness.api, sessions, serve);
  harness.api.requests.length = 0;
  const s = await harness.open("index.html", {
    language,
    clock: {},
    pauseClock: true,
    shell,
    storage: signedIn ? harness.signedIn() : {},
  });
  await advance(s.page, 100, 50);
  return s;
}

function panelState(page) {
  return page.evaluate(() => ({
    detailsHidden: document.getElementById("session-details").hidden,
    empty: document.getElementById("session-empty-state").hidden
      ? null
      : document.getElementById("session-empty-state").textContent.trim(),
    title: document.getElementById("detail-title").textContent,
    exportDisabled: document.getElementById("export-session-audio-btn").disabled,
    active: document.querySelector("#session-ai-tab-strip [aria-selected='true']")?.id ?? null,
    bubbles: [...document.querySelectorAll(".transcript-text")].map((n) => n.textContent),
  }));
}

function modal(page) {
  return page.evaluate(() => ({
    shown: document.getElementById("ai-regen-modal").style.display === "flex",
    message: document.getElementById("ai-regen-modal-msg").textContent,
  }));
}

describe("opening a session", () => {
  test("sessions without usable audio show why, and nothing is read", async () => {
    const rows = [
      [audioItem(1, { name: "Clip", file_path: "" }), en("session.preparingAudioData")],
      [audioItem(2, { name: "Clip (音频处理失败)", file_path: "" }), en("session.audioProcessingFailed")],
      [audioItem(3, { name: "Clip (无音频数据)", file_path: "" }), en("session.noAudioData")],
    ];
    assert.equal(en("session.preparingAudioData"), "Preparing data, please wait…");
    const good = audioItem(4, { name: "Weekly sync" });
    const s = await openPage([
      ...rows.map(([item]) => ({ item, doc: sessionDoc(item) })),
      { item: good, doc: sessionDoc(good, { transcription_text: TRANSCRIPT }) },
    ]);
    const { page } = s;
    await openDetail(page, 4);
    for (const [item, text] of rows) {
      await page.click(`.session-item[data-id="${item.id}"]`);
      const state = await panelState(page);
      assert.deepEqual([state.detailsHidden, state.empty, state.exportDisabled], [true, text, true], item.name);
      assert.equal(await page.getAttribute(`.session-item[data-id="${item.id}"]`, "class"), "session-item active");
      assert.equal(requestsTo(harness.api, "GET", `/api/sessions/${item.id}`).length, 0, item.name);
    }
    // And back to a session with audio: the player is there again, the header names it.
    await openDetail(page, 4);
    const state = await panelState(page);
    assert.deepEqual(
      [state.detailsHidden, state.empty, state.title, state.exportDisabled],
      [false, null, "Weekly sync", false],
    );
    assert.deepEqual(state.bubbles, ["开场白", "回应"]);
    assert.match(await page.textContent("#detail-time"), / - /);
    await s.close();
  });

  test("the open session follows its merge: failed, empty or done, the detail says so at the next refresh", async () => {
    const preparing = { name: "Clip", file_path: "" };
    const endings = [
      [{ name: "Clip (音频处理失败)", file_path: "" }, en("session.audioProcessingFailed")],
      [{ name: "Clip (无音频数据)", file_path: "" }, en("session.noAudioData")],
    ];
    const item = audioItem(1, preparing);
    const s = await openPage([{ item, doc: sessionDoc(item, { transcription_text: TRANSCRIPT }) }]);
    const { page } = s;
    for (const [ending, text] of endings) {
      Object.assign(harness.api.state.sessions[0], preparing);
      await advance(page, 10_000);
      await page.click('.session-item[data-id="1"]');
      assert.equal((await panelState(page)).empty, en("session.preparingAudioData"));
      Object.assign(harness.api.state.sessions[0], ending);
      await advance(page, 10_000);
      await until(page, (t) => document.getElementById("session-empty-state").textContent.trim() === t, text);
    }
    // The merged file arrives: the player and the transcript are there.
    Object.assign(harness.api.state.sessions[0], { name: "Clip", file_path: audioItem(1).file_path });
    await advance(page, 10_000);
    await until(
      page,
      () =>
        !document.getElementById("session-details").hidden &&
        document.querySelectorAll(".transcript-text").length === 2,
    );
    assert.equal((await panelState(page)).exportDisabled, false);
    await s.close();
  });

  test("a session with its audio keeps player, AI actions and export whatever its name says", async () => {
    const renamed = audioItem(1, { name: "Notes 无音频数据 音频处理失败" });
    const s = await openPage([{ item: renamed, doc: sessionDoc(renamed, { transcription_text: TRANSCRIPT }) }]);
    const { page } = s;
    await openDetail(page, 1);
    const state = await panelState(page);
    assert.deepEqual(
      [state.detailsHidden, state.empty, state.exportDisabled, state.bubbles],
      [false, null, false, ["开场白", "回应"]],
    );
    assert.equal(await page.isVisible("#session-ai-run-btn"), true);
    await s.close();
  });

  test("the transcript area is quiet for 520 ms, then says it is loading, until both reads answer", async () => {
    const item = audioItem(1);
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    harness.api.route("GET", "/api/sessions/1/transcription", { hang: true });
    const { page } = s;
    await page.click('.session-item[data-id="1"]');
    await until(page, () => document.querySelector(".session-transcript--silent-pending"));
    assert.equal(await page.textContent("#session-ai-panel-transcript .session-transcript"), "");
    await advance(page, 500);
    assert.ok(await page.$(".session-transcript--silent-pending"), "still quiet before 520 ms");
    await advance(page, 20);
    await until(
      page,
      (text) => document.querySelector("#session-ai-panel-transcript .session-transcript").textContent === text,
      en("session.loadingTranscriptContent"),
    );
    await s.close();
  });

  test("a failed transcript read says so; a failed session read leaves the list item", async () => {
    const item = audioItem(1, { ai_status: "done" });
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    harness.api.route("GET", "/api/sessions/1/transcription", { status: 500, body: { detail: "disk I/O error" } });
    harness.api.route("GET", "/api/sessions/1", { status: 500, body: { detail: "disk I/O error" } });
    await s.page.click('.session-item[data-id="1"]');
    const area = "#session-ai-panel-transcript .session-transcript";
    await until(s.page, ([sel, text]) => document.querySelector(sel).textContent === text, [
      area,
      en("session.loadTranscriptFailed"),
    ]);
    assert.equal(await s.page.$eval(area, (n) => n.classList.contains("has-empty-state")), false);
    assert.equal(await s.page.textContent("#detail-title"), "Session 1");
    await s.close({ expectedErrors: [/status of 500/] });
  });

  test("a late answer for the previous session changes nothing", async () => {
    const one = audioItem(1, { name: "First" });
    const two = audioItem(2, { name: "Second" });
    const s = await openPage([
      {
        item: one,
        doc: sessionDoc(one, { transcription_text: "说话人 1 [00:01 - 00:02]: first text", ai_status: "transcribing" }),
      },
      { item: two, doc: sessionDoc(two, { transcription_text: "说话人 1 [00:01 - 00:02]: second text" }) },
    ]);
    const { page } = s;
    // The first session's reads answer only after the second one is open.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    harness.api.route("GET", "/api/sessions/1", {
      until: held,
      answer: (req, state) => ({ status: 200, body: state.docs.get("1") }),
    });
    harness.api.route("GET", "/api/sessions/1/transcription", {
      until: held,
      answer: () => ({ status: 200, body: { transcription_text: "说话人 1 [00:01 - 00:02]: first text" } }),
    });
    await page.click('.session-item[data-id="1"]');
    await openDetail(page, 2);
    release();
    await new Promise((resolve) => setTimeout(resolve, 700));
    const state = await panelState(page);
    assert.deepEqual([state.title, state.bubbles], ["Second", ["second text"]]);
    assert.equal(await statusLine(page, "transcript"), "", "no job status of the first session");
    // No polling was started for the first session's busy status.
    const reads = requestsTo(harness.api, "GET", "/api/sessions/1").length;
    await advance(page, 7000);
    assert.equal(requestsTo(harness.api, "GET", "/api/sessions/1").length, reads);
    await s.close();
  });
});

describe("the tab strip", () => {
  test("transcript, session templates in order, then orphan outputs with cut labels", async () => {
    const long = "A very long template title that is never cut at all";
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      session_analysis_templates: [
        templateEntry("stpl_0_minutes", long, "# Minutes", "general"),
        templateEntry("stpl_1_x", "Second", ""),
      ],
      analysis_outputs: {
        general: { markdown: "claimed" },
        orphan_key_of_19_ch: { markdown: "nineteen" },
        orphan_key_of_18_c: { markdown: "eighteen" },
        blank: { markdown: " " },
      },
    });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    const tabs = await page.$$eval("#session-ai-tab-strip .session-ai-tab", (nodes) =>
      nodes.map((n) => ({
        id: n.id,
        label: n.textContent,
        title: n.title,
        orphan: n.parentElement.classList.contains("session-ai-tab-group--orphan"),
      })),
    );
    assert.deepEqual(tabs, [
      { id: "session-ai-tab-transcript", label: "Transcript", title: "", orphan: false },
      { id: "session-ai-tab-tpl-stpl_0_minutes", label: long, title: "", orphan: false },
      { id: "session-ai-tab-tpl-stpl_1_x", label: "Second", title: "", orphan: false },
      {
        id: "session-ai-tab-tpl-orphan_key_of_18_c",
        label: "orphan_key_of_18_c",
        title: "Deleted template #orphan_key_of_18_c",
        orphan: true,
      },
      {
        id: "session-ai-tab-tpl-orphan_key_of_19_ch",
        label: "orphan_key_of_19_…",
        title: "Deleted template #orphan_key_of_19_ch",
        orphan: true,
      },
    ]);
    // Hidden tabs render when they are picked: the template's result, an empty state elsewhere.
    assert.equal(await page.innerHTML("#session-analysis-md-tpl-stpl_0_minutes"), "");
    await page.click("#session-ai-tab-tpl-stpl_0_minutes");
    assert.equal(await page.innerHTML("#session-analysis-md-tpl-stpl_0_minutes"), "<h1>Minutes</h1>\n");
    await page.click("#session-ai-tab-tpl-stpl_1_x");
    assert.deepEqual(
      await page.$eval("#session-analysis-md-tpl-stpl_1_x", (n) => [
        n.classList.contains("markdown-body--empty"),
        n.querySelector(".tab-empty-text").textContent,
        n.querySelector(".tab-empty-action").textContent,
      ]),
      [true, en("session.noContentYet"), "Generate Second"],
    );
    // The "+" opens the attach dialog.
    await page.click("#session-ai-tab-add");
    assert.equal(await page.$eval("#add-session-templates-modal", (n) => n.style.display), "flex");
    await s.close();
  });

  test('template keys "add", "panels-root" and one with a blank give no id of the strip\'s own; the "+" waits while busy', async () => {
    const item = audioItem(1, { ai_status: "analyzing:add" });
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      ai_status: "analyzing:add",
      session_analysis_templates: [
        templateEntry("add", "Keyed add", "text"),
        templateEntry("panels-root", "Keyed root", ""),
        templateEntry("a b", "With a blank", ""),
      ],
    });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    const strip = () =>
      page.evaluate(() => {
        const ids = [...document.querySelectorAll("[id]")].map((n) => n.id);
        return {
          repeated: ids.filter((id, i) => ids.indexOf(id) !== i),
          blanks: ids.filter((id) => /\s/.test(id)),
          // Each tab names its own panel, and the panel names the tab back.
          pairs: [...document.querySelectorAll(".session-ai-tab")].map((tab) => {
            const view = document.getElementById(tab.getAttribute("aria-controls"));
            return [tab.textContent, view?.getAttribute("aria-labelledby") === tab.id];
          }),
          add: [
            document.getElementById("session-ai-tab-add")?.className,
            document.getElementById("session-ai-tab-add")?.disabled,
          ],
        };
      });
    assert.deepEqual(await strip(), {
      repeated: [],
      blanks: [],
      pairs: [
        ["Transcript", true],
        ["Keyed add", true],
        ["Keyed root", true],
        ["With a blank", true],
      ],
      add: ["session-ai-tab-add", true],
    });
    assert.equal(await page.$eval(".session-ai-tab-add", (b) => b.disabled), true, "the real + waits while busy");
    assert.equal(await statusLine(page, "add"), en("session.generatingTemplate", { title: "Keyed add" }));

    harness.api.state.docs.set("1", { ...doc, ai_status: "done" });
    await advance(page, 3500);
    await until(page, () => !document.querySelector(".session-ai-tab-add").disabled);
    await page.click("#session-ai-tab-add");
    assert.equal(await page.$eval("#add-session-templates-modal", (n) => n.style.display), "flex");
    await s.close();
  });

  test("a job's error shows in the active tab with its detail; a running job in its own tab", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      ai_status: "error",
      ai_error: JSON.stringify({ detail: "AI 服务不可用" }),
      session_analysis_templates: [templateEntry("stpl_0_a", "Minutes", "text")],
    });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    assert.equal(await statusLine(page, "transcript"), `${en("session.errorPrefix")}AI 服务不可用`);
    await page.click("#session-ai-tab-tpl-stpl_0_a");
    harness.api.state.docs.set("1", { ...doc, ai_status: "analyzing:stpl_0_a" });
    await page.evaluate(() => window.__kestanProbe.openSessionDetails(1));
    await until(page, () => Boolean(document.getElementById("tab-ai-status-tpl-stpl_0_a")?.textContent));
    assert.equal(await statusLine(page, "stpl_0_a"), en("session.generatingTemplate", { title: "Minutes" }));
    assert.equal(await statusLine(page, "transcript"), "");
    assert.equal(await page.$eval("#session-ai-run-btn", (b) => b.disabled), true, "run all waits while busy");
    await s.close();
  });
});

describe("a job a crash interrupted", () => {
  test("its stored error is shown in the window's language", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      ai_status: "error",
      ai_error: "应用异常退出，任务已中断",
    });
    const cases = [
      ["en", "Error: The app quit unexpectedly; the job was interrupted"],
      ["ar", "خطأ: أُغلق التطبيق بشكل غير متوقع، فانقطعت المهمة"],
      ["zh-CN", "错误：应用异常退出，任务已中断"],
    ];
    for (const [language, text] of cases) {
      const s = await openPage([{ item, doc }], { language });
      await openDetail(s.page, 1);
      assert.equal(await statusLine(s.page, "transcript"), text, language);
      await s.close();
    }
  });
});

describe("polling a running job", () => {
  test('"Transcribing…" until the job ends, then polling stops and the list is read again', async () => {
    const item = audioItem(1, { ai_status: "transcribing" });
    const doc = sessionDoc(item, { ai_status: "transcribing" });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    assert.equal(await statusLine(page, "transcript"), "Transcribing…");
    assert.equal(await page.$eval("#session-ai-run-btn", (b) => b.disabled), true);

    harness.api.state.docs.set("1", { ...doc, ai_status: "done", transcription_text: TRANSCRIPT });
    const count = () => ({
      reads: requestsTo(harness.api, "GET", "/api/sessions/1").length,
      lists: requestsTo(harness.api, "GET", "/api/sessions").length,
      transcripts: requestsTo(harness.api, "GET", "/api/sessions/1/transcription").length,
    });
    const before = count();
    await advance(page, 3400);
    assert.deepEqual(count(), before, "nothing before 3.5 s");
    await advance(page, 100);
    await until(page, () => document.querySelectorAll(".transcript-text").length === 2);
    // The job's end reads the list and the final transcript, the shown one staying meanwhile.
    await harness.api.waitFor(() => count().transcripts > before.transcripts && count().lists > before.lists);
    await advance(page, 100);
    const done = count();
    assert.deepEqual(
      [done.reads - before.reads, done.lists - before.lists, done.transcripts - before.transcripts],
      [1, 1, 1],
    );
    assert.equal(await statusLine(page, "transcript"), "");
    assert.equal(await page.$eval("#session-ai-run-btn", (b) => b.disabled), false);
    await advance(page, 7000);
    assert.equal(count().reads, done.reads, "polling stopped");
    await s.close();
  });

  test("a poll answer without a transcript keeps the one shown", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, { ai_status: "summarizing", transcription_text: TRANSCRIPT });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    harness.api.state.docs.set("1", { ...doc, transcription_text: "" });
    const reads = requestsTo(harness.api, "GET", "/api/sessions/1").length;
    await advance(page, 3500);
    await harness.api.waitFor(() => requestsTo(harness.api, "GET", "/api/sessions/1").length > reads);
    await advance(page, 100);
    assert.deepEqual((await panelState(page)).bubbles, ["开场白", "回应"]);
    assert.equal(
      requestsTo(harness.api, "GET", "/api/sessions/1/transcription").length,
      1,
      "no transcript fetch while one is shown",
    );
    await s.close();
  });
});

describe("AI requests", () => {
  test("signed out, a request shows the login-required toast and sends nothing", async () => {
    const item = audioItem(1);
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    const { page } = s;
    await openDetail(page, 1);
    await page.click("#session-ai-run-btn");
    await waitForToast(page, en("auth.loginRequiredForAi"));
    assert.equal(await page.$eval("#auth-panel-overlay", (n) => n.hidden), false, "the sign-in panel opens");
    assert.equal(requestsTo(harness.api, "POST", "/api/sessions/1/ai/run").length, 0);
    await s.close();
  });

  test("existing content asks before it is overwritten; an empty tab starts at once", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      session_analysis_templates: [
        templateEntry("stpl_0_a", "Minutes", "old result"),
        templateEntry("stpl_1_b", "Actions", ""),
      ],
    });
    const s = await openPage([{ item, doc }], { signedIn: true });
    const { page } = s;
    await openDetail(page, 1);

    await page.click("#session-ai-run-btn");
    assert.deepEqual(await modal(page), {
      shown: true,
      message: en("session.confirmRegenerateLabel", { label: "Run all" }),
    });
    await page.click("#ai-regen-modal-cancel");
    assert.equal((await modal(page)).shown, false);
    assert.equal(requestsTo(harness.api, "POST", "/api/sessions/1/ai/run").length, 0);

    // Regenerating a template with a result names it, and runs on confirmation.
    await page.click("#session-ai-tab-tpl-stpl_0_a");
    await page.click("#session-ai-tab-tpl-stpl_0_a + .session-ai-tab-menu-trigger");
    await page.click("#tab-menu-regen");
    assert.deepEqual(await modal(page), {
      shown: true,
      message: en("session.confirmRegenerateLabel", { label: "Minutes" }),
    });
    await page.click("#ai-regen-modal-confirm");
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/sessions/1/ai/analyze");
    const [start] = requestsTo(harness.api, "POST", "/api/sessions/1/ai/analyze");
    assert.deepEqual(JSON.parse(start.body), { template_id: "stpl_0_a" });
    assert.match(start.headers.authorization, /^Bearer \S+$/);
    await harness.api.waitFor(() => usageEvents(harness.api, "analysis_succeeded").length === 1);
    const [started] = usageEvents(harness.api, "analysis_started");
    assert.deepEqual([started.session_id, started.props], ["1", { mode: "single", template_id: "stpl_0_a" }]);
    assert.equal(typeof started.user_id, "string");
    assert.equal(usageEvents(harness.api, "analysis_succeeded")[0].props.latency_ms_bucket, "<10s");

    // An empty tab's own button starts without asking.
    await page.click("#session-ai-tab-tpl-stpl_1_b");
    await page.click("#session-analysis-md-tpl-stpl_1_b .tab-empty-action");
    assert.equal((await modal(page)).shown, false);
    await harness.api.waitFor(() => requestsTo(harness.api, "POST", "/api/sessions/1/ai/analyze").length === 2);
    assert.deepEqual(JSON.parse(requestsTo(harness.api, "POST", "/api/sessions/1/ai/analyze")[1].body), {
      template_id: "stpl_1_b",
    });
    await s.close();
  });

  test('a refused start shows "Start failed: " with the server\'s detail', async () => {
    const item = audioItem(1);
    const s = await openPage([{ item, doc: sessionDoc(item) }], { signedIn: true });
    harness.api.route("POST", "/api/sessions/1/ai/run", { status: 409, body: { detail: "已有任务进行中" } });
    const { page } = s;
    await openDetail(page, 1);
    await page.click("#session-ai-tab-panels-root .tab-empty-action[data-empty-action='transcript']");
    await waitForToast(page, "Start failed: 已有任务进行中");
    assert.deepEqual(await toasts(page), ["Start failed: 已有任务进行中"]);
    await s.close({ expectedErrors: [/status of 409/] });
  });

  test('a double click on "Run all" or on the empty tab\'s button sends one start and shows no failure', async () => {
    for (const button of ["#session-ai-run-btn", ".tab-empty-action[data-empty-action='transcript']"]) {
      const item = audioItem(1);
      const s = await openPage([{ item, doc: sessionDoc(item) }], { signedIn: true });
      const { page } = s;
      // The server takes the first start and refuses any other while it runs, as the real one does.
      let started = 0;
      harness.api.route("POST", "/api/sessions/1/ai/run", {
        delayMs: 300,
        answer: (req, state) => {
          started += 1;
          if (started > 1) return { status: 409, body: { detail: "已有任务进行中" } };
          state.docs.set("1", { ...state.docs.get("1"), ai_status: "transcribing" });
          return { status: 200, body: { status: "started" } };
        },
      });
      await openDetail(page, 1);
      const reads = requestsTo(harness.api, "GET", "/api/sessions/1").length;
      await page.dblclick(button);
      await harness.api.waitFor(() => requestsTo(harness.api, "GET", "/api/sessions/1").length > reads);
      await until(page, () => document.getElementById("session-ai-run-btn").disabled);
      await new Promise((resolve) => setTimeout(resolve, 200));
      assert.equal(requestsTo(harness.api, "POST", "/api/sessions/1/ai/run").length, 1, button);
      assert.deepEqual(await toasts(page), [], button);
      assert.equal(await statusLine(page, "transcript"), "Transcribing…", button);
      await s.close();
    }
  });

  test("a start answered after another session was opened changes nothing and reports no success", async () => {
    const one = audioItem(1, { name: "First" });
    const two = audioItem(2, { name: "Second" });
    const s = await openPage(
      [
        { item: one, doc: sessionDoc(one) },
        { item: two, doc: sessionDoc(two, { transcription_text: TRANSCRIPT }) },
      ],
      { signedIn: true },
    );
    const { page } = s;
    // The start is answered only once the second session is open.
    let release;
    harness.api.route("POST", "/api/sessions/1/ai/run", {
      until: new Promise((resolve) => {
        release = resolve;
      }),
      answer: (req, state) => {
        state.docs.set("1", {
          ...state.docs.get("1"),
          ai_status: "transcribing",
          transcription_text: "说话人 1 [00:01 - 00:02]: late",
        });
        return { status: 200, body: { status: "started" } };
      },
    });
    await openDetail(page, 1);
    const reads = requestsTo(harness.api, "GET", "/api/sessions/1").length;
    await page.click("#session-ai-run-btn");
    await harness.api.waitFor((r) => r.method === "POST" && r.path === "/api/sessions/1/ai/run");
    await openDetail(page, 2);
    release();
    // The start's own read of the session follows its answer.
    await harness.api.waitFor(() => requestsTo(harness.api, "GET", "/api/sessions/1").length > reads);
    await new Promise((resolve) => setTimeout(resolve, 200));
    const state = await panelState(page);
    assert.deepEqual([state.title, state.bubbles], ["Second", ["开场白", "回应"]]);
    assert.equal(await statusLine(page, "transcript"), "");
    assert.deepEqual(await toasts(page), []);
    await advance(page, 7000);
    assert.equal(
      requestsTo(harness.api, "GET", "/api/sessions/1").length,
      reads + 1,
      "no polling for the first session",
    );
    assert.equal(usageEvents(harness.api, "transcription_succeeded").length, 0);
    await s.close();
  });
});

describe("the tab menu", () => {
  const item = audioItem(1);
  const withTemplates = (fields = {}) =>
    sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      session_analysis_templates: [
        templateEntry("stpl_0_a", "Minutes", "result", "general"),
        templateEntry("stpl_1_b", "Local", ""),
      ],
      analysis_outputs: { gone_template: { markdown: "kept output" } },
      ...fields,
    });

  async function menuFor(page, tab) {
    await page.click(`#session-ai-tab-${tabId(tab)}`);
    await page.click(`#session-ai-tab-${tabId(tab)} + .session-ai-tab-menu-trigger`);
    const items = await page.$$eval("#floating-tab-menu .menu-option", (nodes) =>
      nodes.filter((n) => !n.hidden).map((n) => `${n.id}${n.disabled ? " (disabled)" : ""}`),
    );
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#floating-tab-menu", (n) => n.hidden), true);
    return items;
  }

  test("offers per tab what applies, and identify-me only with an enrolled voice", async () => {
    const pages = [
      // [voice profile, [[what, document, {tab: visible items}]]]
      [
        { enrolled: false },
        [
          [
            "no voice profile",
            withTemplates(),
            {
              transcript: ["tab-menu-copy", "tab-menu-regen", "tab-menu-identify-self (disabled)", "tab-menu-run-all"],
              stpl_0_a: ["tab-menu-copy", "tab-menu-regen", "tab-menu-sync-template", "tab-menu-remove-template"],
              stpl_1_b: ["tab-menu-copy (disabled)", "tab-menu-regen", "tab-menu-remove-template"],
              gone_template: ["tab-menu-copy", "tab-menu-regen", "tab-menu-remove-template"],
            },
          ],
        ],
      ],
      [
        { enrolled: true },
        [
          [
            "an enrolled voice",
            withTemplates(),
            { transcript: ["tab-menu-copy", "tab-menu-regen", "tab-menu-identify-self", "tab-menu-run-all"] },
          ],
          [
            "an enrolled voice, no transcript",
            withTemplates({ transcription_text: "" }),
            {
              transcript: [
                "tab-menu-copy (disabled)",
                "tab-menu-regen",
                "tab-menu-identify-self (disabled)",
                "tab-menu-run-all",
              ],
              stpl_1_b: ["tab-menu-copy (disabled)", "tab-menu-regen (disabled)", "tab-menu-remove-template"],
            },
          ],
          [
            "an enrolled voice, a job running",
            withTemplates({ ai_status: "summarizing" }),
            {
              transcript: [
                "tab-menu-copy",
                "tab-menu-regen (disabled)",
                "tab-menu-identify-self (disabled)",
                "tab-menu-run-all (disabled)",
              ],
              stpl_0_a: [
                "tab-menu-copy",
                "tab-menu-regen (disabled)",
                "tab-menu-sync-template (disabled)",
                "tab-menu-remove-template (disabled)",
              ],
            },
          ],
        ],
      ],
    ];
    for (const [profile, cases] of pages) {
      const sessions = cases.map(([, doc], i) => ({ item: audioItem(i + 1), doc: { ...doc, id: i + 1 } }));
      const s = await openPage(sessions, { shell: { "voice-profile:get": { value: profile } } });
      for (const [i, [what, , tabs]] of cases.entries()) {
        await openDetail(s.page, i + 1);
        for (const [tab, items] of Object.entries(tabs))
          assert.deepEqual(await menuFor(s.page, tab), items, `${what}: ${tab}`);
      }
      await s.close();
    }
  });

  test("identify-me reads the session again and shows Me for the user's lines", async () => {
    const s = await openPage([{ item, doc: withTemplates() }], {
      shell: { "voice-profile:get": { value: { enrolled: true } } },
    });
    harness.api.route("POST", "/api/sessions/1/ai/identify-self", (req, state) => {
      const speaker_identity = { self_identified: true, self_speaker_id: 1 };
      state.docs.set("1", { ...state.docs.get("1"), speaker_identity });
      return { status: 200, body: { status: "done", speaker_identity } };
    });
    const { page } = s;
    await openDetail(page, 1);
    await page.click("#session-ai-tab-transcript + .session-ai-tab-menu-trigger");
    await page.click("#tab-menu-identify-self");
    await waitForToast(page, en("session.identifySelfSuccess"));
    assert.deepEqual(await page.$$eval(".transcript-speaker", (n) => n.map((e) => e.textContent)), ["Speaker 1", "Me"]);
    await s.close();
  });

  test("identify-me follows the profile as it now is, and says when the voice was not found", async () => {
    const s = await openPage([{ item, doc: withTemplates() }], {
      shell: { "voice-profile:get": { value: { enrolled: false } } },
    });
    const { page } = s;
    const identifyItem = () => page.$eval("#tab-menu-identify-self", (n) => (n.hidden ? "hidden" : n.disabled));
    const openMenu = async () => {
      await page.click("#session-ai-tab-transcript + .session-ai-tab-menu-trigger");
      const reads = await s.calls("voice-profile:get");
      return reads.length;
    };
    await openDetail(page, 1);
    await openMenu();
    assert.equal(await identifyItem(), true);
    await page.keyboard.press("Escape");

    // Enrolled in the dialog meanwhile: the next menu reads the profile again, no reload.
    await page.evaluate(() => window.__fakeShell.answer("voice-profile:get", { enrolled: true }));
    const before = (await s.calls("voice-profile:get")).length;
    await openMenu();
    await until(page, () => !document.getElementById("tab-menu-identify-self").disabled, "identify-me enabled");
    assert.equal((await s.calls("voice-profile:get")).length, before + 1);

    harness.api.route("POST", "/api/sessions/1/ai/identify-self", {
      status: 200,
      body: { status: "done", speaker_identity: { self_identified: false, speaker_scores: [] } },
    });
    await page.click("#tab-menu-identify-self");
    await waitForToast(page, en("session.identifySelfNotRecognised"));
    assert.equal(en("session.identifySelfNotRecognised"), "Your voice was not recognised in this session");
    assert.ok(!(await toasts(page)).includes(en("session.identifySelfSuccess")));

    // Deleted meanwhile: off again.
    await page.evaluate(() => window.__fakeShell.answer("voice-profile:get", { enrolled: false }));
    await openMenu();
    await until(page, () => document.getElementById("tab-menu-identify-self").disabled, "identify-me disabled");
    await s.close();
  });

  test("removing the remembered template returns to the transcript", async () => {
    const s = await openPage([{ item, doc: withTemplates() }], { signedIn: true });
    harness.api.route("DELETE", "/api/sessions/1/analysis-templates/stpl_0_a", (req, state) => {
      const doc = state.docs.get("1");
      state.docs.set("1", { ...doc, session_analysis_templates: doc.session_analysis_templates.slice(1) });
      return { status: 200, body: { status: "ok" } };
    });
    const { page } = s;
    await openDetail(page, 1);
    await page.click("#session-ai-tab-tpl-stpl_0_a");
    await page.click("#session-ai-tab-tpl-stpl_0_a + .session-ai-tab-menu-trigger");
    await page.click("#tab-menu-remove-template");
    await waitForToast(page, en("session.removeTemplateSuccess"));
    assert.equal((await panelState(page)).active, "session-ai-tab-transcript");
    assert.equal(await page.$("#session-ai-tab-tpl-stpl_0_a"), null);
    const [removal] = requestsTo(harness.api, "DELETE", "/api/sessions/1/analysis-templates/stpl_0_a");
    assert.match(removal.headers.authorization, /^Bearer /);

    // An orphan output is not a session template: the route's 404 is the failure shown.
    harness.api.route("DELETE", "/api/sessions/1/analysis-templates/gone_template", {
      status: 404,
      body: { detail: "Session template not found" },
    });
    await page.click("#session-ai-tab-tpl-gone_template");
    await page.click("#session-ai-tab-tpl-gone_template + .session-ai-tab-menu-trigger");
    await page.click("#tab-menu-remove-template");
    await waitForToast(page, `${en("session.removeTemplateFailedPrefix")}Session template not found`);
    await s.close({ expectedErrors: [/status of 404/] });
  });
});

describe("AI results are inert", () => {
  test("every entry of the markup corpus renders without script, handler, style, control or remote load", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      transcription_text: TRANSCRIPT,
      session_analysis_templates: XSS.map((entry, i) => templateEntry(`x${i}`, entry.name, entry.markdown)),
    });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    const outside = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (![harness.site.origin, harness.api.base].includes(url.origin) && url.protocol !== "data:")
        outside.push(request.url());
    });
    await openDetail(page, 1);
    for (let i = 0; i < XSS.length; i += 1) await page.$eval(`#session-ai-tab-tpl-x${i}`, (tab) => tab.click());
    await page.waitForTimeout(300);
    const findings = await page.evaluate((count) => {
      const banned =
        "script,style,link,meta,base,iframe,frame,frameset,object,embed,applet,form,input,button,select,option,textarea,label,fieldset,svg,math,audio,video,source,picture,template,slot,noscript";
      const out = [];
      for (let i = 0; i < count; i += 1) {
        const area = document.getElementById(`session-analysis-md-tpl-x${i}`);
        const problems = [];
        for (const el of area.querySelectorAll("*")) {
          if (el.matches(banned)) problems.push(`<${el.localName}>`);
          for (const attr of el.attributes) {
            if (/^(on|style$|class$|id$|name$|target$|srcset$|formaction$|action$|data-|xlink:)/i.test(attr.name))
              problems.push(`${el.localName}[${attr.name}]`);
          }
          if (el.hasAttribute("href")) {
            let ok = false;
            try {
              ok = ["http:", "https:"].includes(new URL(el.getAttribute("href")).protocol);
            } catch {
              ok = false;
            }
            if (!ok || el.localName !== "a") problems.push(`${el.localName} href ${el.getAttribute("href")}`);
          }
          if (el.hasAttribute("src") && !(el.localName === "img" && el.getAttribute("src").startsWith("data:image/")))
            problems.push(`${el.localName} src ${el.getAttribute("src")}`);
        }
        out.push({ text: area.textContent, images: area.querySelectorAll("img").length, problems });
      }
      return out;
    }, XSS.length);
    XSS.forEach((entry, i) => {
      assert.deepEqual(findings[i].problems, [], entry.name);
      for (const kept of entry.keeps ?? []) assert.ok(findings[i].text.includes(kept), `${entry.name}: keeps ${kept}`);
      assert.equal(findings[i].images, entry.dataImages ?? 0, `${entry.name}: images`);
    });
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(outside, []);
    assert.ok(await page.$("#session-ai-run-btn"), "the page's own elements are still found by id");
    await s.close();
  });

  test("a web link opens through the shell, and the page stays", async () => {
    const item = audioItem(1);
    const doc = sessionDoc(item, {
      session_analysis_templates: [
        templateEntry("stpl_0_a", "Links", "[docs](https://example.com/guide?a=1) and [bad](javascript:void(0))"),
      ],
    });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openDetail(page, 1);
    await page.click("#session-ai-tab-tpl-stpl_0_a");
    const address = page.url();
    await page.click("#session-analysis-md-tpl-stpl_0_a a[href]");
    await page.click("#session-analysis-md-tpl-stpl_0_a >> text=bad");
    assert.deepEqual(await s.calls("open-url"), [
      { channel: "open-url", payload: { url: "https://example.com/guide?a=1" } },
    ]);
    assert.equal(page.url(), address);
    await s.close();
  });
});
