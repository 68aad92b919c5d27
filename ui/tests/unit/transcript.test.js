import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { clockLabel, seekFraction, startSeconds, usablePeaks } from "../../src/main/player-rules.js";
import {
  parseTimeMs,
  parseTranscript,
  selfSpeakerId,
  speakerAccent,
  timeLabel,
  transcriptLines,
  transcriptPlainText,
  transcriptSearchText,
  transcriptTextBetween,
} from "../../src/main/transcript.js";
import { setLanguage } from "../../src/shared/i18n.js";

const pick = ({ speakerId, label, startMs, timeLabel: time, text, self, playable, parsed }) => ({
  speakerId,
  label,
  startMs,
  time,
  text,
  self,
  playable,
  parsed,
});

describe("transcript lines", () => {
  const cases = [
    [
      "en dash, hours and a full-width colon",
      "说话人 2 [00:01:05 – 00:01:09]：  大家好 ",
      {
        speakerId: 1,
        label: "说话人 2",
        startMs: 65000,
        time: "01:05",
        text: "大家好",
        self: false,
        playable: true,
        parsed: true,
      },
    ],
    [
      "milliseconds, a hyphen and an ASCII colon",
      "说话人 1 [1500ms-2300ms]: hello",
      {
        speakerId: 0,
        label: "说话人 1",
        startMs: 1500,
        time: "00:01",
        text: "hello",
        self: false,
        playable: true,
        parsed: true,
      },
    ],
    [
      "plain digits are milliseconds",
      "说话人 3 [61000-62000]:x",
      {
        speakerId: 2,
        label: "说话人 3",
        startMs: 61000,
        time: "01:01",
        text: "x",
        self: false,
        playable: true,
        parsed: true,
      },
    ],
    [
      "00:61 is 61 seconds",
      "说话人 1 [00:61 - 01:02]: late",
      {
        speakerId: 0,
        label: "说话人 1",
        startMs: 61000,
        time: "01:01",
        text: "late",
        self: false,
        playable: true,
        parsed: true,
      },
    ],
    [
      "four time fields are not a time: parsed, not playable, 00:00",
      "说话人 1 [00:00:01:05 - 00:00:01:09]: four",
      {
        speakerId: 0,
        label: "说话人 1",
        startMs: Number.NaN,
        time: "00:00",
        text: "four",
        self: false,
        playable: false,
        parsed: true,
      },
    ],
    [
      "hours show from the first hour",
      "说话人 4 [1:02:03.9 - 1:02:05]: long",
      {
        speakerId: 3,
        label: "说话人 4",
        startMs: 3723900,
        time: "01:02:03",
        text: "long",
        self: false,
        playable: true,
        parsed: true,
      },
    ],
    [
      "another first word is a note",
      "Speaker 1 [00:01 - 00:02]: not ours",
      {
        speakerId: null,
        label: "说话人",
        startMs: Number.NaN,
        time: "",
        text: "Speaker 1 [00:01 - 00:02]: not ours",
        self: false,
        playable: false,
        parsed: false,
      },
    ],
    [
      "a line without a colon is a note",
      "说话人 1 [00:01 - 00:02] no colon",
      {
        speakerId: null,
        label: "说话人",
        startMs: Number.NaN,
        time: "",
        text: "说话人 1 [00:01 - 00:02] no colon",
        self: false,
        playable: false,
        parsed: false,
      },
    ],
  ];
  for (const [what, line, expected] of cases) {
    test(what, () => {
      const [parsed] = parseTranscript(line, null);
      assert.deepEqual(pick(parsed), expected);
    });
  }

  test("line ends with or without carriage returns; blank lines dropped", () => {
    const lines = parseTranscript("说话人 1 [0 - 1]: a\r\n\r\n   \n说话人 2 [1 - 2]: b\n", null);
    assert.deepEqual(
      lines.map((l) => l.text),
      ["a", "b"],
    );
    assert.deepEqual(parseTranscript(null, null), []);
  });

  test("lines are cut as trimming each split line would cut them, blanks of every kind included", () => {
    const text = "\ufeff 说话人 1 [0 - 1]: a \u3000\r\n\u00a0\u2028\n\tnote\u200a\n\n说话人 2 [1 - 2]: b\n\u3000";
    const expected = text
      .split("\n")
      .map((line) => line.trim())
      .filter(Boolean);
    const lines = transcriptLines(text, null);
    assert.equal(lines.count, expected.length);
    assert.deepEqual(lines.keys(), expected);
    assert.deepEqual(
      [...lines.lengths],
      expected.map((line) => line.length),
    );
    assert.deepEqual(
      expected.map((_, i) => lines.textOf(i)),
      ["a", "note", "b"],
    );
    assert.deepEqual(transcriptLines("", null).keys(), []);
  });
});

describe("the self speaker", () => {
  const text = "说话人 1 [0 - 1]: mine\n说话人 2 [1 - 2]: theirs\n说话人 1 [2 - 3]: mine again";
  test("only self_identified exactly true with a whole id marks lines", () => {
    const cases = [
      [{ self_identified: true, self_speaker_id: 0 }, 0],
      [{ self_identified: true, self_speaker_id: "1" }, 1],
      [{ self_identified: "true", self_speaker_id: 0 }, null],
      [{ self_identified: 1, self_speaker_id: 0 }, null],
      [{ self_identified: false, self_speaker_id: 0 }, null],
      [{ self_identified: true, self_speaker_id: -1 }, null],
      [{ self_identified: true, self_speaker_id: 1.5 }, null],
      [{ self_identified: true, self_speaker_id: null }, null],
      [{ self_identified: true }, null],
      [null, null],
    ];
    for (const [identity, id] of cases) assert.equal(selfSpeakerId(identity), id, JSON.stringify(identity));
  });
  test("speaker 1 is 我 with the accent when the user is speaker id 0", () => {
    const lines = parseTranscript(text, { self_identified: true, self_speaker_id: 0 });
    assert.deepEqual(
      lines.map((l) => [l.label, l.self, l.accent]),
      [
        ["我", true, "var(--accent)"],
        ["说话人 2", false, "hsl(154, 68%, 46%)"],
        ["我", true, "var(--accent)"],
      ],
    );
    const none = parseTranscript(text, { self_identified: false, self_speaker_id: 0 });
    assert.ok(none.every((l) => !l.self && l.label.startsWith("说话人 ")));
  });
  test("accent colours rotate over eight hues; notes and speaker 0 are grey", () => {
    const hues = [24, 154, 286, 344, 102, 186, 42, 318, 24];
    hues.forEach((hue, id) =>
      assert.equal(speakerAccent({ parsed: true, self: false, speakerId: id }), `hsl(${hue}, 68%, 46%)`),
    );
    assert.equal(speakerAccent({ parsed: true, self: false, speakerId: -1 }), "var(--text-secondary)");
    assert.equal(speakerAccent({ parsed: false, self: false, speakerId: null }), "var(--text-secondary)");
  });
  test("the plain text has the labels and the colon of the user's language and the texts, no times", () => {
    const lines = parseTranscript(`${text}\n一条备注`, { self_identified: true, self_speaker_id: 1 });
    const cases = [
      ["zh-CN", "说话人 1：mine\n我：theirs\n说话人 1：mine again\n一条备注"],
      ["en", "Speaker 1: mine\nMe: theirs\nSpeaker 1: mine again\n一条备注"],
      ["ar", "المتحدث 1: mine\nأنا: theirs\nالمتحدث 1: mine again\n一条备注"],
    ];
    for (const [language, want] of cases) {
      setLanguage(language);
      assert.equal(transcriptPlainText(lines), want, language);
    }
    assert.deepEqual(
      lines.map((l) => l.label),
      ["说话人 1", "我", "说话人 1", "说话人"],
      "the parsed labels keep the stored form",
    );
  });
  test("the searchable text is what the view shows, label and text apart, and says where each piece is", () => {
    setLanguage("zh-CN");
    const lines = parseTranscript("说话人 1 [0 - 1]: mine\n说话人 2 [1 - 2]:\n一条备注", {
      self_identified: true,
      self_speaker_id: 0,
    });
    // A line without text shows its label alone; a note shows its text alone, no label.
    assert.deepEqual(transcriptSearchText(lines), {
      text: "我\nmine\n说话人 2\n一条备注",
      starts: [0, 2, 7, 13],
      lineOf: [0, 0, 1, 2],
      partOf: [0, 1, 0, 1],
    });
  });
});

describe("times", () => {
  test("time texts", () => {
    const cases = [
      ["1500ms", 1500],
      ["1500 MS", 1500],
      ["1500", 1500],
      ["01:05", 65000],
      ["00:61", 61000],
      ["1:02:03", 3723000],
      ["0:1.5", 1500],
      [" 00 : 01 ", 1000],
      ["", Number.NaN],
      ["1.5", Number.NaN],
      ["-1:00", Number.NaN],
      ["a:b", Number.NaN],
      ["1:2:3:4", Number.NaN],
      ["1500s", Number.NaN],
      [".5:1", 31000],
      ["1.:2", 62000],
      ["1:", Number.NaN],
      ["1::2", Number.NaN],
    ];
    for (const [text, ms] of cases) assert.deepEqual(parseTimeMs(text), ms, text);
  });
  test("time labels", () => {
    const cases = [
      [0, "00:00"],
      [999, "00:00"],
      [65000, "01:05"],
      [3599999, "59:59"],
      [3600000, "01:00:00"],
      [-5, "00:00"],
      [Number.NaN, "00:00"],
    ];
    for (const [ms, label] of cases) assert.equal(timeLabel(ms), label, String(ms));
  });
  test("player clock labels do not wrap minutes at the hour", () => {
    const cases = [
      [0, "00:00"],
      [59.9, "00:59"],
      [61, "01:01"],
      [3725, "62:05"],
      [Number.NaN, "00:00"],
      [Infinity, "00:00"],
      ["12", "00:00"],
      [-3, "00:00"],
    ];
    for (const [seconds, label] of cases) assert.equal(clockLabel(seconds), label, String(seconds));
  });
  test("starts and seek fractions", () => {
    assert.deepEqual([startSeconds("-2"), startSeconds("x"), startSeconds("1.5")], [0, 0, 1.5]);
    assert.deepEqual(
      [seekFraction(30, 120), seekFraction(200, 120), seekFraction(-1, 120), seekFraction(5, 0)],
      [0.25, 1, 0, 0],
    );
  });
  test("precomputed peaks are used only with a duration", () => {
    assert.deepEqual(usablePeaks({ duration: 60, peaks: [0.5, "1", null] }), { peaks: [0.5, 1, 0], duration: 60 });
    assert.equal(usablePeaks({ duration: 0, peaks: [0.5] }), null);
    assert.equal(usablePeaks({ duration: 60, peaks: [] }), null);
    assert.equal(usablePeaks(null), null);
  });
});

describe("the text between two points of the transcript", () => {
  const lines = transcriptLines(
    ["说话人 1 [0 - 1]：first line", "a note", "说话人 2 [1 - 2]：second", "说话人 1 [2 - 3]：third line"].join("\n"),
    null,
  );
  const cases = [
    ["inside one text", { line: 0, part: 1, offset: 6 }, { line: 0, part: 1, offset: 10 }, "line"],
    [
      "from inside a text to inside a later label, either way round",
      { line: 3, part: 0, offset: 4 },
      { line: 0, part: 1, offset: 6 },
      "line\na note\nSpeaker 2: second\nSpea",
    ],
    [
      "from a label's start to a text's end",
      { line: 2, part: 0, offset: 0 },
      { line: 3, part: 1, offset: 10 },
      "Speaker 2: second\nSpeaker 1: third line",
    ],
    ["a note alone", { line: 1, part: 1, offset: 2 }, { line: 1, part: 1, offset: 6 }, "note"],
  ];
  for (const [name, a, b, expected] of cases) {
    test(name, () => {
      setLanguage("en");
      assert.equal(transcriptTextBetween(lines, a, b), expected);
    });
  }
});
