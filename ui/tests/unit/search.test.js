import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import {
  chooseCurrent,
  countMatches,
  foldCase,
  foldCaseMaker,
  isEditableField,
  keepCurrent,
  keyCommand,
  metaLine,
  occurrences,
  rotation,
  stepIndex,
} from "../../src/main/search-rules.js";

const tabs = (entries) => Object.entries(entries).map(([key, text]) => ({ key, text }));

describe("counting matches", () => {
  test("occurrences do not overlap, ignore case and are counted per tab in tab order", () => {
    const cases = [
      {
        texts: { transcript: "aaaa" },
        needle: "aa",
        want: [
          ["transcript", 0],
          ["transcript", 1],
        ],
      },
      { texts: { transcript: "aaa" }, needle: "aa", want: [["transcript", 0]] },
      {
        texts: { transcript: "Hello HELLO hello" },
        needle: "hElLo",
        want: [
          ["transcript", 0],
          ["transcript", 1],
          ["transcript", 2],
        ],
      },
      {
        texts: { transcript: "x", a: "budget", b: "Budget budget" },
        needle: "budget",
        want: [
          ["a", 0],
          ["b", 0],
          ["b", 1],
        ],
      },
      { texts: { transcript: "nothing here" }, needle: "absent", want: [] },
      { texts: { transcript: "" }, needle: "a", want: [] },
      { texts: { transcript: "abc" }, needle: "", want: [] },
      // One character at a time: the dotted capital I keeps its length, so it matches itself only.
      { texts: { transcript: "İstanbul istanbul" }, needle: "istanbul", want: [["transcript", 0]] },
    ];
    for (const { texts, needle, want } of cases) {
      const { matches, truncated } = countMatches(tabs(texts), needle);
      assert.deepEqual(
        matches.map((m) => [m.tab, m.occurrence]),
        want,
        `${needle} in ${JSON.stringify(texts)}`,
      );
      assert.equal(truncated, false);
    }
  });

  test("counting stops at 800 and says more exist only when one more is found", () => {
    for (const [count, kept, truncated] of [
      [799, 799, false],
      [800, 800, false],
      [801, 800, true],
      [5000, 800, true],
    ]) {
      const result = countMatches(tabs({ transcript: "x ".repeat(count) }), "x");
      assert.equal(result.matches.length, kept, `${count} occurrences`);
      assert.equal(result.truncated, truncated, `${count} occurrences`);
    }
    // The limit spans tabs: 500 here and 301 there.
    const split = countMatches(tabs({ transcript: "x".repeat(500), other: "x".repeat(301) }), "x");
    assert.equal(split.matches.length, 800);
    assert.equal(split.truncated, true);
    assert.deepEqual(split.matches.at(-1), { tab: "other", occurrence: 299 });
  });

  test("folding keeps every position, so counted and highlighted places agree", () => {
    for (const text of ["ABC", "İx", "ẞtraße", "😀Ä"]) {
      assert.equal(foldCase(text).length, text.length, text);
    }
    assert.deepEqual(occurrences("İİ-ii", "ii"), [3]);
    assert.deepEqual(occurrences("abcabc", "c", 1), [2]);
    // A sigma at a word's end folds as any other, and a long text folds as a short one.
    assert.deepEqual(occurrences("ΟΔΟΣ οδοσ", "οσ"), [2, 7]);
    const long = `${"Ab 我们 ".repeat(1000)}ÄÖ`;
    assert.deepEqual(occurrences(long, "äö"), [long.length - 2]);
    assert.equal(occurrences(long, "ab").length, 1000);
  });

  test("a long text folded a part at a time is what foldCase then gives", () => {
    // One character at a time, as foldCase promises: a sigma alone, "İ" kept.
    const each = (text) =>
      [...text].map((ch) => (ch.toLowerCase().length === ch.length ? ch.toLowerCase() : ch)).join("");
    const lines = ["ΟΔΟΣ İx", "Ab 我们", "😀Ä ẞtraße", "", "a line much longer than a step ".repeat(20)];
    const long = Array.from({ length: 400 }, (_, i) => lines[i % lines.length]).join("\n");
    for (const [text, chars] of [
      [long, 1],
      [long, 100],
      [long, long.length * 2],
      ["ΟΔΟΣ\nİİ", 2],
      ["", 10],
    ]) {
      const fold = foldCaseMaker(text);
      let steps = 0;
      while (fold.step(chars)) steps += 1;
      assert.equal(fold.step(chars), false, "nothing is left once done");
      if (chars >= text.length) assert.equal(steps, 0, "a step as long as the text folds it whole");
      // A long text's folding is kept and given back by foldCase: a wrong part shows here.
      assert.equal(foldCase(text), each(text));
    }
    assert.equal(occurrences(long, "οδοσ").length, 80);
  });
});

describe("the current match", () => {
  const keys = ["transcript", "a", "b", "c"];
  const at = (...pairs) => pairs.map(([tab, occurrence]) => ({ tab, occurrence }));

  test("the rotation starts at the active tab, then wraps round", () => {
    assert.deepEqual(rotation(keys, "b"), ["b", "c", "transcript", "a"]);
    assert.deepEqual(rotation(keys, "gone"), keys);
  });

  test("is the first match of the first tab in the rotation that has one", () => {
    const matches = at(["transcript", 0], ["a", 0], ["c", 0], ["c", 1]);
    const cases = [
      ["transcript", 0],
      ["a", 1],
      ["b", 2],
      ["c", 2],
      ["gone", 0],
    ];
    for (const [active, want] of cases) assert.equal(chooseCurrent(matches, keys, active), want, active);
    assert.equal(chooseCurrent(at(["c", 0]), keys, "a"), 0, "only in a later tab");
    assert.equal(chooseCurrent([], keys, "a"), -1);
  });

  test("after a re-render the same tab and occurrence stay current where they still exist", () => {
    const before = at(["transcript", 0], ["a", 0], ["a", 1]);
    const cases = [
      // A new tab in front: the same match, at its new index.
      {
        now: at(["transcript", 0], ["new", 0], ["a", 0], ["a", 1]),
        previous: before[2],
        index: 2,
        active: "a",
        want: 3,
      },
      // The occurrence is gone: the rotation's choice from the active tab.
      { now: at(["transcript", 0], ["a", 0]), previous: before[2], index: 2, active: "a", want: 1 },
      { now: at(["transcript", 0], ["a", 0]), previous: null, index: -1, active: "transcript", want: 0 },
      { now: [], previous: before[0], index: 0, active: "a", want: -1 },
    ];
    for (const { now, previous, index, active, want } of cases) {
      assert.equal(keepCurrent({ previous, previousIndex: index }, now, ["transcript", "new", "a"], active), want);
    }
  });

  test("next and previous wrap at both ends and need a current match", () => {
    const cases = [
      [0, 3, 1, 1],
      [2, 3, 1, 0],
      [0, 3, -1, 2],
      [1, 3, -1, 0],
      [-1, 3, 1, -1],
      [0, 0, 1, 0],
    ];
    for (const [index, count, direction, want] of cases)
      assert.equal(stepIndex(index, count, direction), want, `${index}/${count} ${direction}`);
  });
});

describe("the meta line", () => {
  test("reads position / count with the truncated suffix in each language", () => {
    const cases = [
      ["en", { needle: "", count: 0, index: -1, truncated: false }, ""],
      ["en", { needle: "x", count: 0, index: -1, truncated: false }, "No results"],
      ["en", { needle: "x", count: 2, index: 0, truncated: false }, "1 / 2"],
      ["en", { needle: "x", count: 800, index: 799, truncated: true }, "800 / 800 (showing first 800 matches)"],
      ["zh-CN", { needle: "x", count: 800, index: 0, truncated: true }, "1 / 800（仅显示前 800 条）"],
      ["zh-CN", { needle: "x", count: 0, index: -1, truncated: false }, "无结果"],
    ];
    for (const [language, state, want] of cases) {
      setLanguage(language);
      assert.equal(metaLine(state, translate), want, `${language} ${JSON.stringify(state)}`);
    }
    setLanguage("en");
  });
});

describe("keys", () => {
  test("Ctrl/Cmd+F opens; F3 and Ctrl/Cmd+G step, Shift goes back, Alt leaves them alone", () => {
    const cases = [
      [{ key: "f", ctrlKey: true }, "open"],
      [{ key: "F", metaKey: true, shiftKey: true }, "open"],
      [{ key: "f" }, null],
      [{ key: "F3" }, "next"],
      [{ key: "F3", shiftKey: true }, "previous"],
      [{ key: "F3", altKey: true }, null],
      [{ key: "g", ctrlKey: true }, "next"],
      [{ key: "G", metaKey: true, shiftKey: true }, "previous"],
      [{ key: "g", ctrlKey: true, altKey: true }, null],
      [{ key: "g" }, null],
      [{ key: "Enter", ctrlKey: true }, null],
    ];
    for (const [event, want] of cases) assert.equal(keyCommand(event), want, JSON.stringify(event));
  });

  test("typing fields are text areas, text-like inputs and editable content", () => {
    const cases = [
      [{ tagName: "TEXTAREA" }, true],
      [{ tagName: "INPUT", type: "text" }, true],
      [{ tagName: "INPUT", type: "search" }, true],
      [{ tagName: "INPUT", type: "number" }, true],
      ...["button", "checkbox", "radio", "submit", "reset", "file", "hidden"].map((type) => [
        { tagName: "INPUT", type },
        false,
      ]),
      [{ tagName: "DIV", isContentEditable: true }, true],
      [{ tagName: "BUTTON" }, false],
      [null, false],
    ];
    for (const [element, want] of cases) assert.equal(isEditableField(element), want, JSON.stringify(element));
  });
});
