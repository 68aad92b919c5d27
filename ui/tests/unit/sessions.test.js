import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  filterSessions,
  listFingerprint,
  menuPosition,
  panelWidth,
  rowWindow,
  storedPanelWidth,
} from "../../src/main/session-list-rules.js";

const base = [
  { id: 2, name: "Weekly Sync", start_time: 1700000100.5, end_time: 1700000200, file_path: "", ai_status: null },
  { id: 1, name: "interview", start_time: 1700000000, end_time: 1700000050, file_path: "/s/1.m4a", ai_status: "done" },
];

describe("list fingerprint", () => {
  test("only ids, names and times count", () => {
    const same = [
      { ...base[0], ai_status: "transcribing", ai_error: "x", file_path: "/s/2.m4a", created_at: "later" },
      base[1],
    ];
    assert.equal(listFingerprint(same), listFingerprint(base));
    for (const [what, changed] of [
      ["a rename", [{ ...base[0], name: "Weekly sync" }, base[1]]],
      ["a new end", [{ ...base[0], end_time: 1700000201 }, base[1]]],
      ["a removed row", [base[0]]],
      ["another order", [base[1], base[0]]],
    ]) {
      assert.notEqual(listFingerprint(changed), listFingerprint(base), what);
    }
  });

  test("missing members read as 0 and the empty name", () => {
    assert.equal(listFingerprint([{}]), '[{"id":0,"name":"","startTime":0,"endTime":0}]');
    assert.equal(listFingerprint(null), "[]");
  });
});

describe("title filter", () => {
  test("trimmed and case-insensitive, in the kept order", () => {
    const ids = (filter) => filterSessions(base, filter).map((s) => s.id);
    const cases = [
      ["", [2, 1]],
      ["   ", [2, 1]],
      ["SYNC", [2]],
      ["  view ", [1]],
      ["I", [1]],
      ["e", [2, 1]],
      ["nothing", []],
    ];
    for (const [filter, want] of cases) assert.deepEqual(ids(filter), want, JSON.stringify(filter));
  });
});

describe("rows near the view", () => {
  test("the rows a view shows and the overscan on each side, kept inside the list", () => {
    const view = { pitch: 50, height: 600, padding: 6, overscan: 8 };
    const cases = [
      ["the top", { scrollTop: 0, count: 10000 }, { first: 0, last: 20 }],
      ["inside the padding", { scrollTop: 5, count: 10000 }, { first: 0, last: 20 }],
      ["a row down", { scrollTop: 56, count: 10000 }, { first: 0, last: 21 }],
      ["the middle", { scrollTop: 250006, count: 10000 }, { first: 4992, last: 5020 }],
      ["part of a row", { scrollTop: 250031, count: 10000 }, { first: 4992, last: 5021 }],
      ["the end", { scrollTop: 10000 * 50 + 12 - 600, count: 10000 }, { first: 9980, last: 10000 }],
      ["past the end", { scrollTop: 900000, count: 10000 }, { first: 9992, last: 10000 }],
      ["a short list", { scrollTop: 0, count: 3 }, { first: 0, last: 3 }],
      ["no rows", { scrollTop: 0, count: 0 }, { first: 0, last: 0 }],
    ];
    for (const [what, at, want] of cases) assert.deepEqual(rowWindow({ ...view, ...at }), want, what);
    assert.deepEqual(rowWindow({ scrollTop: 0, height: 600, pitch: 0, count: 10 }), { first: 0, last: 0 }, "no height");
    assert.deepEqual(rowWindow({ scrollTop: NaN, height: undefined, pitch: 50, count: 100 }), { first: 0, last: 8 });
  });
});

describe("panel width", () => {
  test("between 140 px and the room the row leaves (at most 720)", () => {
    const cases = [
      // [wanted, row width, width]
      [400, 500, 232],
      [200, 500, 200],
      [260, 300, 140],
      [10, 1200, 140],
      [900, 2000, 720],
      [300.4, 1200, 300],
      [300.5, 1200, 301],
      [1000, null, 632],
    ];
    for (const [wanted, row, want] of cases) assert.equal(panelWidth(wanted, row), want, `${wanted} in ${row}`);
  });

  test("a stored width is a finite number or a numeric text", () => {
    const cases = [
      [10, 10],
      ["300", 300],
      [" 250 ", 250],
      ["", null],
      ["wide", null],
      [Infinity, null],
      [NaN, null],
      [null, null],
      [undefined, null],
      [true, null],
    ];
    for (const [stored, want] of cases) assert.equal(storedPanelWidth(stored), want, String(stored));
    assert.equal(panelWidth(storedPanelWidth(10), 900), 140, "a stored 10 becomes 140");
  });
});

describe("floating menu place", () => {
  test("104 px left of the button's right edge and 4 px below, kept on the window", () => {
    assert.deepEqual(menuPosition({ right: 300, bottom: 100 }, 800), { left: 196, top: 104 });
    assert.deepEqual(menuPosition({ right: 60, bottom: 790 }, 800), { left: 8, top: 710 });
  });
});
