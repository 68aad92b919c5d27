import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import {
  attachButtons,
  attachCandidates,
  attachFailureText,
  deleteFailureDetail,
  exportSuggestedName,
  renameFailureText,
  templateIdsToSend,
} from "../../src/main/session-action-rules.js";

describe("the export file name", () => {
  test("unsafe characters become underscores; the extension is the file's own or .m4a", () => {
    const cases = [
      ["a/b:c", "/data/Sessions/s.m4a", "a_b_c.m4a"],
      ['/\\?%*:|"<>', "x.m4a", "__________.m4a"],
      ["Weekly sync", "/d/s_1.WAV", "Weekly sync.WAV"],
      ["Weekly sync", "/d/no-extension", "Weekly sync.m4a"],
      ["Weekly sync", "/d.dir/no-extension", "Weekly sync.m4a"],
      ["Weekly sync", "C:\\datas\\Sessions\\s.mp3", "Weekly sync.mp3"],
      ["Weekly sync", "/d/ends-with-dot.", "Weekly sync.m4a"],
      ["", "/d/s.m4a", "session.m4a"],
      ["   ", "/d/s.ogg", "session.ogg"],
      [null, "/d/s.m4a", "session.m4a"],
      ["会议 2025.01.02", "/d/s.m4a", "会议 2025.01.02.m4a"],
      // Never a hidden file.
      [".env", "/d/s.m4a", "env.m4a"],
      ["...", "/d/s.m4a", "session.m4a"],
      [" ..plan.v2", "/d/s.m4a", "plan.v2.m4a"],
      ["a.b", "/d/s.m4a", "a.b.m4a"],
    ];
    for (const [name, path, want] of cases) assert.equal(exportSuggestedName(name, path), want, `${name} / ${path}`);
  });

  test("a long name is cut to 120 characters before the extension, never inside a character", () => {
    assert.equal(exportSuggestedName("n".repeat(130), "/d/s.m4a"), `${"n".repeat(120)}.m4a`);
    assert.equal(exportSuggestedName(`${"n".repeat(118)}a:b`, "/d/s.m4a"), `${"n".repeat(118)}a_.m4a`);
    const emoji = exportSuggestedName("😀".repeat(130), "/d/s.m4a");
    assert.equal(emoji, `${"😀".repeat(120)}.m4a`);
    assert.ok(!/[\ud800-\udbff](?![\udc00-\udfff])/.test(emoji), "no lone high surrogate");
  });
});

describe("the attach modal", () => {
  const library = [
    { id: "summary", title: "Summary", task_prompt: "sum" },
    { id: "report", title: "", task_prompt: "rep" },
    { id: "actions", title: "Actions", task_prompt: "act" },
  ];
  const doc = (entries, transcript = "") => ({ transcription_text: transcript, session_analysis_templates: entries });

  test("offers only the library templates no session entry came from", () => {
    const cases = [
      [doc([]), ["summary", "report", "actions"]],
      [null, ["summary", "report", "actions"]],
      [doc([{ session_template_id: "st-1", source_template_id: "report" }]), ["summary", "actions"]],
      // A numeric source id counts as its text.
      [
        doc([
          { session_template_id: 7, source_template_id: "summary" },
          { session_template_id: "st-2", source_template_id: "actions" },
        ]),
        ["report"],
      ],
      // An entry without an id is no entry; one without a source holds no library template.
      [
        doc([
          { session_template_id: "", source_template_id: "summary" },
          { session_template_id: "st-3", source_template_id: null },
        ]),
        ["summary", "report", "actions"],
      ],
      [doc(library.map((t, i) => ({ session_template_id: `st-${i}`, source_template_id: t.id }))), []],
      [doc("not a list"), ["summary", "report", "actions"]],
    ];
    for (const [session, want] of cases) {
      assert.deepEqual(
        attachCandidates(library, session).map((t) => t.id),
        want,
        JSON.stringify(session),
      );
    }
    assert.deepEqual(attachCandidates(undefined, doc([])), []);
  });

  test("add and generate now needs a transcript as well as a ticked box", () => {
    const cases = [
      [0, false, { addOnly: false, runNow: false }],
      [0, true, { addOnly: false, runNow: false }],
      [1, false, { addOnly: true, runNow: false }],
      [2, true, { addOnly: true, runNow: true }],
    ];
    for (const [ticked, transcript, want] of cases) assert.deepEqual(attachButtons(ticked, transcript), want);
  });

  test("the ids sent are trimmed and never empty", () => {
    assert.deepEqual(templateIdsToSend([" a ", "", "  ", "b"]), ["a", "b"]);
    assert.deepEqual(templateIdsToSend([]), []);
  });
});

describe("failure texts", () => {
  const answered = (detail, message = "Bad Request") =>
    Object.assign(new Error(message), { response: { status: 400, data: { detail } } });

  test("say the server's detail, else the error's message, else the fallback", () => {
    setLanguage("en");
    const cases = [
      [answered("缺少登录凭证"), "Failed to add templates: 缺少登录凭证", "缺少登录凭证", "缺少登录凭证"],
      [
        answered({ loc: ["name"] }, '{"loc":["name"]}'),
        'Failed to add templates: {"loc":["name"]}',
        '{"loc":["name"]}',
        '{"loc":["name"]}',
      ],
      [new Error("Failed to fetch"), "Failed to add templates: Failed to fetch", "Failed to fetch", "Failed to fetch"],
      [new Error(""), "Failed to add templates: Unknown error", "Rename failed", ""],
      [undefined, "Failed to add templates: Unknown error", "Rename failed", ""],
    ];
    for (const [error, attach, rename, remove] of cases) {
      assert.equal(attachFailureText(error, translate), attach);
      assert.equal(renameFailureText(error, translate), rename);
      assert.equal(deleteFailureDetail(error), remove);
    }
  });
});
