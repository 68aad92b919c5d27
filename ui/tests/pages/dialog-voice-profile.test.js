// The voice-profile dialog in headless Chromium against the fake shell: its states, the
// threshold slider, enrollment with its progress and refusals, and deletion.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import { startHarness } from "../support/browser.js";

const PAGE = "voice-profile-dialog.html";
const SCRIPT = "今天我们一起讨论这个项目的进展和下一步计划。";
const NONE = {
  enrolled: false,
  threshold: 0.92,
  min_threshold: 0.55,
  max_threshold: 0.98,
  script_id: "self-voice-cn-v1",
  script_text: SCRIPT,
  capture_seconds: 12,
  updated_at: null,
  quality: null,
};
const UPDATED_AT = "2026-02-03T04:05:06.123+00:00";
const QUALITY = { sample_duration_sec: 12, rms: 0.05, peak: 0.6, voiced_ratio: 0.7, clipping_ratio: 0 };
const ENROLLED = { ...NONE, enrolled: true, threshold: 0.8, updated_at: UPDATED_AT, quality: QUALITY };

function arabic(key) {
  setLanguage("ar");
  return translate(key);
}

function english(key) {
  setLanguage("en");
  return translate(key);
}
const EN_SCRIPT = english("voiceProfile.defaultScript");

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// What the user sees of the dialog.
function shown(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $("summary-title").textContent,
      subtitle: $("summary-subtitle").textContent,
      slider: $("threshold-input").value,
      sliderOff: $("threshold-input").disabled,
      value: $("threshold-value").textContent,
      enroll: $("btn-enroll").textContent,
      enrollOff: $("btn-enroll").disabled,
      deleteOff: $("btn-delete").disabled,
      script: $("enroll-script").textContent,
    };
  });
}

function toast(page) {
  return page.evaluate(() => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") ? el.textContent : null;
  });
}

const untilToast = (page, text) =>
  page.waitForFunction((t) => {
    const el = document.getElementById("toast");
    return el.classList.contains("show") && el.textContent === t;
  }, text);

const overlayOpen = (page) => page.evaluate(() => document.getElementById("enroll-overlay").classList.contains("open"));
const statusLine = (page) => page.textContent("#enroll-status");
const shellDo = (page, method, channel, value) =>
  page.evaluate(([m, c, v]) => window.__fakeShell[m](c, v), [method, channel, value]);

// The dialog's window size (440 × 470).
async function openWith(status, options = {}) {
  const s = await harness.open(PAGE, { ...options, shell: { "voice-profile:get": status, ...(options.shell ?? {}) } });
  await s.page.setViewportSize({ width: 440, height: 470 });
  await s.page.waitForFunction(() => window.__fakeShell.channelCalls("voice-profile:get").length === 1);
  return s;
}

describe("voice-profile states", () => {
  test("without a stored profile: the native threshold, slider and delete off, the hint", async () => {
    const s = await openWith({ value: NONE });
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("threshold-value").textContent === "0.92");
    assert.deepEqual(await shown(page), {
      title: "Not enrolled",
      subtitle: 'After enrollment, show yourself as "Me" in transcript',
      slider: "0.92",
      sliderOff: true,
      value: "0.92",
      enroll: "Enroll voiceprint",
      enrollOff: false,
      deleteOff: true,
      // Read aloud in the page language; the native Chinese text only in Chinese.
      script: EN_SCRIPT,
    });
    assert.deepEqual(await s.calls("voice-profile:get"), [{ channel: "voice-profile:get" }]);
    // The browser's context menu is suppressed.
    assert.equal(
      await page.evaluate(
        () => !document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      ),
      true,
    );
    await s.close();
  });

  test("an enrolled profile shows its threshold and local update time, in the page language", async () => {
    for (const [language, title, reEnroll] of [
      ["en", "My voiceprint enrolled", "Re-enroll"],
      ["zh-CN", "已录入我的声纹", "重新录入"],
    ]) {
      const s = await openWith({ value: ENROLLED }, { language });
      const { page } = s;
      await page.waitForFunction(() => !document.getElementById("threshold-input").disabled);
      const local = await page.evaluate(([t, l]) => new Date(t).toLocaleString(l), [UPDATED_AT, language]);
      const view = await shown(page);
      assert.equal(view.title, title);
      assert.equal(
        view.subtitle,
        language === "en" ? `Current threshold 0.80 · Updated at ${local}` : `当前阈值 0.80 · 更新于 ${local}`,
      );
      assert.deepEqual(
        [view.slider, view.value, view.sliderOff, view.deleteOff, view.enroll],
        ["0.8", "0.80", false, false, reEnroll],
      );
      await s.close();
    }
  });

  test("an enrolled profile without a readable time, and without a script of its own", async () => {
    for (const updated_at of [null, "not a date"]) {
      const s = await openWith({ value: { ...ENROLLED, updated_at, script_text: "" } });
      await s.page.waitForFunction(() => !document.getElementById("btn-delete").disabled);
      const view = await shown(s.page);
      assert.equal(view.subtitle, "Current threshold 0.80 · Updated at Unknown");
      assert.equal(view.script, EN_SCRIPT);
      await s.close();
    }
  });

  test("a failed status read: the toast, not enrolled, 0.88 and the slider off", async () => {
    const s = await openWith({ reject: "voice_profile.json: permission denied" });
    const { page } = s;
    await untilToast(page, "Failed to load voiceprint status: voice_profile.json: permission denied");
    const view = await shown(page);
    assert.deepEqual(
      [view.title, view.slider, view.value, view.sliderOff, view.deleteOff],
      ["Not enrolled", "0.88", "0.88", true, true],
    );
    await s.close();
  });
});

describe("threshold slider", () => {
  test("dragging moves the value label and sends nothing; letting go sends the slider's value", async () => {
    const s = await openWith({ value: ENROLLED }, { shell: { "voice-profile:set-threshold": { hang: true } } });
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("threshold-input").disabled);
    const box = await page.locator("#threshold-input").boundingBox();
    const y = box.y + box.height / 2;
    // The thumb (16px) sits at 0.80 of the range 0.55 to 0.98.
    const at = (v) => box.x + 8 + ((v - 0.55) / 0.43) * (box.width - 16);
    await page.mouse.move(at(0.8), y);
    await page.mouse.down();
    await page.mouse.move(at(0.65), y, { steps: 5 });
    const dragging = await shown(page);
    assert.notEqual(dragging.value, "0.80");
    assert.equal(dragging.value, Number(dragging.slider).toFixed(2));
    assert.deepEqual(await s.calls("voice-profile:set-threshold"), [], "nothing is sent while the slider moves");
    await page.mouse.up();
    await page.waitForFunction(() => window.__fakeShell.channelCalls("voice-profile:set-threshold").length === 1);
    const [call] = await s.calls("voice-profile:set-threshold");
    assert.equal(call.payload.threshold, Number(dragging.slider));
    // While the call runs, every control is off and the slider stays where the user put it.
    const pending = await shown(page);
    assert.deepEqual(
      [pending.slider, pending.sliderOff, pending.enrollOff, pending.deleteOff],
      [dragging.slider, true, true, true],
    );
    await s.close();
  });

  test("0.60 is sent as 0.6 and the answer drawn; a refusal puts the slider back", async () => {
    const s = await openWith(
      { value: ENROLLED },
      { shell: { "voice-profile:set-threshold": { value: { ...ENROLLED, threshold: 0.6 } } } },
    );
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("threshold-input").disabled);
    await page.locator("#threshold-input").fill("0.6");
    await untilToast(page, "Voiceprint threshold updated");
    assert.deepEqual(await s.calls("voice-profile:set-threshold"), [
      { channel: "voice-profile:set-threshold", payload: { threshold: 0.6 } },
    ]);
    let view = await shown(page);
    assert.deepEqual([view.slider, view.value, view.sliderOff], ["0.6", "0.60", false]);
    assert.match(view.subtitle, /^Current threshold 0\.60 · /);

    await shellDo(page, "reject", "voice-profile:set-threshold", "请先录入你的声纹，再调整识别阈值");
    await page.locator("#threshold-input").fill("0.9");
    await untilToast(page, "Failed to update threshold: Please enroll your voiceprint before adjusting the threshold");
    view = await shown(page);
    assert.deepEqual(
      [view.slider, view.value, view.sliderOff],
      ["0.6", "0.60", false],
      "back to the last stored value",
    );
    assert.deepEqual(
      (await s.calls("voice-profile:set-threshold")).map((c) => c.payload.threshold),
      [0.6, 0.9],
    );
    await s.close();
  });
});

describe("enrollment", () => {
  test("progress: the enrolling line while the capture runs, every control off, Escape closes the window", async () => {
    const s = await openWith({ value: ENROLLED }, { shell: { "voice-profile:enroll": { hang: true } } });
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("btn-delete").disabled);
    await page.click("#btn-enroll");
    assert.equal(await overlayOpen(page), true);
    assert.equal(await statusLine(page), "Start enrollment when ready.");
    // Escape with the overlay open and nothing running closes the overlay only.
    await page.keyboard.press("Escape");
    assert.equal(await overlayOpen(page), false);
    assert.deepEqual(await s.calls("window:close"), []);

    await page.click("#btn-enroll");
    await page.click("#enroll-confirm");
    assert.equal(await statusLine(page), "Recording sample. Read the whole text above aloud now…");
    assert.deepEqual(await s.calls("voice-profile:enroll"), [
      { channel: "voice-profile:enroll", payload: { script_id: "self-voice-en-v1" } },
    ]);
    const view = await shown(page);
    assert.deepEqual([view.enrollOff, view.deleteOff, view.sliderOff], [true, true, true]);
    assert.equal(await page.isDisabled("#enroll-confirm"), true);
    // Cancel does nothing while the capture runs; Escape closes the window.
    await page.click("#enroll-cancel");
    assert.equal(await overlayOpen(page), true);
    // A language switch during the capture keeps the progress line.
    await s.emit("set-language", "zh-CN");
    assert.equal(await page.textContent("#summary-title"), "已录入我的声纹");
    assert.equal(await statusLine(page), "Recording sample. Read the whole text above aloud now…");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    assert.deepEqual(await s.calls("window:close"), [{ channel: "window:close", payload: { label: "voice-profile" } }]);
    await s.close();
  });

  test("a refusal is worded in the page language and leaves the overlay ready for another attempt", async () => {
    const s = await openWith({ value: NONE });
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("threshold-value").textContent === "0.92");
    const refusals = [
      ["请先结束当前录音，再录入你的声纹", "Please stop the current recording before enrolling your voiceprint"],
      ["录样时间太短，请完整朗读固定文案后再试", "The sample is too short. Please read the whole script and try again"],
      [
        "录样声音太小，请靠近麦克风并提高音量后重试",
        "The sample is too quiet. Move closer to the microphone, speak louder and try again",
      ],
      [
        "有效语音占比太低，请在安静环境里连续朗读固定文案",
        "Too little speech in the sample. Please read the script without pausing, somewhere quiet",
      ],
      [
        "录样出现明显爆音，请稍微远离麦克风后重试",
        "The sample is clipping. Move a little away from the microphone and try again",
      ],
      ["没有可用的输入设备，请检查麦克风权限", "No input device available. Please check the microphone permission"],
      ["无法启动麦克风采集: Connection refused", "Cannot open the microphone: Connection refused"],
      // A text the catalogue does not know is shown as it came.
      ["无法打开麦克风: no default input device", "无法打开麦克风: no default input device"],
    ];
    await page.click("#btn-enroll");
    for (const [text, worded] of refusals) {
      await shellDo(page, "reject", "voice-profile:enroll", text);
      assert.equal(await page.isDisabled("#enroll-confirm"), false, text);
      await page.click("#enroll-confirm");
      await untilToast(page, `Voiceprint enrollment failed: ${worded}`);
      assert.equal(await statusLine(page), worded);
      assert.equal(await overlayOpen(page), true);
      // Another attempt straight from the card, without closing it.
      assert.equal(await page.isDisabled("#enroll-confirm"), false, text);
      const view = await shown(page);
      assert.deepEqual([view.title, view.enrollOff, view.deleteOff], ["Not enrolled", false, true]);
    }
    assert.equal((await s.calls("voice-profile:enroll")).length, refusals.length);

    // After the failures, a success: the card closes and the dialog shows the new profile.
    await shellDo(page, "answer", "voice-profile:enroll", ENROLLED);
    await page.click("#enroll-confirm");
    await untilToast(page, "Voiceprint enrollment complete");
    assert.equal(await overlayOpen(page), false);
    const view = await shown(page);
    assert.deepEqual(
      [view.title, view.enroll, view.enrollOff, view.deleteOff],
      ["My voiceprint enrolled", "Re-enroll", false, false],
    );
    await s.close();
  });

  test("Chinese keeps the native texts; Arabic reads its own script and wording", async () => {
    const cases = [
      ["zh-CN", SCRIPT, "self-voice-cn-v1", "有效语音占比太低，请在安静环境里连续朗读固定文案"],
      ["ar", arabic("voiceProfile.defaultScript"), "self-voice-ar-v1", arabic("voiceProfile.errors.tooLittleSpeech")],
    ];
    for (const [language, script, id, worded] of cases) {
      const s = await openWith(
        { value: NONE },
        { language, shell: { "voice-profile:enroll": { reject: "有效语音占比太低，请在安静环境里连续朗读固定文案" } } },
      );
      const { page } = s;
      await page.waitForFunction(() => document.getElementById("threshold-value").textContent === "0.92");
      assert.equal((await shown(page)).script, script);
      await page.click("#btn-enroll");
      await page.click("#enroll-confirm");
      await page.waitForFunction((t) => document.getElementById("enroll-status").textContent === t, worded);
      assert.deepEqual((await s.calls("voice-profile:enroll"))[0].payload, { script_id: id });
      await s.close();
    }
  });

  test("success draws the new profile, closes the overlay and says so", async () => {
    const s = await openWith({ value: NONE }, { shell: { "voice-profile:enroll": { value: ENROLLED } } });
    const { page } = s;
    await page.waitForFunction(() => document.getElementById("threshold-value").textContent === "0.92");
    await page.click("#btn-enroll");
    await page.click("#enroll-confirm");
    await untilToast(page, "Voiceprint enrollment complete");
    assert.equal(await overlayOpen(page), false);
    const view = await shown(page);
    assert.deepEqual(
      [view.title, view.value, view.sliderOff, view.deleteOff, view.enroll, view.enrollOff],
      ["My voiceprint enrolled", "0.80", false, false, "Re-enroll", false],
    );
    // An answer that does not say enrolled is reported as an update.
    await shellDo(page, "answer", "voice-profile:enroll", { ...ENROLLED, enrolled: false });
    await page.click("#btn-enroll");
    await page.click("#enroll-confirm");
    await untilToast(page, "Voiceprint enrollment updated");
    await s.close();
  });
});

describe("delete", () => {
  test("asks first; a dismissed question sends nothing, an accepted one deletes and draws the answer", async () => {
    const s = await openWith({ value: ENROLLED }, { shell: { "voice-profile:delete": { value: NONE } } });
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("btn-delete").disabled);
    const asked = [];
    let accept = false;
    const onDialog = (dialog) => {
      asked.push([dialog.type(), dialog.message()]);
      return accept ? dialog.accept() : dialog.dismiss();
    };
    page.on("dialog", onDialog);
    await page.click("#btn-delete");
    assert.deepEqual(asked, [["confirm", 'After deletion, "Me" will no longer be recognized. Continue?']]);
    assert.deepEqual(await s.calls("voice-profile:delete"), []);
    assert.equal((await shown(page)).title, "My voiceprint enrolled");

    accept = true;
    await page.click("#btn-delete");
    await untilToast(page, "Local voiceprint deleted");
    assert.deepEqual(await s.calls("voice-profile:delete"), [{ channel: "voice-profile:delete" }]);
    const view = await shown(page);
    assert.deepEqual([view.title, view.value, view.sliderOff, view.deleteOff], ["Not enrolled", "0.92", true, true]);
    page.off("dialog", onDialog);
    await s.close();
  });

  test("a failed delete says why and keeps the profile", async () => {
    const s = await openWith(
      { value: ENROLLED },
      { shell: { "voice-profile:delete": { reject: "voice_profile.json: Read-only file system" } } },
    );
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("btn-delete").disabled);
    const onDialog = (dialog) => dialog.accept();
    page.on("dialog", onDialog);
    await page.click("#btn-delete");
    await untilToast(page, "Failed to delete voiceprint: voice_profile.json: Read-only file system");
    const view = await shown(page);
    assert.deepEqual([view.title, view.deleteOff, view.enrollOff], ["My voiceprint enrolled", false, false]);
    page.off("dialog", onDialog);
    await s.close();
  });
});

describe("language, toast and closing", () => {
  test("a language switch redraws the state and resets the status line", async () => {
    const s = await openWith(
      { value: ENROLLED },
      { shell: { "voice-profile:enroll": { reject: "录样时间太短，请完整朗读固定文案后再试" } } },
    );
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("btn-delete").disabled);
    await page.click("#btn-enroll");
    await page.click("#enroll-confirm");
    await page.waitForFunction(() =>
      document.getElementById("enroll-status").textContent.startsWith("The sample is too short"),
    );
    await s.emit("set-language", "ar");
    const view = await shown(page);
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    assert.equal(view.title, arabic("voiceProfile.enrolledTitle"));
    assert.equal(view.enroll, arabic("voiceProfile.reEnroll"));
    assert.match(view.subtitle, /0\.80/);
    assert.equal(await statusLine(page), arabic("voiceProfile.ready"));
    await s.close();
  });

  test("a toast lasts 2000 ms, and a new one restarts the time", async () => {
    const s = await harness.open(PAGE, {
      clock: { time: new Date("2026-05-06T07:08:09Z") },
      pauseClock: true,
      shell: { "voice-profile:get": { value: ENROLLED }, "voice-profile:set-threshold": { value: ENROLLED } },
    });
    const { page } = s;
    await page.waitForFunction(() => !document.getElementById("threshold-input").disabled);
    await page.locator("#threshold-input").fill("0.7");
    await untilToast(page, "Voiceprint threshold updated");
    await page.clock.runFor(1500);
    await shellDo(page, "answer", "voice-profile:set-threshold", { ...ENROLLED, threshold: 0.75 });
    await page.locator("#threshold-input").fill("0.75");
    await page.waitForFunction(
      () =>
        document.getElementById("threshold-value").textContent === "0.75" &&
        !document.getElementById("threshold-input").disabled,
    );
    await page.clock.runFor(1999);
    assert.equal(await toast(page), "Voiceprint threshold updated", "the second toast restarted the 2000 ms");
    await page.clock.runFor(1);
    assert.equal(await toast(page), null);
    await s.close();
  });

  test("the close button closes the window", async () => {
    const s = await openWith({ value: NONE });
    await s.page.click("#btn-close");
    await s.page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    assert.deepEqual(await s.calls("window:close"), [{ channel: "window:close", payload: { label: "voice-profile" } }]);
    await s.close();
  });
});
