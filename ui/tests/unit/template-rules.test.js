import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  damagedFileText,
  applyIntent,
  buttonTitle,
  entriesFromAnswer,
  entryFailure,
  listBody,
  listFailure,
  newTemplateId,
  refusalText,
  removeEntry,
  restoreEntry,
  savedName,
} from "../../src/dialogs/template-rules.js";

const ASTRAL = "😀"; // one code point, two UTF-16 units
const good = { id: "custom_1", title: "Weekly", task_prompt: "Summarise." };
const entry = (changes) => ({ ...good, ...changes });

describe("entry rules", () => {
  test("each rule at its boundary", () => {
    const cases = [
      [{ id: "a".repeat(64) }, null],
      [{ id: "a".repeat(65) }, "templates.invalidId"],
      [{ id: "" }, "templates.invalidId"],
      [{ id: "Custom_1" }, "templates.invalidId"],
      [{ id: "custom-1" }, "templates.invalidId"],
      [{ id: "custom_1\n" }, "templates.invalidId"],
      [{ id: "z_09" }, null],
      [{ title: "t".repeat(200) }, null],
      [{ title: "t".repeat(201) }, "templates.invalidTitle"],
      [{ title: ASTRAL.repeat(100) }, null],
      [{ title: ASTRAL.repeat(101) }, "templates.invalidTitle"],
      [{ title: `a${" ".repeat(200)}` }, "templates.invalidTitle"],
      [{ title: " \t\n" }, "templates.invalidTitle"],
      [{ title: "" }, "templates.invalidTitle"],
      [{ task_prompt: "p".repeat(32768) }, null],
      [{ task_prompt: "p".repeat(32769) }, "templates.promptTooLong"],
      [{ task_prompt: ASTRAL.repeat(32768) }, null],
      [{ task_prompt: ASTRAL.repeat(32769) }, "templates.promptTooLong"],
      [{ task_prompt: `p${" ".repeat(32768)}` }, "templates.promptTooLong"],
      [{ task_prompt: "  \n " }, "templates.emptyPrompt"],
      // The first rule broken gives the message.
      [{ id: "BAD", title: "", task_prompt: "" }, "templates.invalidId"],
      [{ title: "", task_prompt: "" }, "templates.invalidTitle"],
    ];
    for (const [changes, want] of cases) {
      const e = entry(changes);
      const shown = JSON.stringify(changes).slice(0, 60);
      assert.equal(entryFailure(e), want, shown);
    }
  });

  test("a list fails with its first invalid entry's message", () => {
    assert.equal(listFailure([good, entry({ task_prompt: "" }), entry({ id: "X" })]), "templates.emptyPrompt");
    assert.equal(listFailure([good, entry({ id: "b" })]), null);
    assert.equal(listFailure([]), null);
  });
});

describe("new ids", () => {
  test("time in milliseconds and the first six hex digits of four random bytes", () => {
    const id = newTemplateId(1714000000123, {
      getRandomValues: (a) => {
        a.set([0x0a, 0xbc, 0xde, 0xf1]);
        return a;
      },
    });
    assert.equal(id, "custom_1714000000123_0abcde");
  });

  test("without a random source a padded pseudo-random number stands in; every id passes the rule", () => {
    assert.equal(newTemplateId(5, { random: () => 0.00001 }), "custom_5_0000a7");
    assert.equal(
      newTemplateId(5, {
        getRandomValues: () => {
          throw new Error("no entropy");
        },
        random: () => 0.999999999,
      }),
      "custom_5_ffffff",
    );
    for (const random of [0, 0.5, 0.9999999999]) {
      assert.equal(entryFailure(entry({ id: newTemplateId(Date.now(), { random: () => random }) })), null);
    }
    assert.equal(entryFailure(entry({ id: newTemplateId(Date.now(), { getRandomValues: (a) => a.fill(255) }) })), null);
  });
});

describe("the server's list", () => {
  test("missing fields become empty texts; the PUT carries exactly the three keys in order", () => {
    const list = entriesFromAnswer({
      templates: [{ id: "a", title: "A", task_prompt: "P", extra: 1 }, { id: 7 }, null],
    });
    assert.deepEqual(list, [
      { id: "a", title: "A", task_prompt: "P" },
      { id: "7", title: "", task_prompt: "" },
      { id: "", title: "", task_prompt: "" },
    ]);
    assert.deepEqual(entriesFromAnswer({}), []);
    const body = listBody([{ task_prompt: "P", title: "A", id: "a", stray: true }]);
    assert.equal(JSON.stringify(body), '{"templates":[{"id":"a","title":"A","task_prompt":"P"}]}');
  });

  test("a refusal's text: the detail, its JSON text, else the status text", () => {
    const cases = [
      ['{"detail":"title too long"}', "title too long"],
      ['{"detail":[{"loc":["body"],"msg":"bad"}]}', '[{"loc":["body"],"msg":"bad"}]'],
      ['{"detail":""}', "Bad Request"],
      ['{"detail":null}', "Bad Request"],
      ['{"message":"x"}', "Bad Request"],
      ["template id invalid", "Bad Request"],
      ["", "Bad Request"],
    ];
    for (const [body, want] of cases) assert.equal(refusalText("Bad Request", body), want, body);
    assert.equal(refusalText("", "oops"), "");
  });
});

describe("list titles", () => {
  test("trimmed, untitled when blank, cut after 17 characters beyond 18", () => {
    const cases = [
      ["  Weekly  ", "Weekly", "Weekly"],
      ["   ", "Untitled", "Untitled"],
      ["a".repeat(18), "a".repeat(18), "a".repeat(18)],
      ["a".repeat(19), `${"a".repeat(17)}…`, "a".repeat(19)],
      ["x".repeat(30), `${"x".repeat(17)}…`, "x".repeat(30)],
      [ASTRAL.repeat(20), `${ASTRAL.repeat(17)}…`, ASTRAL.repeat(20)],
    ];
    for (const [title, label, tooltip] of cases)
      assert.deepEqual(buttonTitle(title, "Untitled"), { label, tooltip }, title);
  });

  test("the saved line names the title, else the id, else the fallback", () => {
    assert.equal(savedName({ title: " Weekly ", id: "a" }, "Template"), "Weekly");
    assert.equal(savedName({ title: "", id: "a" }, "Template"), "a");
    assert.equal(savedName({ title: "", id: "" }, " Template "), "Template");
  });
});

describe("the intent at open", () => {
  const list = [entry({ id: "a" }), entry({ id: "b" }), entry({ id: "7" })];
  const made = entry({ id: "new" });
  test("create appends, edit finds its id as text, others leave the choice", () => {
    const cases = [
      [{ mode: "create" }, 2, { length: 4, active: 3 }],
      [{ mode: "edit", templateId: "b" }, 0, { length: 3, active: 1 }],
      [{ mode: "edit", templateId: 7 }, 0, { length: 3, active: 2 }],
      [{ mode: "edit", templateId: "gone" }, 2, { length: 3, active: 0 }],
      [{ mode: "edit" }, 2, { length: 3, active: 2 }],
      [{ mode: "rename" }, 1, { length: 3, active: 1 }],
      [null, 2, { length: 3, active: 0 }],
      ["create", 2, { length: 3, active: 0 }],
      [[{ mode: "create" }], 2, { length: 3, active: 0 }],
    ];
    for (const [intent, active, want] of cases) {
      const got = applyIntent(list, active, intent, () => made);
      assert.deepEqual({ length: got.list.length, active: got.active }, want, JSON.stringify(intent));
    }
    assert.equal(applyIntent(list, 0, { mode: "create" }, () => made).list[3], made);
    assert.equal(list.length, 3, "the page's list is not changed in place");
  });
});

describe("removing and putting back", () => {
  const [a, b, c] = ["a", "b", "c"].map((id) => entry({ id }));
  test("where the editor goes after a removal", () => {
    const cases = [
      // active, removed, new active
      [1, 1, 1],
      [2, 2, 1],
      [2, 0, 1],
      [0, 2, 0],
      [0, 0, 0],
    ];
    for (const [active, index, want] of cases) {
      const got = removeEntry([a, b, c], active, index);
      assert.deepEqual(
        got.list,
        [a, b, c].filter((_, i) => i !== index),
      );
      assert.equal(got.active, want, `active ${active}, removed ${index}`);
    }
    assert.deepEqual(removeEntry([a], 0, 0), { list: [], active: 0 });
  });

  test("a removed entry returns before the one that followed it", () => {
    const added = entry({ id: "d" });
    assert.deepEqual(restoreEntry([a, c], b, 1, c), { list: [a, b, c], index: 1 });
    // An entry added meanwhile at the end does not move it.
    assert.deepEqual(restoreEntry([a, c, added], b, 1, c), { list: [a, b, c, added], index: 1 });
    // Its follower was removed meanwhile too: its old place, or the end.
    assert.deepEqual(restoreEntry([a], b, 1, c), { list: [a, b], index: 1 });
    assert.deepEqual(restoreEntry([a, b], c, 2, undefined), { list: [a, b, c], index: 2 });
    assert.deepEqual(restoreEntry([], a, 0, undefined), { list: [a], index: 0 });
  });
});

describe("a damaged stored file", () => {
  const translate = (key, params) => `${key} ${params.file}`;
  test("is named by the answer's file, else by its usual name", () => {
    const cases = [
      [
        { stored_file: "/d/analysis_templates.json", detail: "… (expected value at line 1 column 1)" },
        "/d/analysis_templates.json",
      ],
      [{ stored_file: "", detail: "x" }, "analysis_templates.json"],
      [null, "analysis_templates.json"],
    ];
    for (const [answer, file] of cases)
      assert.equal(damagedFileText(answer, translate), `notice.templatesDamaged ${file}`);
  });
});
