// The four settings dialogs against the fake API and the fake shell: what each save sends,
// what the fields then show, cancel, and every error line.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";

const LOAD_ERRORS = [/Failed to load resource/];

let harness;
let api;
before(async () => {
  harness = await startHarness();
  api = harness.api;
});
after(async () => {
  await harness?.stop();
});

// Every test starts from the same routes and settings; a test changes what it needs.
beforeEach(() => {
  api.state.config = { silence_stop_min_sec: 20, silence_stop_max_sec: 60, recording_retention_days: 15 };
  api.state.hotwords = ["x"];
  api.route("GET", "/api/config", () => ({ status: 200, body: api.state.config }));
  api.route("POST", "/api/config", (req) => {
    storeConfig(JSON.parse(req.body));
    return { status: 200, body: { status: "ok" } };
  });
  api.route("GET", "/api/hotwords", () => ({ status: 200, body: { hotwords: api.state.hotwords } }));
  api.route("POST", "/api/hotwords", () => ({ status: 200, body: { status: "ok" } }));
});

// Keeps a saved configuration as the program does: the silence window within 10..120 with its
// ends in order, each ratio within 1.2..20 and the three in falling order.
function storeConfig(body) {
  const within = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const c = api.state.config;
  if ("silence_stop_min_sec" in body) {
    const ends = [body.silence_stop_min_sec, body.silence_stop_max_sec].map((v) => within(v, 10, 120));
    [c.silence_stop_min_sec, c.silence_stop_max_sec] = ends.sort((a, b) => a - b);
  }
  if (body.sensitivity_ratios) {
    const r = body.sensitivity_ratios;
    const [low, medium, high] = [r.low, r.medium, r.high].map((v) => within(v, 1.2, 20)).sort((a, b) => b - a);
    c.sensitivity_ratios = { low, medium, high };
  }
  if (body.sensitivity) c.sensitivity = body.sensitivity;
  if ("recording_retention_days" in body) c.recording_retention_days = body.recording_retention_days;
}

// Opens a dialog and waits until its read has been answered and drawn.
async function openDialog(name, ready, options) {
  const mark = api.requests.length;
  const s = await harness.open(name, options);
  const [predicate, arg] = Array.isArray(ready) ? ready : [ready, undefined];
  await s.page.waitForFunction(predicate, arg);
  s.sent = () => api.requests.slice(mark).filter((r) => r.method !== "OPTIONS");
  s.posts = () => s.sent().filter((r) => r.method === "POST");
  s.errorLine = () =>
    s.page.evaluate(() => {
      const err = document.getElementById("err");
      return err.hidden ? null : err.textContent;
    });
  return s;
}

// The page's policy admits no eval: predicates are functions with an argument.
const filled = (id) => [(field) => document.getElementById(field).value !== "", id];

async function saveAndWait(s, count) {
  await s.page.click("#btn-save");
  await api.waitFor(() => s.posts().length >= count);
}

describe("silence dialog", () => {
  test("what is stored is read back: a value kept otherwise than typed is shown and told, the window stays", async () => {
    const s = await openDialog("silence-dialog.html", filled("silence-min"));
    const { page } = s;
    assert.deepEqual([await page.inputValue("#silence-min"), await page.inputValue("#silence-max")], ["20", "60"]);
    const rule = "the times are whole seconds from 10 to 120, and the minimum is never above the maximum.";
    const cases = [
      [
        ["90", "30"],
        '{"silence_stop_min_sec":30,"silence_stop_max_sec":90}',
        ["30", "90"],
        `Saved as 30 s to 90 s: ${rule}`,
      ],
      [
        ["5", "200"],
        '{"silence_stop_min_sec":10,"silence_stop_max_sec":120}',
        ["10", "120"],
        `Saved as 10 s to 120 s: ${rule}`,
      ],
      [
        ["12.7", "60"],
        '{"silence_stop_min_sec":12,"silence_stop_max_sec":60}',
        ["12", "60"],
        `Saved as 12 s to 60 s: ${rule}`,
      ],
      [["25", "70"], '{"silence_stop_min_sec":25,"silence_stop_max_sec":70}', ["25", "70"], null],
    ];
    for (const [index, [[min, max], body, shown, notice]] of cases.entries()) {
      const what = `${min}/${max}`;
      const reads = s.sent().filter((r) => r.method === "GET").length;
      await page.fill("#silence-min", min);
      await page.fill("#silence-max", max);
      await saveAndWait(s, index + 1);
      const post = s.posts()[index];
      assert.equal(post.path, "/api/config");
      assert.equal(post.body, body, what);
      assert.equal(post.headers["content-type"], "application/json");
      await api.waitFor(() => s.sent().filter((r) => r.method === "GET").length === reads + 1);
      if (notice) {
        await page.waitForFunction((want) => document.getElementById("err").textContent === want, notice);
        assert.equal(await page.getAttribute("#err", "class"), "err notice", what);
        assert.deepEqual(await s.calls("window:close"), [], what);
      } else {
        await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
        assert.equal(await s.errorLine(), null, what);
      }
      assert.deepEqual([await page.inputValue("#silence-min"), await page.inputValue("#silence-max")], shown, what);
    }
    assert.deepEqual((await s.calls("window:close"))[0], {
      channel: "window:close",
      payload: { label: "silence-settings" },
    });
    await s.close();
  });

  test("an answer without the silence keys shows 10 and 120", async () => {
    api.state.config = { recording_retention_days: 15 };
    const s = await openDialog("silence-dialog.html", filled("silence-min"));
    assert.deepEqual([await s.page.inputValue("#silence-min"), await s.page.inputValue("#silence-max")], ["10", "120"]);
    await s.close();
  });
});

describe("sensitivity dialog", () => {
  test("a stored profile in capitals selects its radio; the ratios go out as typed", async () => {
    api.state.config = { sensitivity: "HIGH", sensitivity_ratios: { low: 6.5, medium: 3, high: 1.5 } };
    const s = await openDialog("sensitivity-dialog.html", filled("thr-low"));
    const { page } = s;
    const checked = () => page.$$eval('input[name="sens"]', (els) => els.filter((e) => e.checked).map((e) => e.value));
    assert.deepEqual(await checked(), ["high"]);
    assert.deepEqual(await Promise.all(["#thr-low", "#thr-medium", "#thr-high"].map((id) => page.inputValue(id))), [
      "6.5",
      "3",
      "1.5",
    ]);
    const ratios = () => Promise.all(["#thr-low", "#thr-medium", "#thr-high"].map((id) => page.inputValue(id)));
    await page.fill("#thr-low", "0.5");
    await page.fill("#thr-medium", "3");
    await page.fill("#thr-high", "2");
    await saveAndWait(s, 1);
    assert.equal(s.posts()[0].body, '{"sensitivity_ratios":{"low":0.5,"medium":3,"high":2},"sensitivity":"high"}');
    // The program bounds and orders them: the fields show what it kept, and the line says why.
    await page.waitForFunction(() => document.getElementById("err").textContent !== "");
    assert.equal(
      await s.errorLine(),
      "Saved as low 3, medium 2, high 1.2: each ratio lies between 1.2 and 20, and low is never below medium, nor medium below high.",
    );
    assert.deepEqual(await ratios(), ["3", "2", "1.2"]);
    assert.deepEqual(await checked(), ["high"]);
    assert.deepEqual(await s.calls("window:close"), []);
    // Saved again as shown, nothing differs: the window closes.
    await saveAndWait(s, 2);
    assert.equal(s.posts()[1].body, '{"sensitivity_ratios":{"low":3,"medium":2,"high":1.2},"sensitivity":"high"}');
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    assert.deepEqual((await s.calls("window:close"))[0].payload, { label: "sensitivity-settings" });
    await s.close();
  });

  test("a profile that is none of the three selects nothing and saves as medium; defaults fill missing ratios", async () => {
    api.state.config = { sensitivity: "extreme" };
    const s = await openDialog("sensitivity-dialog.html", filled("thr-low"));
    const { page } = s;
    assert.equal(await page.$$eval('input[name="sens"]:checked', (els) => els.length), 0);
    assert.deepEqual(await Promise.all(["#thr-low", "#thr-medium", "#thr-high"].map((id) => page.inputValue(id))), [
      "5",
      "3",
      "2",
    ]);
    await saveAndWait(s, 1);
    assert.equal(s.posts()[0].body, '{"sensitivity_ratios":{"low":5,"medium":3,"high":2},"sensitivity":"medium"}');
    await s.close();
  });
});

describe("retention dialog", () => {
  test("a stored 1 shows 3; 5000 is sent as 3650 and shown so", async () => {
    api.state.config = { recording_retention_days: 1 };
    const s = await openDialog("retention-dialog.html", filled("retention-days"));
    const { page } = s;
    assert.equal(await page.inputValue("#retention-days"), "3");
    for (const [index, [typed, sent]] of [
      ["1", 3],
      ["5000", 3650],
    ].entries()) {
      await page.fill("#retention-days", typed);
      await saveAndWait(s, index + 1);
      assert.equal(s.posts()[index].body, `{"recording_retention_days":${sent}}`);
      assert.equal(await page.inputValue("#retention-days"), String(sent));
    }
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 2);
    assert.deepEqual((await s.calls("window:close"))[0].payload, { label: "retention-settings" });
    assert.equal(await page.isVisible("#retention-unread"), false);
    await s.close();
  });

  test("a stored period the native side could not read is said beside the default, in the page's language", async () => {
    api.state.config = { recording_retention_days: 15, recording_retention_unreadable: true };
    const s = await openDialog("retention-dialog.html", filled("retention-days"));
    const { page } = s;
    assert.equal(await page.inputValue("#retention-days"), "15");
    await page.waitForSelector("#retention-unread", { state: "visible" });
    assert.equal(
      await page.textContent("#retention-unread"),
      "The stored retention period could not be read, so nothing is cleaned up until you save one; the days shown are the default.",
    );
    await s.emit("set-language", "zh-CN");
    assert.equal(
      await page.textContent("#retention-unread"),
      "无法读取已保存的保留天数，保存前不会自动清理录音信息；这里显示的是默认天数。",
    );
    assert.equal(await s.errorLine(), null);
    await s.close();
  });
});

describe("hotwords dialog", () => {
  test("trimmed non-blank lines are sent and counted; the window closes 600 ms after the success line", async () => {
    api.state.hotwords = ["会议", "Kestan"];
    const s = await openDialog("hotwords-dialog.html", filled("hotwords"), {
      clock: { time: Date.now() },
      pauseClock: true,
    });
    const { page } = s;
    assert.equal(await page.inputValue("#hotwords"), "会议\nKestan");
    assert.equal(await page.textContent("#word-count"), "2 hotwords");
    await page.fill("#hotwords", " a \n\nb");
    assert.equal(await page.textContent("#word-count"), "2 hotwords");
    await page.fill("#hotwords", " a \n\nb\nc");
    assert.equal(await page.textContent("#word-count"), "3 hotwords");
    await page.fill("#hotwords", " a \n\nb");
    await saveAndWait(s, 1);
    assert.equal(s.posts()[0].path, "/api/hotwords");
    assert.equal(s.posts()[0].body, '{"hotwords":["a","b"]}');
    await page.waitForFunction(() => !document.getElementById("ok").hidden);
    assert.equal(await page.textContent("#ok"), "Saved 2 hotwords");
    await page.clock.runFor(599);
    assert.deepEqual(await s.calls("window:close"), []);
    await page.clock.runFor(1);
    assert.deepEqual(await s.calls("window:close"), [
      { channel: "window:close", payload: { label: "hotwords-settings" } },
    ]);
    await s.emit("set-language", "zh-CN");
    assert.equal(await page.textContent("#word-count"), "2 个热词");
    await s.close();
  });

  test("a refused close after the save is ignored", async () => {
    const s = await openDialog(
      "hotwords-dialog.html",
      () => window.__fakeShell.channelCalls("ui-prefs:get").length > 0,
      {
        shell: { "window:close": { reject: "window gone" } },
        clock: { time: Date.now() },
        pauseClock: true,
      },
    );
    await api.waitFor(() => s.sent().some((r) => r.path === "/api/hotwords"));
    await s.page.waitForFunction(() => document.getElementById("word-count").textContent === "1 hotwords");
    await s.page.fill("#hotwords", "x");
    await saveAndWait(s, 1);
    await s.page.waitForFunction(() => !document.getElementById("ok").hidden);
    await s.page.clock.runFor(600);
    assert.equal((await s.calls("window:close")).length, 1);
    assert.equal(await s.errorLine(), null);
    assert.equal(await s.page.textContent("#ok"), "Saved 1 hotwords");
    await s.close();
  });
});

describe("hotwords while the read is on its way", () => {
  // Opens the dialog with the stored words held back until release().
  async function openHeld(options) {
    api.state.hotwords = ["会议", "Kestan"];
    let release;
    api.route("GET", "/api/hotwords", {
      until: new Promise((resolve) => {
        release = resolve;
      }),
      answer: () => ({ status: 200, body: { hotwords: api.state.hotwords } }),
    });
    const mark = api.requests.length;
    const s = await harness.open("hotwords-dialog.html", options);
    await api.waitFor((r) => r.method === "GET" && r.path === "/api/hotwords" && api.requests.indexOf(r) >= mark);
    return { s, page: s.page, release, mark };
  }

  test("the counter says the list loads, not that it is empty, until the read answers", async () => {
    for (const [language, loading, counted] of [
      ["en", "Loading…", "2 hotwords"],
      ["zh-CN", "加载中…", "2 个热词"],
    ]) {
      const { s, page, release } = await openHeld({ language });
      assert.equal(await page.textContent("#word-count"), loading, language);
      release();
      await page.waitForFunction((want) => document.getElementById("word-count").textContent === want, counted);
      await s.close();
    }
  });

  test("the stored words come first and every typed word stays; a save sends both", async () => {
    const { s, page, release, mark } = await openHeld();
    await page.fill("#hotwords", "新词\nKestan");
    release();
    await page.waitForFunction(() => document.getElementById("hotwords").value.startsWith("会议"));
    assert.equal(await page.inputValue("#hotwords"), "会议\nKestan\n新词");
    assert.equal(await page.textContent("#word-count"), "3 hotwords");
    await page.click("#btn-save");
    await api.waitFor((r) => r.method === "POST" && r.path === "/api/hotwords" && api.requests.indexOf(r) >= mark);
    const post = api.requests.slice(mark).find((r) => r.method === "POST");
    assert.equal(post.body, '{"hotwords":["会议","Kestan","新词"]}');
    await s.close();
  });
});

describe("hotwords dialog after a failed read", () => {
  test("a save is refused with the read error on screen until reading again works; nothing stored is replaced", async () => {
    api.state.hotwords = ["会议", "Kestan", "转写"];
    api.route("GET", "/api/hotwords", { status: 500, body: { detail: "hotwords file broken" } });
    const s = await openDialog("hotwords-dialog.html", () => !document.getElementById("err").hidden);
    const { page } = s;
    assert.equal(await s.errorLine(), "Failed to read hotwords");
    assert.equal(await page.isVisible("#btn-reread"), true);
    await page.fill("#hotwords", "new word");
    await page.click("#btn-save");
    await page.waitForFunction(() => document.getElementById("err").textContent.includes("overwritten"));
    assert.equal(
      await s.errorLine(),
      "Failed to read hotwords\nSaving waits until the stored list has been read, so that it is not overwritten.",
    );
    assert.equal(await page.isHidden("#ok"), true);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(s.posts(), [], "nothing is sent");

    // Reading again works: the stored words fill the field and saving goes out.
    api.route("GET", "/api/hotwords", () => ({ status: 200, body: { hotwords: api.state.hotwords } }));
    await page.click("#btn-reread");
    await page.waitForFunction(() => document.getElementById("hotwords").value.startsWith("会议"));
    assert.equal(await s.errorLine(), null);
    assert.equal(await page.isHidden("#btn-reread"), true);
    await page.fill("#hotwords", "会议\nKestan\n转写\n新词");
    await saveAndWait(s, 1);
    assert.equal(s.posts()[0].body, '{"hotwords":["会议","Kestan","转写","新词"]}');
    await s.close({ expectedErrors: LOAD_ERRORS });
  });
});

const DIALOGS = [
  {
    name: "silence-dialog.html",
    label: "silence-settings",
    field: "silence-min",
    read: "/api/config",
    save: "/api/config",
    readFailed: "Failed to read config",
  },
  {
    name: "sensitivity-dialog.html",
    label: "sensitivity-settings",
    field: "thr-low",
    read: "/api/config",
    save: "/api/config",
    readFailed: "Failed to read config",
  },
  {
    name: "retention-dialog.html",
    label: "retention-settings",
    field: "retention-days",
    read: "/api/config",
    save: "/api/config",
    readFailed: "Failed to read config",
  },
  {
    name: "hotwords-dialog.html",
    label: "hotwords-settings",
    field: "hotwords",
    read: "/api/hotwords",
    save: "/api/hotwords",
    readFailed: "Failed to read hotwords",
  },
];

describe("every dialog", () => {
  test("cancel closes its own window and sends nothing to the API", async () => {
    for (const d of DIALOGS) {
      const s = await openDialog(d.name, filled(d.field));
      await s.page.fill(`#${d.field}`, "42");
      await s.page.click("#btn-cancel");
      await s.page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
      assert.deepEqual(
        await s.calls("window:close"),
        [{ channel: "window:close", payload: { label: d.label } }],
        d.name,
      );
      assert.deepEqual(
        s.sent().map((r) => `${r.method} ${r.path}`),
        [`GET ${d.read}`],
        d.name,
      );
      assert.equal(s.sent()[0].headers["content-type"], undefined, `${d.name}: the read carries no header of its own`);
      await s.close();
    }
  });

  test("a refused cancel shows the bridge's text", async () => {
    const s = await openDialog("retention-dialog.html", filled("retention-days"), {
      shell: { "window:close": { reject: "无法关闭窗口" } },
    });
    await s.page.click("#btn-cancel");
    await s.page.waitForFunction(() => !document.getElementById("err").hidden);
    assert.equal(await s.errorLine(), "无法关闭窗口");
    await s.close();
  });

  test("a refused read shows the dialog's read failure text; a read without an answer shows the browser's", async () => {
    for (const d of DIALOGS) {
      api.route("GET", d.read, { status: 500, body: { detail: "settings file broken" } });
      let s = await openDialog(d.name, () => !document.getElementById("err").hidden);
      assert.equal(await s.errorLine(), d.readFailed, d.name);
      await s.close({ expectedErrors: LOAD_ERRORS });
      api.route("GET", d.read, { fail: true });
      s = await openDialog(d.name, () => !document.getElementById("err").hidden);
      assert.equal(await s.errorLine(), "Failed to fetch", d.name);
      await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
    }
  });

  test("a refused save shows only the common text and stays open; a dropped one the browser's text", async () => {
    for (const d of DIALOGS) {
      api.route("POST", d.save, { status: 400, body: { detail: "the native side's own reason" } });
      const s = await openDialog(d.name, filled(d.field), { language: "zh-CN" });
      await s.page.fill(`#${d.field}`, "30");
      await saveAndWait(s, 1);
      await s.page.waitForFunction(() => !document.getElementById("err").hidden);
      assert.equal(await s.errorLine(), "保存失败", d.name);
      api.route("POST", d.save, { fail: true });
      await saveAndWait(s, 2);
      await s.page.waitForFunction(() => document.getElementById("err").textContent === "Failed to fetch");
      assert.equal(await s.page.inputValue(`#${d.field}`), "30", `${d.name}: the user's value stays`);
      assert.deepEqual(await s.calls("window:close"), [], d.name);
      if (d.name === "hotwords-dialog.html") assert.equal(await s.page.isHidden("#ok"), true);
      await s.close({ expectedErrors: [/ERR_EMPTY_RESPONSE|Failed to load resource/] });
    }
  });

  test("an empty or non-numeric field shows the invalid number text and sends nothing", async () => {
    for (const [name, ready, id] of [
      ["silence-dialog.html", filled("silence-min"), "#silence-max"],
      ["sensitivity-dialog.html", filled("thr-low"), "#thr-medium"],
      ["retention-dialog.html", filled("retention-days"), "#retention-days"],
    ]) {
      const s = await openDialog(name, ready);
      await s.page.fill(id, "");
      await s.page.click("#btn-save");
      await s.page.waitForFunction(() => !document.getElementById("err").hidden);
      assert.equal(await s.errorLine(), "Please enter a valid number", name);
      assert.deepEqual(s.posts(), [], name);
      await s.close();
    }
  });

  test("a refused close after a save shows the bridge's text", async () => {
    for (const d of DIALOGS.slice(0, 3)) {
      const s = await openDialog(d.name, filled(d.field), {
        shell: { "window:close": { reject: "close request failed" } },
      });
      await saveAndWait(s, 1);
      await s.page.waitForFunction(() => !document.getElementById("err").hidden);
      assert.equal(await s.errorLine(), "close request failed", d.name);
      await s.close();
    }
  });
});
