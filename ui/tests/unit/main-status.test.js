import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  NO_BANNER,
  badge,
  bannerKey,
  bannerShown,
  closeBanner,
  levelLine,
  pulseRing,
  stoppedByError,
  takeAnswer,
} from "../../src/main/live-status-rules.js";
import { setLanguage, translate } from "../../src/shared/i18n.js";

describe("the level line", () => {
  test("numbers with five decimals and the SNR with one, or a dash", () => {
    setLanguage("en");
    const listening = (fields) => ({ state: "listening", ...fields });
    const table = [
      [listening({ level: 0.0123456, noise_floor: 0.002, snr: 6.17 }), "Level 0.01235  Noise 0.00200  SNR 6.2×"],
      [listening({}), "Level 0.00000  Noise 0.00000  SNR —"],
      [listening({ level: 0.5, noise_floor: 0.1, snr: 0 }), "Level 0.50000  Noise 0.10000  SNR —"],
      [listening({ level: "0.5", noise_floor: null, snr: -3 }), "Level 0.00000  Noise 0.00000  SNR —"],
      [{ state: "recording", snr: 0.04 }, "Level 0.00000  Noise 0.00000  SNR 0.0×"],
    ];
    for (const [status, line] of table) assert.equal(levelLine(status, translate), line, JSON.stringify(status));
    setLanguage("zh-CN");
    assert.equal(
      levelLine({ state: "recording", level: 1, noise_floor: 0, snr: 20 }, translate),
      "电平 1.00000  底噪 0.00000  SNR 20.0×",
    );
  });

  test("while nothing is heard the last numbers are not shown as live", () => {
    setLanguage("en");
    const heard = { level: 0.0123456, noise_floor: 0.002, snr: 6.17 };
    for (const status of [
      { ...heard, state: "idle" },
      { ...heard, state: "idle", disk_low: true, error: "disk_full" },
      { ...heard, state: "recording", disk_low: true },
      { ...heard, state: "recording", error: "disk_full" },
      { ...heard, state: "listening", error: "no_input_device" },
      { ...heard },
      null,
    ])
      assert.equal(levelLine(status, translate), "Level —", JSON.stringify(status));
  });
});

describe("the banner and the badge", () => {
  test("a recorder error wins over low disk; unknown codes say nothing", () => {
    const table = [
      [{ error: "disk_full", disk_low: true }, "status.errorDiskFull"],
      [{ error: "recording_write_failed" }, "status.errorWriteFailed"],
      [{ error: "m4a_conversion_failed", disk_low: false }, "status.errorM4aConvertFailed"],
      [{ error: "something_new", disk_low: true }, "status.bannerDiskLow"],
      [{ error: "no_input_device", disk_low: true }, "status.errorNoInputDevice"],
      [{ error: "something_new", disk_low: false }, null],
      [{ error: "constructor" }, null],
      [{ error: null, disk_low: "true" }, null],
      [{}, null],
    ];
    for (const [status, key] of table) assert.equal(bannerKey(status), key, JSON.stringify(status));
    // A held error wins over what the answer says of the device and the disk.
    assert.equal(
      bannerKey({ error: "no_input_device", disk_low: true }, "status.errorWriteFailed"),
      "status.errorWriteFailed",
    );
    assert.equal(bannerKey({ error: "disk_full" }, "status.errorWriteFailed"), "status.errorDiskFull");
  });

  // Runs answers and closes ("close") through the banner's memory; each step gives what the
  // banner shows after it.
  function banners(steps, memory = NO_BANNER) {
    return steps.map((step) => {
      memory = step === "close" ? closeBanner(memory) : takeAnswer(memory, step);
      return bannerShown(memory);
    });
  }

  test("a handed-out error is held until closed; then what the answer says speaks", () => {
    const full = { error: "disk_full", disk_low: true };
    const table = [
      // While the disk is low the disk speaks, and closing it silences it while it lasts.
      [
        [full, { disk_low: true }],
        ["status.bannerDiskLow", "status.bannerDiskLow"],
      ],
      [
        [full, { disk_low: true }, "close", { disk_low: true }],
        ["status.bannerDiskLow", "status.bannerDiskLow", null, null],
      ],
      [[{ error: "no_input_device" }], ["status.errorNoInputDevice"]],
      [
        [{ error: "no_input_device" }, "close", {}],
        ["status.errorNoInputDevice", null, null],
      ],
      [
        [{ error: "recording_write_failed" }, {}, { error: "m4a_conversion_failed" }],
        ["status.errorWriteFailed", "status.errorWriteFailed", "status.errorM4aConvertFailed"],
      ],
      [
        [{ error: "a_new_code" }, { error: null, disk_low: "true" }],
        [null, null],
      ],
    ];
    for (const [steps, shown] of table) assert.deepEqual(banners(steps), shown, JSON.stringify(steps));
  });

  test("closing silences the occurrence shown: the same error handed out again shows again", () => {
    const write = { state: "listening", error: "recording_write_failed" };
    const table = [
      // A handed-out error after its banner was closed, hours of quiet answers later.
      [
        [write, "close", {}, {}, write],
        ["status.errorWriteFailed", null, null, null, "status.errorWriteFailed"],
      ],
      [
        [{ error: "disk_full", disk_low: true }, "close", "close", { disk_low: true }, {}, { error: "disk_full" }],
        ["status.bannerDiskLow", null, null, null, null, "status.errorDiskFull"],
      ],
      // A lasting state stays closed while it lasts, and speaks once it has ended and is back.
      [
        [{ disk_low: true }, "close", { disk_low: true }, { disk_low: true }, {}, { disk_low: true }],
        ["status.bannerDiskLow", null, null, null, null, "status.bannerDiskLow"],
      ],
      [
        [{ error: "no_input_device" }, "close", { error: "no_input_device", disk_low: true }, { disk_low: true }],
        ["status.errorNoInputDevice", null, null, "status.bannerDiskLow"],
      ],
      // What failed while the disk is low failed for want of space: the closed low-disk banner
      // stays closed.
      [
        [{ disk_low: true }, "close", { error: "m4a_conversion_failed", disk_low: true }, "close", { disk_low: true }],
        ["status.bannerDiskLow", null, null, null, null],
      ],
    ];
    for (const [steps, shown] of table) assert.deepEqual(banners(steps), shown, JSON.stringify(steps));
  });

  test("a failure whose cause has ended leaves the screen once the recorder hears again", () => {
    const table = [
      // The disk fills while recording: the conversion of the last fragment fails too; space is
      // freed and listening comes back by itself.
      [
        [
          { state: "recording" },
          { state: "recording", error: "disk_full", disk_low: true },
          { state: "idle", error: "m4a_conversion_failed", disk_low: true },
          { state: "idle", disk_low: true },
          { state: "listening" },
        ],
        [null, "status.bannerDiskLow", "status.bannerDiskLow", "status.bannerDiskLow", null],
      ],
      // A write failure while listening stays until closed; a pause and a fresh start end it.
      [
        [
          { state: "listening", error: "recording_write_failed" },
          { state: "listening" },
          { state: "idle" },
          { state: "listening" },
        ],
        ["status.errorWriteFailed", "status.errorWriteFailed", "status.errorWriteFailed", null],
      ],
      // A missing microphone, then one found again.
      [
        [
          { state: "listening", error: "no_input_device" },
          { state: "listening", error: "m4a_conversion_failed" },
          { state: "listening", error: "no_input_device" },
          { state: "listening" },
        ],
        ["status.errorNoInputDevice", "status.errorM4aConvertFailed", "status.errorM4aConvertFailed", null],
      ],
    ];
    for (const [steps, shown] of table) assert.deepEqual(banners(steps), shown, JSON.stringify(steps));
  });

  test("an error that stops the recording: no recording badge until the recorder has left that state", () => {
    // [answer, badge key]: the afterError memory runs through the rows.
    const table = [
      [{ state: "recording" }, "status.recording"],
      [{ state: "recording", error: "recording_write_failed" }, "status.listening"],
      [{ state: "recording" }, "status.listening"],
      [{ state: "listening" }, "status.listening"],
      [{ state: "recording" }, "status.recording"],
      [{ state: "recording", error: "disk_full", disk_low: false }, "status.stopped"],
      [{ state: "recording", error: "disk_full", disk_low: true }, "status.diskLow"],
      [{ state: "idle", disk_low: true }, "status.diskLow"],
      [{ state: "recording", error: "m4a_conversion_failed" }, "status.recording"],
    ];
    let afterError = null;
    for (const [status, key] of table) {
      afterError = stoppedByError(status, afterError);
      assert.equal(badge(status, afterError).key, key, JSON.stringify(status));
    }
  });

  test("no input device, then low disk, win over the state; anything but the two live states is stopped", () => {
    const table = [
      [{ state: "listening", error: "no_input_device", disk_low: true }, "status.noInputDevice", "suspended"],
      [{ state: "recording", disk_low: true }, "status.diskLow", "suspended"],
      [{ state: "recording" }, "status.recording", "recording"],
      [{ state: "listening" }, "status.listening", "listening"],
      [{ state: "idle" }, "status.stopped", ""],
      [{ state: "Recording" }, "status.stopped", ""],
      [{}, "status.stopped", ""],
    ];
    for (const [status, key, dotClass] of table)
      assert.deepEqual(badge(status), { key, dotClass }, JSON.stringify(status));
  });
});

describe("the dot's pulse", () => {
  // The values the old shadow ring had at these moments: a spread of 0 to 6 px round a 6 px dot
  // (three times its size) and an alpha of 0.5 to 0, on the "ease" curve over 1.4 s of every 2 s.
  test("grows to three times the dot while it fades, then waits unseen, every 2 s", () => {
    const table = [
      [0, 1, 0.5],
      [350, 1.817, 0.296],
      [700, 2.605, 0.099],
      [1050, 2.921, 0.02],
      [1399, 3, 0],
      [1400, 1, 0],
      [1999, 1, 0],
      [2000, 1, 0.5],
      [2700, 2.605, 0.099],
      [-5, 1, 0.5],
      [Number.NaN, 1, 0.5],
    ];
    for (const [elapsed, scale, opacity] of table) {
      const ring = pulseRing(elapsed);
      assert.ok(Math.abs(ring.scale - scale) < 0.005, `scale at ${elapsed}: ${ring.scale}`);
      assert.ok(Math.abs(ring.opacity - opacity) < 0.002, `opacity at ${elapsed}: ${ring.opacity}`);
    }
  });
});
