import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  hotwordLines,
  hotwordsText,
  hotwordsWithTyped,
  readDecimal,
  readWhole,
  retentionFromConfig,
  retentionToSend,
  retentionUnreadable,
  sensitivityFromConfig,
  sensitivityStoredDiffers,
  sensitivityToSend,
  silenceFromConfig,
  silenceStoredDiffers,
  silenceToSend,
} from "../../src/dialogs/settings-rules.js";

describe("reading a number field", () => {
  test("decimal and whole readings of the field's text", () => {
    const cases = [
      // text, decimal, whole
      ["30", 30, 30],
      ["12.7", 12.7, 12],
      [" 8 ", 8, 8],
      ["-3.9", -3.9, -3],
      ["-0.5", -0.5, 0],
      ["1e1", 10, 10],
      [".5", 0.5, 0],
      ["", NaN, NaN],
      ["  ", NaN, NaN],
      ["abc", NaN, NaN],
      ["12abc", NaN, NaN],
      ["0x10", NaN, NaN],
      ["Infinity", NaN, NaN],
      ["1e999", NaN, NaN],
      [null, NaN, NaN],
    ];
    for (const [text, decimal, whole] of cases) {
      assert.deepEqual(readDecimal(text), decimal, `decimal of ${JSON.stringify(text)}`);
      assert.deepEqual(readWhole(text), whole, `whole of ${JSON.stringify(text)}`);
    }
    assert.ok(Object.is(readWhole("-0.5"), 0), "no negative zero goes out");
  });
});

describe("silence window", () => {
  test("what is sent, and what the fields are told to show", () => {
    const cases = [
      [["90", "30"], { body: [30, 90], shown: { min: 30, max: 90 } }],
      [["5", "200"], { body: [10, 120], shown: null }],
      [["12.7", "60"], { body: [12, 60], shown: null }],
      [["200", "5"], { body: [10, 120], shown: { min: 10, max: 120 } }],
      [["150", "20"], { body: [20, 120], shown: { min: 20, max: 120 } }],
      [["40", "40"], { body: [40, 40], shown: null }],
    ];
    for (const [[min, max], want] of cases) {
      const got = silenceToSend(min, max);
      assert.deepEqual(
        got.body,
        { silence_stop_min_sec: want.body[0], silence_stop_max_sec: want.body[1] },
        `${min}/${max}`,
      );
      assert.deepEqual(got.shown, want.shown, `${min}/${max}`);
    }
  });

  test("an empty or non-numeric field sends nothing", () => {
    for (const [min, max] of [
      ["", "60"],
      ["30", ""],
      ["x", "60"],
    ]) {
      assert.deepEqual(silenceToSend(min, max), { error: "common.invalidNumber" });
    }
  });

  test("the answer's values to the nearest whole second, the defaults for missing keys", () => {
    assert.deepEqual(silenceFromConfig({ silence_stop_min_sec: 29.6, silence_stop_max_sec: 90.4 }), {
      min: 30,
      max: 90,
    });
    assert.deepEqual(silenceFromConfig({ recording_retention_days: 15 }), { min: 10, max: 120 });
    assert.deepEqual(silenceFromConfig({ silence_stop_min_sec: null, silence_stop_max_sec: "60" }), {
      min: 10,
      max: 120,
    });
    assert.deepEqual(silenceFromConfig(null), { min: 10, max: 120 });
  });
});

describe("sensitivity", () => {
  test("the stored profile selects its radio whatever its case; others select none", () => {
    const cases = [
      ["HIGH", "high"],
      ["Low", "low"],
      ["medium", "medium"],
      [undefined, "medium"],
      [null, "medium"],
      ["extreme", null],
      [" high", null],
    ];
    for (const [stored, profile] of cases) {
      assert.equal(sensitivityFromConfig({ sensitivity: stored }).profile, profile, String(stored));
    }
  });

  test("ratios are shown as stored, with 5, 3 and 2 for missing ones", () => {
    assert.deepEqual(sensitivityFromConfig({ sensitivity_ratios: { low: 7.5, medium: 4, high: 1.2 } }), {
      low: 7.5,
      medium: 4,
      high: 1.2,
      profile: "medium",
    });
    assert.deepEqual(sensitivityFromConfig({ sensitivity_ratios: { low: 9 } }), {
      low: 9,
      medium: 3,
      high: 2,
      profile: "medium",
    });
    assert.deepEqual(sensitivityFromConfig({}), { low: 5, medium: 3, high: 2, profile: "medium" });
  });

  test("ratios go out unbounded and unordered; no radio means medium", () => {
    assert.deepEqual(sensitivityToSend({ low: "0.5", medium: "3", high: "2" }, "high"), {
      body: { sensitivity_ratios: { low: 0.5, medium: 3, high: 2 }, sensitivity: "high" },
    });
    assert.equal(sensitivityToSend({ low: "5", medium: "3", high: "2" }, undefined).body.sensitivity, "medium");
    assert.deepEqual(sensitivityToSend({ low: "5", medium: "", high: "2" }, "low"), { error: "common.invalidNumber" });
  });
});

describe("what was stored against what was typed", () => {
  test("silence: the stored window when it is not the typed one", () => {
    const stored = { silence_stop_min_sec: 30, silence_stop_max_sec: 90 };
    const cases = [
      [{ min: "30", max: "90" }, null],
      [{ min: " 30 ", max: "90.0" }, null],
      [
        { min: "90", max: "30" },
        { min: 30, max: 90 },
      ],
      [
        { min: "30.5", max: "90" },
        { min: 30, max: 90 },
      ],
      [
        { min: "", max: "90" },
        { min: 30, max: 90 },
      ],
    ];
    for (const [typed, want] of cases)
      assert.deepEqual(silenceStoredDiffers(typed, stored), want, JSON.stringify(typed));
  });
  test("sensitivity: the stored ratios when any is not the typed one", () => {
    const stored = { sensitivity_ratios: { low: 3, medium: 2, high: 1.2 } };
    const cases = [
      [{ low: "3", medium: "2", high: "1.2" }, null],
      [
        { low: "0.5", medium: "3", high: "2" },
        { low: 3, medium: 2, high: 1.2 },
      ],
      [
        { low: "3", medium: "2", high: "1.25" },
        { low: 3, medium: 2, high: 1.2 },
      ],
    ];
    for (const [typed, want] of cases)
      assert.deepEqual(sensitivityStoredDiffers(typed, stored), want, JSON.stringify(typed));
  });
});

describe("retention", () => {
  test("read and sent values are whole days within 3 and 3650", () => {
    for (const [stored, shown] of [
      [1, 3],
      [15, 15],
      [29.5, 30],
      [5000, 3650],
      [undefined, 15],
      [null, 15],
    ]) {
      assert.equal(retentionFromConfig({ recording_retention_days: stored }), shown, String(stored));
    }
    for (const [typed, sent] of [
      ["1", 3],
      ["3", 3],
      ["3650", 3650],
      ["5000", 3650],
      ["30.9", 30],
    ]) {
      assert.deepEqual(retentionToSend(typed), { body: { recording_retention_days: sent }, shown: sent }, typed);
    }
    assert.deepEqual(retentionToSend(""), { error: "common.invalidNumber" });
  });

  test("only a read that says so marks the stored period as unreadable", () => {
    for (const [config, unreadable] of [
      [{ recording_retention_days: 15, recording_retention_unreadable: true }, true],
      [{ recording_retention_days: 15, recording_retention_unreadable: false }, false],
      [{ recording_retention_days: 15 }, false],
      [{ recording_retention_unreadable: "true" }, false],
      [null, false],
    ]) {
      assert.equal(retentionUnreadable(config), unreadable, JSON.stringify(config));
    }
  });
});

describe("hotwords", () => {
  test("lines are trimmed, blank ones dropped, duplicates and order kept", () => {
    assert.deepEqual(hotwordLines(" a \n\nb"), ["a", "b"]);
    assert.deepEqual(hotwordLines("x\r\ny\rx\n \t \n"), ["x", "y", "x"]);
    assert.deepEqual(hotwordLines(""), []);
  });

  test("the stored list fills one word a line", () => {
    assert.equal(hotwordsText({ hotwords: ["会议", "Kestan"] }), "会议\nKestan");
    assert.equal(hotwordsText({}), "");
    assert.equal(hotwordsText({ hotwords: "not a list" }), "");
  });

  test("words typed before the stored list arrived stay after the stored ones, without repeats", () => {
    const table = [
      [{ hotwords: ["会议", "Kestan"] }, "新词\n Kestan \n\nother", "会议\nKestan\n新词\nother"],
      [{ hotwords: [] }, " a \nb", "a\nb"],
      [{}, "", ""],
      [{ hotwords: ["x"] }, "\n \n", "x"],
    ];
    for (const [answer, typed, field] of table) assert.equal(hotwordsWithTyped(answer, typed), field, typed);
  });
});
