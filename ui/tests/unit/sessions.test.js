import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  filterSessions,
  listFingerprint,
  menuPosition,
  panelWidth,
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
