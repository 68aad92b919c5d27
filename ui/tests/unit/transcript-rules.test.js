import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  LineHeights,
  estimateHeight,
  estimateHeights,
  guessedUnits,
  keptLine,
  learnedChrome,
  piecesOf,
  textUnits,
  visibleRange,
} from "../../src/main/transcript-rules.js";

// The plain sums the tree must agree with.
function sums(heights) {
  const out = [0];
  for (const h of heights) out.push(out[out.length - 1] + h);
  return out;
}

describe("line heights", () => {
  test("offsets and the line at an offset agree with plain sums, through changes", () => {
    const start = Array.from({ length: 37 }, (_, i) => 20 + (i % 5) * 7);
    const heights = new LineHeights(start);
    const plain = [...start];
    const check = () => {
      const s = sums(plain);
      for (let i = 0; i <= plain.length; i += 1) assert.equal(heights.offsetOf(i), s[i], `offset of ${i}`);
      assert.equal(heights.total(), s[plain.length]);
      for (let i = 0; i < plain.length; i += 1) {
        assert.equal(heights.indexAt(s[i]), i, `start of ${i}`);
        assert.equal(heights.indexAt(s[i] + plain[i] - 0.5), i, `end of ${i}`);
      }
      assert.equal(heights.indexAt(-5), 0);
      assert.equal(heights.indexAt(s[plain.length] + 100), plain.length - 1, "past the end: the last line");
    };
    check();
    for (const [i, h] of [
      [0, 90],
      [36, 5],
      [17, 41],
      [17, 41],
    ]) {
      const delta = heights.set(i, h);
      assert.equal(delta, h - plain[i]);
      plain[i] = h;
      assert.equal(heights.isMeasured(i), true);
      check();
    }
    // New guesses leave the measured lines alone.
    heights.reestimate(new Float64Array(plain.length).fill(50));
    for (let i = 0; i < plain.length; i += 1) if (![0, 17, 36].includes(i)) plain[i] = 50;
    check();
  });

  test("an empty transcript has no height and line 0 everywhere", () => {
    const heights = new LineHeights([]);
    assert.equal(heights.total(), 0);
    assert.equal(heights.indexAt(100), 0);
    assert.deepEqual(visibleRange(heights, 0, 500, 800, 240), { from: 0, to: 0 });
  });
});

describe("guessing a line's height", () => {
  test("ideographs and full-width forms count two, other text one", () => {
    assert.equal(textUnits("Short one."), 10);
    assert.equal(textUnits("我们先看"), 8);
    assert.equal(textUnits("نعم"), 3);
    assert.equal(textUnits("（ok）"), 6);
    assert.equal(textUnits(""), 0);
  });

  test("every line's width from its stored length, at the ratio a spread of counted lines gives", () => {
    // Stored lines of 10 and 20 characters whose texts count half their length.
    const lengths = Array.from({ length: 1000 }, (_, i) => (i % 2 === 0 ? 10 : 20));
    const counted = [];
    const units = guessedUnits(
      lengths,
      (i) => {
        counted.push(i);
        return lengths[i] / 2;
      },
      100,
    );
    assert.equal(counted.length, 100, "only the samples are counted");
    assert.deepEqual([units[0], units[1], units[999]], [5, 10, 10]);
    assert.equal(guessedUnits([], () => 0).length, 0);
  });

  test("rows as the length fills them, at least one; the chrome learned from shown lines", () => {
    const metrics = { chromePx: 50, rowPx: 20, unitsPerRow: 40 };
    assert.equal(estimateHeight(0, metrics), 70);
    assert.equal(estimateHeight(40, metrics), 70);
    assert.equal(estimateHeight(41, metrics), 90);
    assert.deepEqual([...estimateHeights([0, 40, 41, 120], metrics)], [70, 70, 90, 110]);
    // Lines of one, two and three rows whose chrome is 60 px, and one odd line.
    const samples = [
      { units: 10, height: 80 },
      { units: 50, height: 100 },
      { units: 100, height: 120 },
      { units: 10, height: 400 },
    ];
    assert.equal(learnedChrome(samples, metrics), 60);
    assert.equal(learnedChrome([], metrics), 50, "nothing shown: the guess stays");
  });
});

describe("the lines a view needs", () => {
  const heights = new LineHeights(Array.from({ length: 10_000 }, () => 50));

  test("the view and the overscan either side, held to the transcript", () => {
    const cases = [
      ["at the top", 0, { from: 0, to: 27 }],
      ["in the middle", 100_000, { from: 1984, to: 2027 }],
      ["at the end", 499_600, { from: 9976, to: 10_000 }],
    ];
    for (const [name, top, expected] of cases)
      assert.deepEqual(visibleRange(heights, top, 500, 800, 240), expected, name);
  });

  test("never more than the cap, the view itself kept", () => {
    const tiny = new LineHeights(Array.from({ length: 10_000 }, () => 2));
    const range = visibleRange(tiny, 10_000, 400, 800, 240);
    assert.equal(range.to - range.from, 240);
    assert.ok(range.from <= 5000 && range.to >= 5200, JSON.stringify(range));
  });
});

describe("the place kept when the transcript is replaced", () => {
  const old = ["a", "b", "c", "d", "e", "f"];
  const cases = [
    ["the same lines (a language switch, new speaker labels)", old, 3, { index: 3, same: true }],
    ["lines taken from the start", ["c", "d", "e", "f"], 3, { index: 1, same: true }],
    ["lines added before", ["x", "y", "a", "b", "c", "d", "e", "f"], 3, { index: 5, same: true }],
    ["the line itself gone: the next one", ["a", "b", "c", "e", "f"], 3, { index: 3, same: false }],
    ["it and the next gone: the one before", ["a", "b", "c", "f"], 3, { index: 2, same: false }],
    ["a repeated line: the one nearest where it was", ["d", "x", "x", "d", "x", "x", "d"], 3, { index: 3, same: true }],
    ["nothing remains: the same index, held to the lines", ["p", "q"], 3, { index: 1, same: false }],
    ["an empty transcript", [], 3, { index: 0, same: false }],
  ];
  for (const [name, now, index, expected] of cases) {
    test(name, () => assert.deepEqual(keptLine(old, now, index), expected));
  }
});

describe("finds among the searched pieces", () => {
  // Pieces "ab", "cde", "f" joined by line breaks: starts 0, 3, 7.
  const starts = [0, 3, 7];
  test("each find's piece and its place inside it", () => {
    assert.deepEqual(piecesOf([0, 4, 7, 8], starts), [
      { piece: 0, from: 0 },
      { piece: 1, from: 1 },
      { piece: 2, from: 0 },
      { piece: 2, from: 1 },
    ]);
  });
});
