// The analysis templates dialog against the fake API and the fake shell: the list and its
// intent, edits kept until a sync, the entry rules at their limits, and a failed delete.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";

const ASTRAL = "😀";
const weekly = { id: "weekly", title: "Weekly", task_prompt: "Summarise the week." };
const interview = { id: "interview", title: "Interview", task_prompt: "List the insights." };
const retro = { id: "retro", title: "Retro", task_prompt: "What went well?" };

let harness;
let api;
before(async () => {
  harness = await startHarness();
  api = harness.api;
});
after(async () => {
  await harness?.stop();
});

beforeEach(() => {
  api.state.templates = [weekly, interview, retro].map((t) => ({ ...t }));
  api.route("GET", "/api/analysis-templates", () => ({ status: 200, body: { templates: api.state.templates } }));
  api.route("PUT", "/api/analysis-templates", (req) => {
    api.state.templates = JSON.parse(req.body).templates;
    return { status: 200, body: { status: "ok" } };
  });
});

// Opens the dialog and waits for its list; s.puts() are the lists it sent.
async function openTemplates(options = {}) {
  const mark = api.requests.length;
  const s = await harness.open("templates-dialog.html", options);
  await s.page.waitForFunction(() => document.getElementById("editor-wrap").getAttribute("aria-busy") === "false");
  s.sent = () => api.requests.slice(mark).filter((r) => r.method !== "OPTIONS" && r.path === "/api/analysis-templates");
  s.puts = () =>
    s
      .sent()
      .filter((r) => r.method === "PUT")
      .map((r) => r.body);
  s.view = () =>
    s.page.evaluate(() => {
      const shown = (id) => {
        const el = document.getElementById(id);
        return el && !el.hidden ? el.textContent : null;
      };
      return {
        count: document.getElementById("tpl-count-num").textContent,
        buttons: [...document.querySelectorAll("#tab-buttons button")].map((b) => b.textContent),
        active: [...document.querySelectorAll("#tab-buttons button")].findIndex((b) => b.classList.contains("active")),
        title: document.getElementById("fld-title")?.isConnected ? document.getElementById("fld-title").value : null,
        prompt: document.getElementById("fld-prompt")?.isConnected ? document.getElementById("fld-prompt").value : null,
        empty: document.querySelector("#editor-wrap .empty-state")?.textContent ?? null,
        panel: shown("panel-msg"),
        saveError: shown("save-err-msg"),
        saved: shown("save-ok-msg"),
        confirming: document.getElementById("del-modal-backdrop").classList.contains("open"),
      };
    });
  return s;
}

async function choose(s, index) {
  await s.page.click(`#tab-buttons button >> nth=${index}`);
}

async function save(s, { sends = true } = {}) {
  const before = s.puts().length;
  // The last save's message goes first, so the wait below sees this save's answer and not an
  // equal refusal still on screen (which a slow machine's late answer would leave there).
  await s.page.evaluate(() => {
    for (const id of ["save-err-msg", "save-ok-msg"]) document.getElementById(id).hidden = true;
  });
  await s.page.click("#act-save");
  if (sends) await api.waitFor(() => s.puts().length > before);
  await s.page.waitForFunction(
    () => !document.getElementById("save-err-msg").hidden || !document.getElementById("save-ok-msg").hidden,
  );
}

async function confirmDelete(s) {
  await s.page.click("#act-del");
  await s.page.click("#del-modal-ok");
}

describe("the list", () => {
  test("loads in the page's language, first entry active, titles as text and cut for the list", async () => {
    const thirty = `<b>Bold</b> ${"x".repeat(18)}`;
    api.state.templates = [
      { id: "a", title: thirty, task_prompt: "p" },
      { id: "b", title: "   ", task_prompt: "q" },
      { id: "c" },
    ];
    const s = await openTemplates({ language: "zh-CN" });
    const { page } = s;
    const get = s.sent().find((r) => r.method === "GET");
    assert.equal(get.headers["x-kestan-language"], "zh-CN");
    const view = await s.view();
    assert.deepEqual(view.buttons, ["<b>Bold</b> xxxxx…", "未命名", "未命名"]);
    assert.equal(await page.getAttribute("#tab-buttons button >> nth=0", "title"), thirty);
    assert.equal(await page.locator("#tab-buttons b").count(), 0, "no markup from a title");
    assert.equal(view.count, "3");
    assert.equal(view.active, 0);
    assert.equal(view.title, thirty);
    await choose(s, 2);
    assert.deepEqual([(await s.view()).title, (await s.view()).prompt], ["", ""], "missing fields are empty texts");
    await s.close();
  });

  test("a refused read and a read without an answer show in the page message", async () => {
    api.route("GET", "/api/analysis-templates", { status: 500, body: { detail: "template file broken" } });
    let s = await openTemplates();
    await s.page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    let view = await s.view();
    assert.equal(view.panel, "Failed to load templates");
    assert.equal(view.empty, 'No templates yet. Click "＋ Add" to get started.');
    await s.close({ expectedErrors: [/Failed to load resource/] });
    api.route("GET", "/api/analysis-templates", { fail: true });
    s = await openTemplates();
    await s.page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    view = await s.view();
    assert.equal(view.panel, "Failed to fetch");
    assert.deepEqual(await s.calls("ui-prefs:set"), [], "an intent waits for a load that works");
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });
});

describe("after a failed read", () => {
  test("add then save or delete is refused with the read error on screen; reading again brings the stored list", async () => {
    api.route("GET", "/api/analysis-templates", { status: 500, body: { detail: "template file broken" } });
    const s = await openTemplates();
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    assert.equal(await page.isVisible("#btn-reread"), true);
    await page.click("#btn-add");
    await page.click("#act-save");
    await page.waitForFunction(() => !document.getElementById("save-err-msg").hidden);
    let view = await s.view();
    assert.equal(view.saveError, "Saving waits until the stored list has been read, so that it is not overwritten.");
    assert.equal(view.panel, "Failed to load templates");
    await confirmDelete(s);
    await page.waitForFunction(() => document.getElementById("panel-msg").textContent.includes("overwritten"));
    view = await s.view();
    assert.equal(
      view.panel,
      "Failed to load templates\nSaving waits until the stored list has been read, so that it is not overwritten.",
    );
    assert.equal(view.count, "1", "the refused delete puts the entry back");
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(s.puts(), [], "nothing is sent");

    api.route("GET", "/api/analysis-templates", () => ({ status: 200, body: { templates: api.state.templates } }));
    await page.click("#btn-reread");
    await page.waitForFunction(() => document.getElementById("tpl-count-num").textContent === "4");
    view = await s.view();
    assert.deepEqual(
      [view.panel, view.saveError, view.buttons],
      [null, null, ["Weekly", "Interview", "Retro", "New Template"]],
      "the entry added before the read stays, after the stored ones",
    );
    assert.equal(await page.isHidden("#btn-reread"), true);
    await page.click("#btn-add");
    await save(s);
    assert.deepEqual(
      JSON.parse(s.puts()[0])
        .templates.map((t) => t.id)
        .slice(0, 3),
      ["weekly", "interview", "retro"],
    );
    await s.close({ expectedErrors: [/Failed to load resource/] });
  });
});

describe("a stored file that cannot be read", () => {
  test("the dialog names it and a saved list replaces it", async () => {
    const file = "/data/analysis_templates.json";
    const detail = `The analysis templates file ${file} cannot be read (expected value at line 1 column 1); it was left as it is.`;
    api.route("GET", "/api/analysis-templates", {
      status: 500,
      body: { detail, stored_file: file, stored_file_damaged: true },
    });
    const s = await openTemplates();
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    let view = await s.view();
    // A sentence that names the file; the parser's words are not shown.
    assert.equal(
      view.panel,
      `The templates file ${file} is damaged and could not be read. Saving a list here replaces it; the damaged file is kept beside it.`,
    );
    assert.equal(view.count, "0");
    assert.equal(view.empty, 'No templates yet. Click "＋ Add" to get started.');
    await page.click("#btn-add");
    await page.fill("#fld-title", "Mine");
    await page.fill("#fld-prompt", "My own prompt");
    await save(s);
    assert.deepEqual(
      JSON.parse(s.puts()[0]).templates.map((t) => [t.title, t.task_prompt]),
      [["Mine", "My own prompt"]],
    );
    view = await s.view();
    assert.equal(view.saveError, null);
    await s.close({ expectedErrors: [/Failed to load resource/] });
  });
});

describe("while the list is read", () => {
  test("a slow read shows that it loads, not an empty list, until it answers", async () => {
    let release;
    api.route("GET", "/api/analysis-templates", {
      until: new Promise((resolve) => {
        release = resolve;
      }),
      answer: () => ({ status: 200, body: { templates: api.state.templates } }),
    });
    const s = await harness.open("templates-dialog.html");
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("editor-wrap").getAttribute("aria-busy") === "true");
    const loading = await page.evaluate(() => [
      document.getElementById("tpl-count-num").textContent,
      document.querySelector("#editor-wrap .empty-state")?.textContent,
    ]);
    assert.deepEqual(loading, ["…", "Loading…"]);
    release();
    await page.waitForFunction(() => document.getElementById("editor-wrap").getAttribute("aria-busy") === "false");
    assert.equal(await page.textContent("#tpl-count-num"), "3");
    assert.equal(await page.inputValue("#fld-title"), "Weekly");
    await s.close();
  });
});

describe("typing before the stored list has been read", () => {
  // Adds an entry and types into it.
  async function addAndType(page, title, prompt) {
    await page.click("#btn-add");
    await page.fill("#fld-title", title);
    await page.fill("#fld-prompt", prompt);
  }

  test("an entry added and typed after a failed read survives reading again, and a save sends it", async () => {
    api.route("GET", "/api/analysis-templates", { status: 500, body: { detail: "template file broken" } });
    const s = await openTemplates();
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("btn-reread").hidden);
    await addAndType(page, "Mine", "My own prompt");

    api.route("GET", "/api/analysis-templates", () => ({ status: 200, body: { templates: api.state.templates } }));
    await page.click("#btn-reread");
    await page.waitForFunction(() => document.getElementById("tpl-count-num").textContent === "4");
    const view = await s.view();
    assert.deepEqual(
      [view.buttons, view.active, view.title, view.prompt, view.panel],
      [["Weekly", "Interview", "Retro", "Mine"], 3, "Mine", "My own prompt", null],
    );
    await save(s);
    assert.deepEqual(
      JSON.parse(s.puts()[0]).templates.map((t) => [t.title, t.task_prompt]),
      [
        ["Weekly", "Summarise the week."],
        ["Interview", "List the insights."],
        ["Retro", "What went well?"],
        ["Mine", "My own prompt"],
      ],
    );
    await s.close({ expectedErrors: [/Failed to load resource/] });
  });

  test("entries added and typed while a slow first read is on its way survive its answer; so does an intent's", async () => {
    for (const intent of [null, { mode: "create" }, { mode: "edit", templateId: "retro" }]) {
      let release;
      api.route("GET", "/api/analysis-templates", {
        until: new Promise((resolve) => {
          release = resolve;
        }),
        answer: () => ({ status: 200, body: { templates: api.state.templates } }),
      });
      const mark = api.requests.length;
      const s = await harness.open("templates-dialog.html", {
        shell: { "ui-prefs:get": { value: { templatesDialogIntent: intent } } },
      });
      const { page } = s;
      await api.waitFor(
        (r) => r.method === "GET" && r.path === "/api/analysis-templates" && api.requests.indexOf(r) >= mark,
      );
      await addAndType(page, "First", "typed one");
      await addAndType(page, "Second", "typed two");
      await page.click("#tab-buttons button >> nth=0");
      await page.fill("#fld-prompt", "typed one, changed");

      release();
      await page.waitForFunction(() => document.getElementById("tpl-count-num").textContent === "5");
      // Typing goes on while the intent is read and cleared.
      await page.press("#fld-title", "End");
      await page.type("#fld-title", " too");
      if (intent) await page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:set").length === 1);
      const field = (id) => page.inputValue(id);
      const buttons = await page.$$eval("#tab-buttons button", (nodes) => nodes.map((n) => n.textContent));
      assert.deepEqual(
        [buttons, await field("#fld-title"), await field("#fld-prompt")],
        [["Weekly", "Interview", "Retro", "First", "Second"], "First too", "typed one, changed"],
        JSON.stringify(intent),
      );
      await page.click("#act-save");
      await api.waitFor((r) => r.method === "PUT" && api.requests.indexOf(r) >= mark);
      const put = api.requests.slice(mark).find((r) => r.method === "PUT");
      assert.deepEqual(
        JSON.parse(put.body)
          .templates.map((t) => [t.title, t.task_prompt])
          .slice(3),
        [
          ["First too", "typed one, changed"],
          ["Second", "typed two"],
        ],
        JSON.stringify(intent),
      );
      api.state.templates = [weekly, interview, retro].map((t) => ({ ...t }));
      await s.close();
    }
  });
});

describe("the intent at open", () => {
  test("each intent picks the entry, and an object intent is cleared", async () => {
    const cases = [
      [{ mode: "edit", templateId: "retro" }, { active: 2, count: "3", title: "Retro" }, true],
      [{ mode: "edit", templateId: "gone" }, { active: 0, count: "3", title: "Weekly" }, true],
      [{ mode: "create" }, { active: 3, count: "4", title: "New Template" }, true],
      [{ mode: "edit" }, { active: 0, count: "3", title: "Weekly" }, true],
      [null, { active: 0, count: "3", title: "Weekly" }, false],
    ];
    for (const [intent, want, cleared] of cases) {
      const s = await openTemplates({
        shell: { "ui-prefs:get": { value: { theme: "blue", templatesDialogIntent: intent } } },
      });
      if (cleared) await s.page.waitForFunction(() => window.__fakeShell.channelCalls("ui-prefs:set").length === 1);
      const view = await s.view();
      assert.deepEqual({ active: view.active, count: view.count, title: view.title }, want, JSON.stringify(intent));
      assert.deepEqual(
        await s.calls("ui-prefs:set"),
        cleared ? [{ channel: "ui-prefs:set", payload: { templatesDialogIntent: null } }] : [],
        JSON.stringify(intent),
      );
      assert.deepEqual(s.puts(), [], "nothing is stored by opening");
      await s.close();
    }
    assert.equal(api.state.templates.length, 3, "a created template lives only in the page until saved");
  });

  test("a refused intent read opens the first entry", async () => {
    const s = await openTemplates({ shell: { "ui-prefs:get": { reject: "prefs unreadable" } } });
    assert.equal((await s.view()).active, 0);
    await s.close();
  });
});

describe("editing and saving", () => {
  test("edits survive switching entries and every edit goes out with one save", async () => {
    const s = await openTemplates({ clock: { time: Date.now() }, pauseClock: true });
    const { page } = s;
    await page.fill("#fld-title", "Weekly sync");
    await choose(s, 1);
    assert.equal((await s.view()).title, "Interview");
    await page.fill("#fld-prompt", "List the insights, with quotes.");
    await choose(s, 0);
    assert.deepEqual([(await s.view()).title, (await s.view()).buttons[0]], ["Weekly sync", "Weekly sync"]);
    await choose(s, 1);
    await save(s);
    assert.equal(
      s.puts()[0],
      JSON.stringify({
        templates: [
          { id: "weekly", title: "Weekly sync", task_prompt: "Summarise the week." },
          { id: "interview", title: "Interview", task_prompt: "List the insights, with quotes." },
          { id: "retro", title: "Retro", task_prompt: "What went well?" },
        ],
      }),
    );
    const put = s.sent().find((r) => r.method === "PUT");
    assert.equal(put.headers["content-type"], "application/json");
    assert.equal(put.headers["x-kestan-language"], undefined);
    assert.equal((await s.view()).saved, '"Interview" saved');
    await page.clock.runFor(2499);
    assert.equal((await s.view()).saved, '"Interview" saved');
    await page.clock.runFor(1);
    assert.equal((await s.view()).saved, null);
    await s.close();
  });

  test("add appends a new entry in the language of the moment and sends nothing", async () => {
    const s = await openTemplates({ language: "ar" });
    const { page } = s;
    await page.fill("#fld-prompt", "");
    await save(s, { sends: false });
    assert.equal((await s.view()).saveError, "لا يمكن أن يكون التوجيه فارغًا.");
    await page.click("#btn-add");
    const view = await s.view();
    assert.deepEqual(
      [view.count, view.active, view.title, view.prompt, view.saveError],
      ["4", 3, "قالب جديد", "يرجى إنتاج نقاط Markdown الرئيسية استنادًا إلى النص المفرغ.", null],
    );
    assert.equal((await s.view()).buttons[0], "Weekly", "the list keeps the unsaved emptied prompt's entry");
    await page.fill("#fld-title", "Standup");
    await s.emit("set-language", "en");
    assert.deepEqual(
      [(await s.view()).title, await page.textContent("#act-save")],
      ["Standup", "Save template"],
      "a language switch keeps edits",
    );
    await choose(s, 0);
    await page.fill("#fld-prompt", "Summarise.");
    await save(s);
    const sent = JSON.parse(s.puts()[0]).templates;
    assert.equal(sent.length, 4);
    assert.match(sent[3].id, /^custom_\d{13}_[0-9a-f]{6}$/);
    assert.equal(sent[3].title, "Standup");
    await s.close();
  });

  test("each rule at its limit: the first broken rule is shown and nothing is sent", async () => {
    const s = await openTemplates();
    const { page } = s;
    const cases = [
      ["#fld-title", "t".repeat(201), "Title is required and must be 200 characters or fewer."],
      ["#fld-title", ASTRAL.repeat(101), "Title is required and must be 200 characters or fewer."],
      ["#fld-title", "   ", "Title is required and must be 200 characters or fewer."],
      ["#fld-title", ASTRAL.repeat(100), null],
      ["#fld-title", "t".repeat(200), null],
      ["#fld-prompt", ASTRAL.repeat(32769), "Prompt too long (limit 32768 characters)."],
      ["#fld-prompt", ASTRAL.repeat(32768), null],
      ["#fld-prompt", "p".repeat(32769), "Prompt too long (limit 32768 characters)."],
      ["#fld-prompt", "p".repeat(32768), null],
    ];
    for (const [field, value, message] of cases) {
      const before = s.puts().length;
      await page.fill(field, value);
      await save(s, { sends: message === null });
      const view = await s.view();
      assert.equal(view.saveError, message, `${field} of ${value.length} units`);
      assert.equal(s.puts().length, before + (message === null ? 1 : 0), `${field} of ${value.length} units`);
      if (message === null) {
        const stored = JSON.parse(s.puts().at(-1)).templates[0][field === "#fld-title" ? "title" : "task_prompt"];
        assert.ok(stored === value, `${field}: sent ${stored.length} units for ${value.length}`);
      }
    }
    await s.close();
  });

  test("an id of 64 characters saves; 65 characters, capitals or a hyphen block the save", async () => {
    for (const [id, message] of [
      ["a".repeat(64), null],
      ["a".repeat(65), "Invalid internal template id. Delete this item and add a new template."],
      ["Weekly", "Invalid"],
      ["week-ly", "Invalid"],
    ]) {
      api.state.templates = [{ ...weekly, id }];
      const s = await openTemplates();
      await save(s, { sends: message === null });
      const view = await s.view();
      if (message === null) assert.equal(view.saveError, null, id);
      else assert.ok(view.saveError?.startsWith(message), id);
      assert.equal(s.puts().length, message === null ? 1 : 0, id);
      await s.close();
    }
  });

  test("another entry that breaks a rule blocks saving the active one, with its message", async () => {
    api.state.templates = [weekly, { ...interview, task_prompt: "  " }];
    const s = await openTemplates();
    await s.page.fill("#fld-title", "Weekly sync");
    await save(s, { sends: false });
    const view = await s.view();
    assert.equal(view.saveError, "Prompt cannot be empty.");
    assert.equal(view.title, "Weekly sync", "the edit stays");
    assert.deepEqual(s.puts(), []);
    await s.close();
  });

  test("a refused list shows the server's detail, else the status text; the edits stay", async () => {
    const s = await openTemplates();
    const cases = [
      [{ status: 400, body: { detail: "模板标题过长" } }, "模板标题过长"],
      [{ status: 422, body: { detail: [{ msg: "bad" }] } }, '[{"msg":"bad"}]'],
      [{ status: 400, body: "title too long" }, "Bad Request"],
    ];
    for (const [answer, message] of cases) {
      api.route("PUT", "/api/analysis-templates", answer);
      await s.page.fill("#fld-title", `Weekly ${message.length}`);
      await save(s);
      const view = await s.view();
      assert.equal(view.saveError, message);
      assert.equal(view.title, `Weekly ${message.length}`);
    }
    assert.equal(api.state.templates[0].title, "Weekly");
    await s.close({ expectedErrors: [/Failed to load resource/] });
  });
});

describe("deleting", () => {
  test("cancel, Escape or a click outside the box changes nothing", async () => {
    const s = await openTemplates({ language: "zh-CN" });
    const { page } = s;
    for (const dismiss of [
      () => page.click("#del-modal-cancel"),
      () => page.keyboard.press("Escape"),
      () => page.mouse.click(5, 5),
    ]) {
      await page.click("#act-del");
      assert.equal(await page.textContent("#del-modal-text"), "确定删除「Weekly」？未保存的修改将丢失。");
      assert.equal((await s.view()).confirming, true);
      await dismiss();
      assert.equal((await s.view()).confirming, false);
    }
    await page.fill("#fld-title", "  ");
    await page.click("#act-del");
    assert.equal(await page.textContent("#del-modal-text"), "确定删除「此模板」？未保存的修改将丢失。");
    await page.click("#del-modal-cancel");
    assert.equal((await s.view()).count, "3");
    assert.deepEqual(s.puts(), []);
    await s.close();
  });

  test("a confirmed delete sends the rest of the list; the last one leaves the empty box and []", async () => {
    api.state.templates = [weekly, interview];
    const s = await openTemplates();
    await choose(s, 1);
    await confirmDelete(s);
    await api.waitFor(() => s.puts().length === 1);
    assert.equal(s.puts()[0], JSON.stringify({ templates: [weekly] }));
    let view = await s.view();
    assert.deepEqual([view.count, view.active, view.title, view.panel], ["1", 0, "Weekly", null]);
    await confirmDelete(s);
    await api.waitFor(() => s.puts().length === 2);
    assert.equal(s.puts()[1], '{"templates":[]}');
    view = await s.view();
    assert.deepEqual(
      [view.count, view.buttons, view.empty],
      ["0", [], 'No templates yet. Click "＋ Add" to get started.'],
    );
    await s.close();
  });

  // Mended: a failed delete used to reload the server's list, dropping every unsynced edit.
  test("a refused delete puts the entry back and keeps every unsynced edit", async () => {
    api.route("PUT", "/api/analysis-templates", { status: 500, body: { detail: "disk full" } });
    const s = await openTemplates();
    const { page } = s;
    await page.fill("#fld-title", "Weekly sync");
    await choose(s, 1);
    await page.fill("#fld-prompt", "Quotes too.");
    await confirmDelete(s);
    await page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    const view = await s.view();
    assert.deepEqual(view.buttons, ["Weekly sync", "Interview", "Retro"]);
    assert.deepEqual([view.active, view.title, view.prompt, view.panel], [1, "Interview", "Quotes too.", "disk full"]);
    assert.equal(JSON.parse(s.puts()[0]).templates.length, 2, "the shortened list was offered");
    assert.equal(s.sent().filter((r) => r.method === "GET").length, 1, "no reload");
    // The kept edits go out with the next save that works.
    api.route("PUT", "/api/analysis-templates", (req) => ({
      status: 200,
      body: { status: "ok", got: (api.state.templates = JSON.parse(req.body).templates) },
    }));
    await save(s);
    assert.deepEqual(
      api.state.templates.map((t) => [t.title, t.task_prompt]),
      [
        ["Weekly sync", "Summarise the week."],
        ["Interview", "Quotes too."],
        ["Retro", "What went well?"],
      ],
    );
    await s.close({ expectedErrors: [/Failed to load resource/] });
  });

  test("deleting while another entry breaks a rule: the entry is back, edits kept, the rule named", async () => {
    const s = await openTemplates();
    const { page } = s;
    await page.fill("#fld-prompt", "");
    await choose(s, 2);
    await page.fill("#fld-title", "Retro 2");
    await confirmDelete(s);
    await page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    const view = await s.view();
    assert.deepEqual(view.buttons, ["Weekly", "Interview", "Retro 2"]);
    assert.deepEqual([view.active, view.title, view.panel], [2, "Retro 2", "Prompt cannot be empty."]);
    await choose(s, 0);
    assert.equal((await s.view()).prompt, "");
    assert.deepEqual(s.puts(), []);
    await s.close();
  });

  test("a delete whose request gets no answer puts the entry back with the browser's text", async () => {
    api.route("PUT", "/api/analysis-templates", { fail: true });
    const s = await openTemplates();
    await confirmDelete(s);
    await s.page.waitForFunction(() => !document.getElementById("panel-msg").hidden);
    const view = await s.view();
    assert.deepEqual([view.buttons, view.active, view.panel], [["Weekly", "Interview", "Retro"], 0, "Failed to fetch"]);
    await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
  });
});
