import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createThresholdSaver } from "../../src/shared/threshold-saver-rules.js";

// A saver over a small fake page: what it sends, draws and how busy it is.
function page({ enrolled = true, busy = false, input = "0.6", invoke } = {}) {
  const seen = { sent: [], drawn: [], busy: [] };
  const state = { enrolled: true, threshold: 0.9 };
  const save = createThresholdSaver({
    isEnrolled: () => enrolled,
    isBusy: () => busy,
    getInputValue: () => input,
    clampThreshold: (v) => Math.min(0.98, Math.max(0.55, Number(v))),
    setBusy: (flag) => seen.busy.push(flag),
    invoke: (value) => {
      seen.sent.push(value);
      return invoke(value);
    },
    render: (status) => seen.drawn.push(status),
    getState: () => state,
  });
  return { save, seen, state };
}

describe("threshold save action", () => {
  test("sends the clamped value and draws the answer", async () => {
    const { save, seen } = page({ input: "0.3", invoke: async (v) => ({ enrolled: true, threshold: v }) });
    assert.deepEqual(await save(), { enrolled: true, threshold: 0.55 });
    assert.deepEqual(seen, { sent: [0.55], drawn: [{ enrolled: true, threshold: 0.55 }], busy: [true, false] });
  });

  test("a refusal redraws the last state and reaches the caller", async () => {
    const { save, seen, state } = page({
      invoke: async () => {
        throw "没有声纹";
      },
    });
    await assert.rejects(save(), (e) => e === "没有声纹");
    assert.deepEqual(seen.drawn, [state]);
    assert.deepEqual(seen.busy, [true, false]);
  });

  for (const [name, options] of [
    ["not enrolled", { enrolled: false }],
    ["busy", { busy: true }],
  ]) {
    test(`does nothing while ${name}`, async () => {
      const { save, seen } = page({ ...options, invoke: async () => ({}) });
      assert.equal(await save(), null);
      assert.deepEqual(seen, { sent: [], drawn: [], busy: [] });
    });
  }
});
