import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createCompositionGuard } from "../../src/main/enter-key-rules.js";
import {
  anchorForNewLength,
  barGeometry,
  barHalfHeight,
  clipName,
  computeWindow,
  dragEdge,
  mediaPath,
  panLeftAnchor,
  panRightAnchor,
  panStep,
  parseAccent,
  playFromStart,
  playheadTime,
  segmentDone,
  selectionBox,
  selectionFromDrag,
  timeWindowChoice,
  tipText,
} from "../../src/main/strip-rules.js";

const NOW = 1_700_000_000;
const H = 3600;

describe("time window", () => {
  test("stored preferences: six choices kept, the old ten minutes and anything else give 30 minutes", () => {
    const cases = [
      ["0.5", "0.5"],
      ["1", "1"],
      ["3", "3"],
      ["6", "6"],
      ["12", "12"],
      ["24", "24"],
      [24, "24"],
      [0.5, "0.5"],
      ["0.166667", "0.5"],
      ["2", "0.5"],
      ["12.0", "0.5"],
      [" 12", "0.5"],
      ["", "0.5"],
      [null, "0.5"],
      [undefined, "0.5"],
      [{}, "0.5"],
    ];
    for (const [stored, want] of cases) assert.equal(timeWindowChoice(stored), want, JSON.stringify(stored));
  });

  test("pan step is a quarter of the window, never under a minute", () => {
    for (const [length, want] of [
      [0.5 * H, 450],
      [H, 900],
      [24 * H, 21600],
      [100, 60],
      [239, 60],
      [242, 61],
    ]) {
      assert.equal(panStep(length), want, String(length));
    }
  });

  test("computing the window: live ends now, a panned end stays, a future anchor is pulled to now", () => {
    assert.deepEqual(computeWindow(null, H, NOW), { endAnchor: null, start: NOW - H, end: NOW });
    assert.deepEqual(computeWindow(NOW - 600, H, NOW), { endAnchor: NOW - 600, start: NOW - 600 - H, end: NOW - 600 });
    assert.deepEqual(computeWindow(NOW + 50, H, NOW), { endAnchor: NOW, start: NOW - H, end: NOW });
  });

  test("panning left and right, and back to live within half a second of now", () => {
    const cases = [
      // [what, fn, anchor, length, want]
      ["left from live", panLeftAnchor, null, H, NOW - 900],
      ["left again", panLeftAnchor, NOW - 900, H, NOW - 1800],
      ["left, 30 minutes", panLeftAnchor, null, 0.5 * H, NOW - 450],
      ["right stays panned", panRightAnchor, NOW - 1800, H, NOW - 900],
      ["right reaching now - 0.5 s is live", panRightAnchor, NOW - 900.5, H, null],
      ["right just short of it stays panned", panRightAnchor, NOW - 900.6, H, NOW - 0.6],
      ["right past now is live", panRightAnchor, NOW - 100, H, null],
      ["right when live does nothing", panRightAnchor, null, H, null],
    ];
    for (const [what, fn, anchor, length, want] of cases) {
      const got = fn(anchor, length, NOW);
      if (want === null) assert.equal(got, null, what);
      else assert.ok(Math.abs(got - want) < 1e-6, `${what}: ${got}`);
    }
  });

  test("a new length keeps a panned view's centre, never ends in the future, and live stays live", () => {
    const panned = {
      endAnchor: NOW - 6 * H,
      windowStart: NOW - 18 * H,
      windowEnd: NOW - 6 * H,
      oldLength: 12 * H,
      now: NOW,
    };
    assert.equal(anchorForNewLength({ ...panned, newLength: H }), NOW - 12 * H + 0.5 * H);
    assert.equal(anchorForNewLength({ ...panned, newLength: 24 * H }), NOW, "the end would lie in the future");
    assert.equal(
      anchorForNewLength({ ...panned, windowStart: NaN, windowEnd: NaN, newLength: H }),
      NOW - 6 * H - 6 * H + 0.5 * H,
      "without a shown window the centre comes from the anchor",
    );
    assert.equal(anchorForNewLength({ ...panned, endAnchor: null, newLength: H }), null);
    assert.equal(
      anchorForNewLength({ ...panned, endAnchor: NOW - 0.4, newLength: H }),
      null,
      "within 0.5 s counts as live",
    );
  });
});

describe("bars", () => {
  test("a 64 px strip has a 8 px margin and a 24 px half height at most", () => {
    assert.deepEqual(barGeometry(64), { margin: 8, maxHalf: 24 });
    assert.deepEqual(barGeometry(20), { margin: 6, maxHalf: 4 });
  });

  test("half height: 0.1 fills it, 0.05 gives half, quiet levels keep 1.5 px", () => {
    const cases = [
      [0.05, 12],
      [0.1, 24],
      [0.5, 24],
      [0.025, 6],
      [0, 1.5],
      [0.001, 1.5],
      [-1, 1.5],
      ["x", 1.5],
      [null, 1.5],
    ];
    for (const [level, want] of cases) assert.equal(barHalfHeight(level, 24), want, String(level));
  });
});

describe("selection", () => {
  const win = { start: NOW - 1000, length: 1000, width: 500 };

  test("a drag under 5 px keeps nothing; else its edges become times", () => {
    assert.equal(selectionFromDrag(100, 104, win.start, win.length, win.width), null);
    assert.deepEqual(selectionFromDrag(300, 100, win.start, win.length, win.width), {
      start: NOW - 800,
      end: NOW - 400,
    });
    assert.deepEqual(selectionFromDrag(100, 105, win.start, win.length, win.width), {
      start: NOW - 800,
      end: NOW - 790,
    });
  });

  test("the box is cut to the window and gone when the selection lies outside it", () => {
    const box = (s, e) => selectionBox(s, e, win.start, win.length, win.width);
    assert.deepEqual(box(NOW - 800, NOW - 400), { left: 100, width: 200 });
    assert.deepEqual(box(NOW - 1200, NOW - 900), { left: 0, width: 50 });
    assert.deepEqual(box(NOW - 100, NOW + 300), { left: 450, width: 50 });
    assert.equal(box(NOW - 3000, NOW - 2000), null);
    assert.equal(box(NOW + 10, NOW + 20), null);
    assert.equal(box(null, null), null);
  });

  test("handles keep the smallest span and stay in the window", () => {
    const sel = {
      selStart: NOW - 800,
      selEnd: NOW - 400,
      windowStart: win.start,
      windowLength: win.length,
      width: win.width,
    };
    // 5 px of 500 over 1000 s is 10 s.
    assert.deepEqual(dragEdge("left", NOW - 300, sel), { selStart: NOW - 410, selEnd: NOW - 400 });
    assert.deepEqual(dragEdge("left", NOW - 5000, sel), { selStart: NOW - 1000, selEnd: NOW - 400 });
    assert.deepEqual(dragEdge("right", NOW - 900, sel), { selStart: NOW - 800, selEnd: NOW - 790 });
    assert.deepEqual(dragEdge("right", NOW + 50, sel), { selStart: NOW - 800, selEnd: NOW });
    const wide = { ...sel, width: 5000 };
    assert.deepEqual(dragEdge("left", NOW - 100, wide), { selStart: NOW - 401, selEnd: NOW - 400 }, "at least 1 s");
  });
});

describe("playback", () => {
  test("play from here: clamped to the window and now, refused within 0.2 s of now or without a time", () => {
    const cases = [
      [NOW - 100, NOW - 100],
      [NOW - 5000, NOW - 1000],
      [NOW + 20, null],
      [NOW - 0.1, null],
      [NOW - 0.25, NOW - 0.25],
      [NaN, null],
      ["12", null],
      [undefined, null],
    ];
    for (const [time, want] of cases) assert.equal(playFromStart(time, NOW - 1000, NOW, NOW), want, String(time));
    assert.equal(playFromStart(NOW - 50, NOW - 1000, NOW - 200, NOW), NOW - 200, "a panned window ends before now");
    assert.equal(playFromStart(NOW - 50, NaN, NaN, NOW), null, "no window shown yet");
  });

  test("a segment ends 0.06 s before its end, or at the file's end once past end − 0.25 s", () => {
    const seg = { start: 1, end: 4, global_start: 100, global_end: 103 };
    const cases = [
      [3.93, NaN, false],
      [3.94, NaN, true],
      [3.8, 3.84, true],
      [3.74, 3.78, false],
      [3.8, 10, false],
      [3.8, 0, false],
    ];
    for (const [position, duration, want] of cases)
      assert.equal(segmentDone(seg, position, duration), want, `${position}/${duration}`);
    assert.equal(playheadTime(seg, 0.5), 100);
    assert.equal(playheadTime(seg, 2.5), 101.5);
    assert.equal(playheadTime(seg, 9), 103);
  });

  test("media paths: each piece encoded, empty pieces dropped", () => {
    assert.equal(mediaPath("recordings/2025-01-02/rec 01#a.wav"), "recordings/2025-01-02/rec%2001%23a.wav");
    assert.equal(mediaPath("/a//b/"), "a/b");
    assert.equal(mediaPath("会话/x?.m4a"), "%E4%BC%9A%E8%AF%9D/x%3F.m4a");
  });
});

describe("texts and colours", () => {
  test("the clip name carries the local date and time with a trailing hyphen", () => {
    assert.equal(clipName(new Date(2025, 0, 2, 3, 4, 5)), "Rec-20250102-03:04:05-");
    assert.equal(clipName(new Date(2026, 11, 31, 23, 59, 9)), "Rec-20261231-23:59:09-");
  });

  test("the hover tip names the day only when it is not today", () => {
    const today = new Date(2025, 0, 2, 18, 0, 0);
    assert.equal(tipText(new Date(2025, 0, 2, 3, 4, 5), today), "03:04:05");
    assert.equal(tipText(new Date(2025, 0, 1, 23, 59, 59), today), "01-01 23:59:59");
    assert.equal(tipText(new Date(2024, 0, 2, 3, 4, 5), today), "01-02 03:04:05");
  });

  test("the accent is a six- or three-digit colour (as the built style sheet gives it), else the default blue", () => {
    assert.deepEqual(parseAccent(" #ec4899 "), { r: 236, g: 72, b: 153 });
    assert.deepEqual(parseAccent("#111"), { r: 17, g: 17, b: 17 });
    assert.deepEqual(parseAccent("#AbC"), { r: 170, g: 187, b: 204 });
    for (const value of ["#abcd", "rgb(1, 2, 3)", "", null, "#12345g"]) {
      assert.deepEqual(parseAccent(value), { r: 0, g: 122, b: 255 }, String(value));
    }
  });
});

describe("the composition guard of name fields", () => {
  function run(steps) {
    let clock = 0;
    const guard = createCompositionGuard(() => clock);
    return steps.map(([at, what]) => {
      clock = at;
      if (what === "end") {
        guard.compositionEnded();
        return "ended";
      }
      return guard.decide(what);
    });
  }
  const down = { type: "keydown", key: "Enter" };
  const up = { type: "keyup", key: "Enter" };

  test("plain Enter confirms on key-down only", () => {
    assert.deepEqual(
      run([
        [0, down],
        [5, up],
        [9, { type: "keydown", key: "a" }],
      ]),
      ["confirm", "pass", "pass"],
    );
  });

  test("composing keys are ignored; the first Enter within 150 ms of the end is swallowed", () => {
    const composing = { type: "keydown", key: "Enter", isComposing: true };
    const ime = { type: "keydown", key: "Enter", keyCode: 229 };
    assert.deepEqual(
      run([
        [0, composing],
        [1, ime],
        [10, "end"],
        [40, down],
        [60, up],
        [80, down],
      ]),
      ["ignore", "ignore", "ended", "swallow", "pass", "confirm"],
    );
    assert.deepEqual(
      run([
        [10, "end"],
        [100, up],
        [120, down],
      ]),
      ["ended", "swallow", "confirm"],
      "a key-up can be the one swallowed",
    );
    assert.deepEqual(
      run([
        [10, "end"],
        [161, down],
      ]),
      ["ended", "confirm"],
      "later than 150 ms is a real Enter",
    );
  });
});
