import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { setLanguage, translate } from "../../src/shared/i18n.js";
import {
  isolatedPath,
  renamedSessionName,
  shownJobError,
  shownSessionName,
  splitSessionName,
} from "../../src/shared/stored-text-rules.js";
import { audioState } from "../../src/main/detail-rules.js";

describe("texts the native side stores in Chinese", () => {
  test("a session name's merge marks are shown in the user's language, each isolated, the rest as stored", () => {
    // [stored name, en, ar, zh-CN]; ⟨…⟩ stands for the isolate around a mark.
    const table = [
      [
        "Weekly sync (无音频数据)",
        "Weekly sync ⟨(No audio data)⟩",
        "Weekly sync ⟨(لا توجد بيانات صوتية)⟩",
        "Weekly sync ⟨(无音频数据)⟩",
      ],
      [
        "周会 (音频处理失败)",
        "周会 ⟨(Audio processing failed)⟩",
        "周会 ⟨(فشلت معالجة الصوت)⟩",
        "周会 ⟨(音频处理失败)⟩",
      ],
      // The merge's rule keeps an older mark before a newer one.
      [
        "A (无音频数据) (音频处理失败)",
        "A ⟨(No audio data)⟩ ⟨(Audio processing failed)⟩",
        "A ⟨(لا توجد بيانات صوتية)⟩ ⟨(فشلت معالجة الصوت)⟩",
        "A ⟨(无音频数据)⟩ ⟨(音频处理失败)⟩",
      ],
      // Only a mark at the end, with its blank, is one.
      ["(无音频数据) notes", "(无音频数据) notes", "(无音频数据) notes", "(无音频数据) notes"],
      ["x(无音频数据)", "x(无音频数据)", "x(无音频数据)", "x(无音频数据)"],
      [" (无音频数据)", " (无音频数据)", " (无音频数据)", " (无音频数据)"],
      ["", "", "", ""],
      [null, "", "", ""],
    ];
    const isolates = (text) => text.replaceAll("⟨", "\u2068").replaceAll("⟩", "\u2069");
    for (const [stored, ...shown] of table) {
      for (const [i, language] of ["en", "ar", "zh-CN"].entries()) {
        setLanguage(language);
        assert.equal(shownSessionName(stored, translate), isolates(shown[i]), `${language} ${stored}`);
      }
    }
  });

  test("a rename edits the name's base and keeps the stored marks, so the session stays one without audio", () => {
    const stored = "Weekly sync (无音频数据) (音频处理失败)";
    assert.deepEqual(splitSessionName(stored), { base: "Weekly sync", marks: " (无音频数据) (音频处理失败)" });
    const renamed = renamedSessionName("  Board meeting ", stored);
    assert.equal(renamed, "Board meeting (无音频数据) (音频处理失败)");
    assert.equal(audioState({ file_path: "", name: renamed }), "failed");
    assert.equal(renamedSessionName("Board meeting", "Weekly sync"), "Board meeting");
    assert.equal(renamedSessionName("   ", stored), "");
  });

  test("the error of a job a crash interrupted is shown in the user's language; others as they are", () => {
    const table = [
      ["应用异常退出，任务已中断", "The app quit unexpectedly; the job was interrupted"],
      [" 应用异常退出，任务已中断\n", "The app quit unexpectedly; the job was interrupted"],
      ["upload failed: 502", "upload failed: 502"],
      ["应用异常退出，任务已中断 (2)", "应用异常退出，任务已中断 (2)"],
    ];
    setLanguage("en");
    for (const [stored, shown] of table) assert.equal(shownJobError(stored, translate), shown, stored);
    setLanguage("zh-CN");
    assert.equal(shownJobError("应用异常退出，任务已中断", translate), "应用异常退出，任务已中断");
  });

  test("a path in a sentence is isolated left to right", () => {
    assert.equal(isolatedPath("/home/u/a.m4a"), "\u2066/home/u/a.m4a\u2069");
    assert.equal(isolatedPath(undefined), "\u2066\u2069");
  });
});
