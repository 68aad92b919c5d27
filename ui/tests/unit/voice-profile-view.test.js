import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { readFileSync } from "node:fs";

import {
  NATIVE_FAILURE_LEADS,
  NATIVE_FAILURES,
  enrollmentScript,
  failureWording,
  formatThreshold,
  nativeFailureCode,
  pageThreshold,
  updatedAtDate,
  voiceProfileView,
} from "../../src/dialogs/voice-profile-rules.js";

// Keys with their parameters stand in for the catalogue, so a test sees which text was chosen.
const translate = (key, params) => (params ? `${key}${JSON.stringify(params)}` : key);
const formatDate = (date) => `date:${date.toISOString()}`;
const view = (status, busy = false) => voiceProfileView(status, busy, { translate, formatDate });

describe("page threshold rule", () => {
  const cases = [
    [0.7, 0.7],
    [0.55, 0.55],
    [0.98, 0.98],
    [0.3, 0.55],
    [2, 0.98],
    [-1, 0.55],
    ["0.60", 0.6],
    [" 0.9 ", 0.9],
    ["5", 0.98],
    [undefined, 0.88],
    [null, 0.88],
    ["", 0.88],
    ["  ", 0.88],
    ["abc", 0.88],
    [Number.NaN, 0.88],
    [Number.POSITIVE_INFINITY, 0.88],
    [true, 0.88],
    [[0.7], 0.88],
  ];
  for (const [input, want] of cases) {
    test(`${JSON.stringify(input) ?? String(input)} → ${want}`, () => assert.equal(pageThreshold(input), want));
  }

  test("is shown with exactly two decimals", () => {
    assert.deepEqual([0.6, 0.92, "0.555", null, 0.9999].map(formatThreshold), ["0.60", "0.92", "0.56", "0.88", "0.98"]);
  });
});

describe("updated_at", () => {
  test("a date text is read, anything else is none", () => {
    assert.equal(updatedAtDate({ updated_at: "2026-02-03T04:05:06+00:00" }).toISOString(), "2026-02-03T04:05:06.000Z");
    for (const updated_at of [undefined, null, "", "not a date", 1760000000000]) {
      assert.equal(updatedAtDate({ updated_at }), null, String(updated_at));
    }
    assert.equal(updatedAtDate(null), null);
  });
});

describe("what the dialog draws", () => {
  const stored = {
    enrolled: true,
    threshold: 0.7,
    min_threshold: 0.55,
    max_threshold: 0.98,
    script_text: "请朗读这段话",
    updated_at: "2026-02-03T04:05:06Z",
  };

  test("an enrolled profile: its threshold, its time, re-enroll, delete and slider on", () => {
    assert.deepEqual(view(stored), {
      enrolled: true,
      title: "voiceProfile.enrolledTitle",
      subtitle:
        'voiceProfile.currentThresholdWithUpdatedAt{"threshold":"0.70","updatedAt":"date:2026-02-03T04:05:06.000Z"}',
      enrollText: "voiceProfile.reEnroll",
      enrollDisabled: false,
      deleteDisabled: false,
      sliderDisabled: false,
      threshold: 0.7,
      thresholdText: "0.70",
      script: "请朗读这段话",
    });
  });

  test("without a stored profile: the native threshold, slider and delete off, the hint", () => {
    const v = view({ enrolled: false, threshold: 0.92, updated_at: null, quality: null, script_text: "" });
    assert.equal(v.title, "voiceProfile.notEnrolled");
    assert.equal(v.subtitle, "voiceProfile.showMeHint");
    assert.equal(v.enrollText, "voiceProfile.enroll");
    assert.deepEqual(
      [v.thresholdText, v.sliderDisabled, v.deleteDisabled, v.enrollDisabled],
      ["0.92", true, true, false],
    );
    assert.equal(v.script, "voiceProfile.defaultScript");
  });

  test("no status at all (a failed read) shows 0.88, everything but enroll off", () => {
    const v = view(null);
    assert.deepEqual(
      [v.enrolled, v.thresholdText, v.sliderDisabled, v.deleteDisabled, v.enrollDisabled],
      [false, "0.88", true, true, false],
    );
  });

  test("an enrolled status without a readable time says the time is unknown", () => {
    for (const updated_at of [undefined, "yesterday"]) {
      assert.equal(
        view({ ...stored, updated_at }).subtitle,
        'voiceProfile.currentThresholdWithUpdatedAt{"threshold":"0.70","updatedAt":"voiceProfile.updatedAtUnknown"}',
      );
    }
  });

  test("only a true `enrolled` counts", () => {
    assert.equal(view({ ...stored, enrolled: "true" }).enrolled, false);
  });

  test("busy turns every control off", () => {
    const v = view(stored, true);
    assert.deepEqual([v.enrollDisabled, v.deleteDisabled, v.sliderDisabled], [true, true, true]);
  });
});

describe("native refusals in the page language", () => {
  const native = (file) => readFileSync(new URL(`../../../src/${file}`, import.meta.url), "utf8");
  // Every Chinese text the native voice-profile code can refuse with, read from its sources.
  const nativeTexts = ["ai/voice_profile.cpp", "shell/voice_channels.cpp"]
    .flatMap((file) => [...native(file).matchAll(/"((?:[^"\\]|\\.)*[\u4e00-\u9fff][^"]*)"/g)].map((m) => m[1]))
    .filter((text) => !text.includes("你好，我正在录入"));

  test("every native text has a code; every code names a text the native side still sends", () => {
    for (const text of nativeTexts) {
      if (text === "未知采集错误") continue;
      assert.notEqual(nativeFailureCode(text), null, text);
    }
    for (const [text] of NATIVE_FAILURES) assert.ok(nativeTexts.includes(text), `no longer sent: ${text}`);
    for (const [lead] of NATIVE_FAILURE_LEADS) {
      assert.ok(
        nativeTexts.some((text) => text.startsWith(lead)),
        `no longer sent: ${lead}`,
      );
    }
  });

  test("a code is worded by the catalogue, a lead keeps its detail, anything else stays", () => {
    const cases = [
      ["有效语音占比太低，请在安静环境里连续朗读固定文案", "voiceProfile.errors.tooLittleSpeech"],
      ["没有可用的输入设备，请检查麦克风权限", "voiceProfile.errors.noInputDevice"],
      ["请先结束当前录音，再录入你的声纹", "voiceProfile.errors.recordingInProgress"],
      ["无法启动麦克风采集: Connection refused", "voiceProfile.errors.streamNotOpenedConnection refused"],
      ["录样失败: 未知采集错误", "voiceProfile.errors.captureFailedvoiceProfile.errors.unknownCaptureError"],
      ["有效语音占比太低", "有效语音占比太低"],
      ["missing threshold", "missing threshold"],
    ];
    for (const [text, want] of cases) assert.equal(failureWording(text, translate), want, text);
  });
});

describe("the text to read aloud", () => {
  const status = { script_text: "你好，我正在录入自己的声纹。今天的会议请继续正常进行。" };
  test("Chinese reads the native text, the other languages the catalogue's, each with its id", () => {
    assert.deepEqual(enrollmentScript(status, "zh-CN", translate), {
      id: "self-voice-cn-v1",
      text: status.script_text,
    });
    assert.deepEqual(enrollmentScript(null, "zh-CN", translate), {
      id: "self-voice-cn-v1",
      text: "voiceProfile.defaultScript",
    });
    for (const [language, id] of [
      ["en", "self-voice-en-v1"],
      ["ar", "self-voice-ar-v1"],
    ]) {
      assert.deepEqual(enrollmentScript(status, language, translate), { id, text: "voiceProfile.defaultScript" });
    }
  });
});
