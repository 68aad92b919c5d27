import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { badge, bannerAction, bannerKey, levelLine, nextBanner, pulseRing } from "../../src/main/live-status-rules.js";
import { setLanguage, translate } from "../../src/shared/i18n.js";

describe("the level line", () => {
  test("numbers with five decimals and the SNR with one, or a dash", () => {
    setLanguage("en");
    const table = [
      [{ level: 0.0123456, noise_floor: 0.002, snr: 6.17 }, "Level 0.01235  Noise 0.00200  SNR 6.2×"],
      [{}, "Level 0.00000  Noise 0.00000  SNR —"],
      [{ level: 0.5, noise_floor: 0.1, snr: 0 }, "Level 0.50000  Noise 0.10000  SNR —"],
      [{ level: "0.5", noise_floor: null, snr: -3 }, "Level 0.00000  Noise 0.00000  SNR —"],
      [{ snr: 0.04 }, "Level 0.00000  Noise 0.00000  SNR 0.0×"],
      [null, "Level 0.00000  Noise 0.00000  SNR —"],
    ];
    for (const [status, line] of table) assert.equal(levelLine(status, translate), line, JSON.stringify(status));
    setLanguage("zh-CN");
    assert.equal(levelLine({ level: 1, noise_floor: 0, snr: 20 }, translate), "电平 1.00000  底噪 0.00000  SNR 20.0×");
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

  test("a handed-out error is held until its text is closed; then what the answer says speaks", () => {
    const tr = (key) => `<${key}>`;
    const table = [
      // [answer, held, dismissed, next held, message]
      [{ error: "disk_full", disk_low: true }, null, "", "status.errorDiskFull", "<status.errorDiskFull>"],
      [{ disk_low: true }, "status.errorDiskFull", "", "status.errorDiskFull", "<status.errorDiskFull>"],
      [{ disk_low: true }, "status.errorDiskFull", "<status.errorDiskFull>", null, "<status.bannerDiskLow>"],
      [{ error: "no_input_device" }, null, "", null, "<status.errorNoInputDevice>"],
      [{}, null, "<status.errorNoInputDevice>", null, ""],
      [
        { error: "m4a_conversion_failed" },
        "status.errorWriteFailed",
        "",
        "status.errorM4aConvertFailed",
        "<status.errorM4aConvertFailed>",
      ],
    ];
    for (const [status, held, dismissed, nextHeld, message] of table) {
      assert.deepEqual(
        nextBanner(status, held, dismissed, tr),
        { held: nextHeld, message },
        JSON.stringify([status, held, dismissed]),
      );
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

  test("a closed banner text stays closed; another text shows", () => {
    assert.equal(bannerAction("⚠ full", ""), "show");
    assert.equal(bannerAction("⚠ full", "⚠ full"), "keep");
    assert.equal(bannerAction("⚠ low", "⚠ full"), "show");
    assert.equal(bannerAction("", "⚠ full"), "hide");
    assert.equal(bannerAction(null, ""), "hide");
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
