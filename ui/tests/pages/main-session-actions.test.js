// Attaching library templates to the open session, renaming, deleting and exporting a session,
// in headless Chromium over pages built with sign-in aimed at the fake sign-in service.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import {
  audioItem,
  mediaAnswer,
  openDetail,
  requestsTo,
  serveDetail,
  startDetailHarness,
  until,
  wav,
} from "../support/detail-page.js";
import { sessionDoc, templateEntry, toasts, waitForToast } from "../support/session-page.js";

let harness;
before(async () => {
  harness = await startDetailHarness();
});
after(async () => {
  await harness?.stop();
});
beforeEach(() => {
  harness.api.requests.length = 0;
});

const LIBRARY = [
  { id: "minutes", title: "Minutes", task_prompt: "Write the minutes." },
  { id: " risks ", title: "", task_prompt: "List the <b>risks</b>." },
  { id: "actions", title: "Action items", task_prompt: "Who does what." },
];

// The sessions served, the page open (signed in unless told) and the first session shown.
async function openPage(
  sessions,
  { templates = LIBRARY, signedIn = true, shell = {}, open = sessions[0]?.item.id } = {},
) {
  serveDetail(harness.api, sessions, { templates });
  const s = await harness.open("index.html", { storage: signedIn ? harness.signedIn() : {}, shell });
  if (open !== null) await openDetail(s.page, open);
  return s;
}

function modalShown(page, id) {
  return page.$eval(`#${id}`, (el) => el.style.display === "flex");
}

function attachModal(page) {
  return page.evaluate(() => ({
    shown: document.getElementById("add-session-templates-modal").style.display === "flex",
    rows: [...document.querySelectorAll("#add-session-templates-list .session-template-option")].map((row) => ({
      value: row.querySelector("input[type=checkbox]").value,
      title: row.querySelector(".session-template-option-title").textContent,
      prompt: row.querySelector(".session-template-option-prompt").textContent,
      markup: row.querySelector(".session-template-option-prompt").children.length,
    })),
    empty: !document.getElementById("add-session-templates-empty").hidden,
    addOnly: !document.getElementById("add-session-templates-add-only").disabled,
    runNow: !document.getElementById("add-session-templates-run-now").disabled,
  }));
}

async function openAttach(page) {
  await page.click("#session-ai-tab-strip [aria-label='Add template']");
  await until(page, () => document.getElementById("add-session-templates-modal").style.display === "flex");
}

function attachRoute(api, id, answer) {
  api.route("POST", `/api/sessions/${id}/analysis-templates/add`, answer);
  return () => requestsTo(api, "POST", `/api/sessions/${id}/analysis-templates/add`);
}

describe("attaching library templates", () => {
  test("offers only unattached templates, as text; Add only needs a tick, Add and generate a transcript too", async () => {
    const item = audioItem(7);
    const doc = sessionDoc(item, { session_analysis_templates: [templateEntry("st-1", "Minutes", "", "minutes")] });
    const s = await openPage([{ item, doc }]);
    const { page } = s;
    await openAttach(page);
    let modal = await attachModal(page);
    assert.deepEqual(modal.rows, [
      { value: "risks", title: "Untitled", prompt: "List the <b>risks</b>.", markup: 0 },
      { value: "actions", title: "Action items", prompt: "Who does what.", markup: 0 },
    ]);
    assert.deepEqual([modal.empty, modal.addOnly, modal.runNow], [false, false, false]);

    await page.check('#add-session-templates-list input[value="risks"]');
    modal = await attachModal(page);
    assert.deepEqual([modal.addOnly, modal.runNow], [true, false], "no transcript: nothing to generate from");

    const posts = attachRoute(harness.api, 7, (req, state) => {
      state.docs.get("7").session_analysis_templates.push(templateEntry("st-2", "", "", "risks"));
      return { status: 200, body: { status: "ok", added: 1 } };
    });
    const readsBefore = requestsTo(harness.api, "GET", "/api/sessions/7").length;
    await page.click("#add-session-templates-add-only");
    await page.waitForSelector("#session-ai-tab-tpl-st-2");
    assert.equal(posts().length, 1);
    assert.deepEqual(JSON.parse(posts()[0].body), { template_ids: ["risks"], run_now: false });
    assert.match(posts()[0].headers.authorization, /^Bearer \S+$/);
    assert.equal(await modalShown(page, "add-session-templates-modal"), false);
    assert.ok(requestsTo(harness.api, "GET", "/api/sessions/7").length > readsBefore, "the session is read again");
    await s.close();
  });

  test("with a transcript, Add and generate now posts run_now true for every ticked template", async () => {
    const item = audioItem(8);
    const doc = sessionDoc(item, { transcription_text: "说话人 1 [00:00:01 – 00:00:03]：hello" });
    const s = await openPage([{ item, doc }]);
    await openAttach(s.page);
    await s.page.check('#add-session-templates-list input[value="minutes"]');
    await s.page.check('#add-session-templates-list input[value="actions"]');
    assert.equal((await attachModal(s.page)).runNow, true);
    const posts = attachRoute(harness.api, 8, () => ({ status: 200, body: { status: "ok", added: 2 } }));
    await s.page.click("#add-session-templates-run-now");
    await until(s.page, () => document.getElementById("add-session-templates-modal").style.display === "none");
    assert.deepEqual(JSON.parse(posts()[0].body), { template_ids: ["minutes", "actions"], run_now: true });
    await s.close();
  });

  test("a refused attach says why and keeps the modal with its ticks", async () => {
    const item = audioItem(9);
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    attachRoute(harness.api, 9, () => ({ status: 401, body: { detail: "无效的登录凭证" } }));
    await openAttach(s.page);
    await s.page.check('#add-session-templates-list input[value="minutes"]');
    await s.page.click("#add-session-templates-add-only");
    await waitForToast(s.page, "Failed to add templates: 无效的登录凭证");
    assert.equal(await modalShown(s.page, "add-session-templates-modal"), true);
    assert.equal(await s.page.isChecked('#add-session-templates-list input[value="minutes"]'), true);
    await s.close({ expectedErrors: [/status of 401/] });
  });

  test("signed out, adding asks for sign-in and sends nothing", async () => {
    const item = audioItem(10);
    const s = await openPage([{ item, doc: sessionDoc(item) }], { signedIn: false });
    const posts = attachRoute(harness.api, 10, () => ({ status: 200, body: { status: "ok" } }));
    await openAttach(s.page);
    await s.page.check('#add-session-templates-list input[value="minutes"]');
    await s.page.click("#add-session-templates-add-only");
    await waitForToast(s.page, "Please log in before requesting transcription or summaries.");
    assert.equal(posts().length, 0);
    await s.close();
  });

  test("when every library template is attached the modal says so with both buttons off", async () => {
    const item = audioItem(11);
    const entries = LIBRARY.map((t, i) => templateEntry(`st-${i}`, t.title, "", t.id.trim()));
    const s = await openPage([
      {
        item,
        doc: sessionDoc(item, {
          transcription_text: "说话人 1 [00:00:01 – 00:00:03]：hi",
          session_analysis_templates: entries,
        }),
      },
    ]);
    await openAttach(s.page);
    const modal = await attachModal(s.page);
    assert.deepEqual([modal.rows.length, modal.empty, modal.addOnly, modal.runNow], [0, true, false, false]);
    assert.equal(await s.page.isVisible("#add-session-templates-empty"), true);
    await s.close();
  });

  test("edit, new and manage close the modal and open the templates window; cancel and the overlay close it", async () => {
    const item = audioItem(12);
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    const { page } = s;
    const steps = [
      [
        "#add-session-templates-list .session-template-option:nth-child(2) .session-template-option-edit",
        { mode: "edit", templateId: "risks" },
      ],
      ["#add-session-templates-new", { mode: "create" }],
      ["#add-session-templates-manage", { mode: "manage" }],
      ["#add-session-templates-cancel", null],
    ];
    for (const [selector, payload] of steps) {
      await openAttach(page);
      const before = (await s.calls("templates:open-window")).length;
      await page.click(selector);
      assert.equal(await modalShown(page, "add-session-templates-modal"), false, selector);
      const calls = await s.calls("templates:open-window");
      assert.deepEqual(
        calls.slice(before).map((c) => c.payload),
        payload ? [payload] : [],
        selector,
      );
    }
    await openAttach(page);
    await page.click(".session-template-option-title");
    assert.equal(await modalShown(page, "add-session-templates-modal"), true, "a click inside the dialog keeps it");
    await page.mouse.click(5, 5);
    assert.equal(await modalShown(page, "add-session-templates-modal"), false, "a click on the overlay closes it");
    await s.close();
  });
});

describe("rename", () => {
  test("fills and selects the name; blanks are refused; a trimmed name is sent and the list reloads", async () => {
    const item = audioItem(20, { name: "Weekly sync" });
    const s = await openPage([{ item, doc: sessionDoc(item) }], { open: null });
    const { page } = s;
    await page.waitForSelector('.session-item[data-id="20"]');
    await page.hover('.session-item[data-id="20"]');
    await page.click('.session-item[data-id="20"] .session-menu-trigger');
    await page.click("#floating-session-rename");
    await until(page, () => document.activeElement?.id === "rename-session-input");
    const field = await page.$eval("#rename-session-input", (el) => [
      el.value,
      el.selectionStart,
      el.selectionEnd,
      el.maxLength,
    ]);
    assert.deepEqual(field, ["Weekly sync", 0, 11, 200]);
    assert.equal(await modalShown(page, "rename-modal"), true);

    await page.fill("#rename-session-input", "   ");
    await page.click("#rename-modal-confirm");
    await waitForToast(page, "Name cannot be empty");
    assert.equal(await modalShown(page, "rename-modal"), true);
    assert.equal(requestsTo(harness.api, "PATCH", "/api/sessions/20").length, 0);

    await page.fill("#rename-session-input", "  Q3 plan  ");
    const lists = requestsTo(harness.api, "GET", "/api/sessions").length;
    await page.press("#rename-session-input", "Enter");
    await page.waitForSelector('.session-item[data-id="20"] .session-name:text-is("Q3 plan")');
    const patches = requestsTo(harness.api, "PATCH", "/api/sessions/20");
    assert.deepEqual(
      patches.map((r) => JSON.parse(r.body)),
      [{ name: "Q3 plan" }],
    );
    assert.equal(await modalShown(page, "rename-modal"), false);
    assert.ok(requestsTo(harness.api, "GET", "/api/sessions").length > lists);
    // The refusal's toast went with the rename that succeeded after it.
    assert.deepEqual(await toasts(page), []);
    await s.close();
  });

  test("a name with a merge mark is edited without it, and the mark stays stored after the new name", async () => {
    const item = audioItem(21, { name: "Weekly sync (无音频数据)", file_path: "" });
    const s = await openPage([{ item, doc: sessionDoc(item) }], { open: null });
    const { page } = s;
    await page.waitForSelector('.session-item[data-id="21"]');
    await page.hover('.session-item[data-id="21"]');
    await page.click('.session-item[data-id="21"] .session-menu-trigger');
    await page.click("#floating-session-rename");
    await until(page, () => document.activeElement?.id === "rename-session-input");
    assert.equal(await page.inputValue("#rename-session-input"), "Weekly sync");
    await page.fill("#rename-session-input", "Q3 plan");
    await page.press("#rename-session-input", "Enter");
    await page.waitForFunction(
      () =>
        document.querySelector('.session-item[data-id="21"] .session-name')?.textContent ===
        "Q3 plan \u2068(No audio data)\u2069",
    );
    assert.deepEqual(
      requestsTo(harness.api, "PATCH", "/api/sessions/21").map((r) => JSON.parse(r.body)),
      [{ name: "Q3 plan (无音频数据)" }],
    );
    await s.close();
  });

  test("a refused rename shows the server's detail and keeps the modal; cancel sends nothing", async () => {
    const item = audioItem(21);
    const s = await openPage([{ item, doc: sessionDoc(item) }], { open: null });
    const { page } = s;
    harness.api.route("PATCH", "/api/sessions/21", () => ({ status: 500, body: { detail: "database is locked" } }));
    await page.waitForSelector('.session-item[data-id="21"]');
    await page.evaluate(() => window.__kestanProbe.openRenameSessionModal(21));
    await page.fill("#rename-session-input", "New");
    await page.click("#rename-modal-confirm");
    await waitForToast(page, "database is locked");
    assert.equal(await modalShown(page, "rename-modal"), true);
    assert.equal(await page.inputValue("#rename-session-input"), "New");
    await page.click("#rename-modal-cancel");
    assert.equal(await modalShown(page, "rename-modal"), false);
    assert.equal(requestsTo(harness.api, "PATCH", "/api/sessions/21").length, 1);
    // A session that is not in the list opens nothing.
    await page.evaluate(() => window.__kestanProbe.openRenameSessionModal(999));
    assert.equal(await modalShown(page, "rename-modal"), false);
    await s.close({ expectedErrors: [/status of 500/] });
  });
});

describe("delete", () => {
  async function deleteFromMenu(page, id) {
    await page.hover(`.session-item[data-id="${id}"]`);
    await page.click(`.session-item[data-id="${id}"] .session-menu-trigger`);
    await page.click("#floating-session-delete");
    assert.equal(await modalShown(page, "delete-modal"), true);
    await page.click("#delete-modal-confirm");
  }

  test("deleting another session keeps the open one; deleting the open one empties the panel", async () => {
    const open = audioItem(30, { name: "Kept" });
    const other = audioItem(31, { name: "Other" });
    const s = await openPage([
      { item: open, doc: sessionDoc(open) },
      { item: other, doc: sessionDoc(other) },
    ]);
    const { page } = s;

    await deleteFromMenu(page, 31);
    await page.waitForSelector('.session-item[data-id="31"]', { state: "detached" });
    assert.equal(requestsTo(harness.api, "DELETE", "/api/sessions/31").length, 1);
    assert.equal(await page.isVisible("#session-details"), true);
    assert.equal(await page.textContent("#detail-title"), "Kept");

    await deleteFromMenu(page, 30);
    await page.waitForSelector('.session-item[data-id="30"]', { state: "detached" });
    await until(page, () => document.getElementById("session-details").hidden);
    assert.equal(
      (await page.textContent("#session-empty-state")).trim(),
      "Select a session on the left to view details",
    );
    await s.close();
  });

  test("cancel deletes nothing; a refused delete is logged and told, and the list stays", async () => {
    const item = audioItem(32);
    const s = await openPage([{ item, doc: sessionDoc(item) }]);
    const { page } = s;
    await page.hover('.session-item[data-id="32"]');
    await page.click('.session-item[data-id="32"] .session-menu-trigger');
    await page.click("#floating-session-delete");
    await page.click("#delete-modal-cancel");
    assert.equal(await modalShown(page, "delete-modal"), false);

    harness.api.route("DELETE", "/api/sessions/32", () => ({ status: 500, body: { detail: "disk I/O error" } }));
    await deleteFromMenu(page, 32);
    await waitForToast(page, "Delete failed: disk I/O error");
    assert.equal(requestsTo(harness.api, "DELETE", "/api/sessions/32").length, 1);
    assert.ok(
      s.errors.some((e) => e === "console error: Delete failed disk I/O error"),
      s.errors.join("\n"),
    );
    assert.equal(await page.isVisible('.session-item[data-id="32"]'), true);
    assert.equal(await page.isVisible("#session-details"), true);
    await s.close({ expectedErrors: [/status of 500/, /Delete failed disk I\/O error/] });
  });
});

describe("export", () => {
  test("suggests the session name made safe with the file's extension, names where it went, and reports refusals", async () => {
    const cases = [
      // name, file name, the bridge's answer, the suggestion, the toast
      ["a/b:c", "session_40", { value: { ok: false, canceled: true } }, "a_b_c.m4a", null],
      [
        'q?%*|"<>\\',
        "session_41.WAV",
        { value: { ok: true, filePath: "/home/u/Downloads/x.WAV" } },
        "q________.WAV",
        // The path isolated left to right, so an Arabic line keeps its leading "/" at its start.
        "Audio exported to \u2066/home/u/Downloads/x.WAV\u2069",
      ],
      [
        "n".repeat(130),
        "session_42.m4a",
        { value: { ok: false, error: "源文件不存在" } },
        `${"n".repeat(120)}.m4a`,
        "Export failed: 源文件不存在",
      ],
      [
        "Weekly",
        "session_43.ogg",
        { reject: "Permission denied (os error 13)" },
        "Weekly.ogg",
        "Export failed: Permission denied (os error 13)",
      ],
    ];
    for (const [index, [name, file, answer, suggested, toast]] of cases.entries()) {
      const item = audioItem(40 + index, {
        name,
        file_path: `/home/u/.local/share/com.tovix.kestan/datas/Sessions/${file}`,
      });
      serveDetail(harness.api, [{ item, doc: sessionDoc(item) }], { templates: LIBRARY });
      harness.api.route("GET", `/media/Sessions/${file}`, mediaAnswer(wav(2)));
      const s = await harness.open("index.html", { shell: { "audio:export": answer } });
      await openDetail(s.page, item.id);
      await s.page.click("#export-session-audio-btn");
      await until(s.page, () => window.__fakeShell.channelCalls("audio:export").length === 1);
      assert.deepEqual(
        (await s.calls("audio:export")).map((c) => c.payload),
        [{ srcPath: item.file_path, suggestedName: suggested }],
        name,
      );
      if (toast) await waitForToast(s.page, toast);
      else await new Promise((resolve) => setTimeout(resolve, 50));
      assert.deepEqual(await toasts(s.page), toast ? [toast] : [], name);
      await s.close();
    }
  });
});
