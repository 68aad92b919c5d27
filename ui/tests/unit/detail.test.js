import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  audioState,
  errorDetail,
  failureDetail,
  isBusyStatus,
  jobTab,
  libraryKey,
  libraryTemplates,
  orphanKeys,
  orphanLabel,
  pipelineHasContent,
  restoredScrollTop,
  saveScroll,
  statusLine,
  tabContent,
  tabList,
  tabSignature,
  shownTemplateTitle,
  templateEntries,
} from "../../src/main/detail-rules.js";

// Keys with their parameters, so the tests see which text was picked.
const t = (key, params) => (params ? `${key}${JSON.stringify(params)}` : key);

describe("the session's audio", () => {
  test("a stored path is audio whatever the name says; without one the merge's mark tells", () => {
    const table = [
      [{ file_path: "/d/Sessions/s.m4a", name: "Notes 无音频数据 音频处理失败" }, "ready"],
      [{ file_path: "", name: "Clip" }, "preparing"],
      [{ file_path: "", name: "Clip (音频处理失败)" }, "failed"],
      [{ file_path: "", name: "Clip (无音频数据)" }, "none"],
      [{ file_path: "", name: "Clip (无音频数据) (音频处理失败)" }, "failed"],
      [{ name: "Clip" }, "preparing"],
      [{ file_path: null, name: null }, "preparing"],
      [null, "preparing"],
    ];
    for (const [session, state] of table) assert.equal(audioState(session), state, JSON.stringify(session));
  });
});

describe("the busy rule", () => {
  const cases = [
    ["transcribing", true],
    ["summarizing", true],
    ["generating_report", true],
    ["generating_methodology", true],
    ["generating_review", true],
    ["analyzing:stpl_0_x", true],
    ["analyzing:", true],
    ["done", false],
    ["error", false],
    ["", false],
    [null, false],
    [undefined, false],
    ["Transcribing", false],
    [" analyzing:x", false],
    ["idle", false],
  ];
  for (const [status, busy] of cases) {
    test(`${JSON.stringify(status)} is ${busy ? "" : "not "}busy`, () => assert.equal(isBusyStatus(status), busy));
  }
});

describe("template entries and orphan outputs", () => {
  const doc = {
    session_analysis_templates: [
      {
        session_template_id: "stpl_0_summary",
        source_template_id: "general",
        title: "Summary",
        status: "done",
        result_markdown: "# S",
        stale: true,
        last_error: null,
      },
      { session_template_id: 7, title: null, source_template_id: null },
      { session_template_id: "", title: "dropped" },
      null,
      "text",
    ],
    analysis_outputs: {
      stpl_0_summary: { markdown: "claimed by id" },
      general: { markdown: "claimed by source" },
      "b-orphan": { markdown: "kept" },
      "a-orphan": { markdown: "kept" },
      Z: { markdown: "kept (capitals sort first)" },
      blank: { markdown: "  \n " },
      nomd: { prompt_fingerprint: "x" },
    },
  };
  test("entries are normalised in list order; entries without an id are dropped", () => {
    assert.deepEqual(templateEntries(doc), [
      {
        id: "stpl_0_summary",
        title: "Summary",
        sourceTemplateId: "general",
        status: "done",
        resultMarkdown: "# S",
        stale: true,
        lastError: null,
      },
      { id: "7", title: "", sourceTemplateId: null, status: "idle", resultMarkdown: "", stale: false, lastError: null },
    ]);
    assert.deepEqual(templateEntries({}), []);
    assert.deepEqual(templateEntries({ session_analysis_templates: "not a list" }), []);
  });
  test("orphans: non-blank outputs no entry claims, in code-unit order", () => {
    const entries = templateEntries(doc);
    const orphans = orphanKeys(doc, entries);
    assert.deepEqual(orphans, ["Z", "a-orphan", "b-orphan"]);
    assert.deepEqual(tabList(entries, orphans), ["transcript", "stpl_0_summary", "7", "Z", "a-orphan", "b-orphan"]);
  });
  test("orphan labels: 19 characters are cut to 17 and an ellipsis, 18 stay whole", () => {
    const cases = [
      ["abcdefghijklmnopqrs", "abcdefghijklmnopq…"],
      ["abcdefghijklmnopqr", "abcdefghijklmnopqr"],
      ["short", "short"],
      ["一二三四五六七八九十一二三四五六七八九", "一二三四五六七八九十一二三四五六七…"],
    ];
    for (const [key, label] of cases) assert.equal(orphanLabel(key), label, key);
  });
});

describe("built-in template titles", () => {
  test("follow the page language unless the user renamed them", () => {
    const translate = (key) => `[${key}]`;
    const cases = [
      ["general_analysis", "General Analysis", "[templates.builtinGeneralAnalysis]"],
      ["general_analysis", "通用分析", "[templates.builtinGeneralAnalysis]"],
      ["general_analysis", "التحليل العام", "[templates.builtinGeneralAnalysis]"],
      ["user_interview_insights", "User Interview Insights", "[templates.builtinUserInterviewInsights]"],
      ["general_analysis", "My analysis", "My analysis"],
      ["user_interview_insights", "General Analysis", "General Analysis"],
      ["custom_1", "General Analysis", "General Analysis"],
      [null, "通用分析", "通用分析"],
      ["__proto__", "x", "x"],
    ];
    for (const [source, title, want] of cases) {
      assert.equal(shownTemplateTitle(source, title, translate), want, `${source} ${title}`);
    }
    const doc = {
      session_analysis_templates: [
        { session_template_id: "stpl_0", source_template_id: "general_analysis", title: "General Analysis" },
      ],
    };
    assert.equal(templateEntries(doc, translate)[0].title, "[templates.builtinGeneralAnalysis]");
    assert.equal(templateEntries(doc)[0].title, "General Analysis");
  });
});

describe("the tab signature", () => {
  const base = [
    { id: "a", title: "A", status: "idle", stale: false, sourceTemplateId: "src", resultMarkdown: "", lastError: null },
  ];
  const sig = (changes = {}, orphans = []) => tabSignature([{ ...base[0], ...changes }], orphans);
  test("changes with what the strip shows", () => {
    const cases = [
      ["title", { title: "B" }],
      ["status", { status: "running" }],
      ["stale", { stale: true }],
      ["source", { sourceTemplateId: null }],
      ["a result appears", { resultMarkdown: "text" }],
      ["an error appears", { lastError: "boom" }],
    ];
    for (const [what, changes] of cases) assert.notEqual(sig(changes), sig(), what);
    assert.notEqual(sig({}, ["orphan"]), sig(), "an orphan appears");
  });
  test("does not change with the result text itself or blank errors", () => {
    assert.equal(sig({ resultMarkdown: "one" }), sig({ resultMarkdown: "two" }));
    assert.equal(sig({ lastError: "  " }), sig());
  });
  test("is the JSON of rows and orphans", () => {
    assert.equal(
      sig({}, ["k"]),
      '{"rows":[{"id":"a","title":"A","status":"idle","stale":false,"sourceTemplateId":"src","hasResult":false,"hasError":false}],"orphans":["k"]}',
    );
  });
});

describe("status texts", () => {
  const entries = [{ id: "stpl_1", title: "Minutes" }];
  const cases = [
    ["transcribing", { tab: "transcript", text: "session.transcribing" }],
    ["summarizing", { tab: "summary", text: "session.summarizing" }],
    ["analyzing:stpl_1", { tab: "stpl_1", text: 'session.generatingTemplate{"title":"Minutes"}' }],
    ["analyzing:gone", { tab: "gone", text: "session.generatingAnalysis" }],
    ["generating_report", { tab: "report", text: "session.generatingReport" }],
    ["generating_methodology", { tab: "methodology", text: "session.generatingMethodology" }],
    ["generating_review", { tab: "review", text: "session.generatingReview" }],
    ["done", null],
    ["idle", null],
    [null, null],
  ];
  for (const [status, line] of cases) {
    test(`${status}`, () => assert.deepEqual(statusLine({ ai_status: status }, entries, t), line));
  }
  test("a job's error goes to the active tab, its detail extracted", () => {
    const cases = [
      ['{"detail": "AI 服务不可用"}', "AI 服务不可用"],
      ['{"detail": {"code": 5}}', '{"code":5}'],
      ['{"other": 1}', '{"other": 1}'],
      ["plain failure", "plain failure"],
      ["", "common.unknownError"],
      [null, "common.unknownError"],
    ];
    for (const [error, text] of cases) {
      assert.deepEqual(
        statusLine({ ai_status: "error", ai_error: error }, [], t),
        { tab: "*active*", text: `session.errorPrefix${text}` },
        String(error),
      );
    }
  });
  test("an error is cut to 300 characters before it is parsed", () => {
    const long = JSON.stringify({ detail: "x".repeat(400) });
    assert.equal(errorDetail(long, "?"), long.slice(0, 300));
    assert.equal(errorDetail("é".repeat(301), "?"), "é".repeat(300));
  });
  test("job tabs", () => {
    assert.equal(jobTab("analyzing:a:b"), "a:b");
    assert.equal(jobTab("done"), null);
  });
});

describe("tab contents and the overwrite check", () => {
  const doc = {
    transcription_text: "",
    session_analysis_templates: [
      { session_template_id: "t1", result_markdown: "  " },
      { session_template_id: "t2", result_markdown: "result" },
    ],
    analysis_outputs: { t1: { markdown: "stored output" }, summary: { markdown: " " } },
    summary_markdown: "old summary",
    report_markdown: null,
  };
  const entries = templateEntries(doc);
  test("a template's result, else a stored output, else the fixed field", () => {
    assert.equal(tabContent(doc, entries, "transcript", "plain"), "plain");
    assert.equal(tabContent(doc, entries, "t2", ""), "result");
    assert.equal(tabContent(doc, entries, "t1", ""), "stored output");
    assert.equal(tabContent(doc, entries, "summary", ""), "old summary");
    assert.equal(tabContent(doc, entries, "report", ""), "");
    assert.equal(tabContent(doc, entries, "nothing", ""), "");
  });
  test("the full pipeline has content when anything of it exists", () => {
    const empty = {
      transcription_text: " ",
      session_analysis_templates: [{ session_template_id: "a", result_markdown: "" }],
      analysis_outputs: {},
    };
    const cases = [
      [empty, false],
      [{ ...empty, transcription_text: "说话人 1 [0-1]: hi" }, true],
      [{ ...empty, session_analysis_templates: [{ session_template_id: "a", result_markdown: "x" }] }, true],
      [{ ...empty, analysis_outputs: { k: { markdown: "x" } } }, true],
      [{ ...empty, analysis_outputs: { k: { markdown: " " } } }, false],
      [{ ...empty, review_markdown: "r" }, true],
      [{ ...empty, review_markdown: "" }, false],
      [{ ...empty, review_markdown: null }, false],
    ];
    for (const [d, has] of cases) assert.equal(pipelineHasContent(d, templateEntries(d)), has, JSON.stringify(d));
  });
});

describe("failure texts for toasts", () => {
  test("the string detail, else the message, else nothing", () => {
    const withDetail = Object.assign(new Error("Conflict"), {
      response: { status: 409, data: { detail: "已有任务进行中" } },
    });
    const objectDetail = Object.assign(new Error("[object detail]"), {
      response: { status: 422, data: { detail: [1] } },
    });
    assert.equal(failureDetail(withDetail), "已有任务进行中");
    assert.equal(failureDetail(objectDetail), "[object detail]");
    assert.equal(failureDetail(new Error("")), "");
    assert.equal(failureDetail("refused"), "refused");
    assert.equal(failureDetail(null), "");
  });
});

describe("the transcript's scroll state across renders", () => {
  const cases = [
    // [what, before, after, expected top]
    [
      "stuck to the bottom follows the new bottom",
      { scrollTop: 880, scrollHeight: 1000, clientHeight: 100 },
      { scrollHeight: 1500, clientHeight: 100 },
      1400,
    ],
    [
      "24 px from the bottom still counts as stuck",
      { scrollTop: 876, scrollHeight: 1000, clientHeight: 100 },
      { scrollHeight: 1500, clientHeight: 100 },
      1400,
    ],
    [
      "25 px from the bottom keeps its place",
      { scrollTop: 875, scrollHeight: 1000, clientHeight: 100 },
      { scrollHeight: 1500, clientHeight: 100 },
      875,
    ],
    [
      "at the top stays at the top",
      { scrollTop: 0, scrollHeight: 110, clientHeight: 100 },
      { scrollHeight: 500, clientHeight: 100 },
      0,
    ],
    [
      "a short range never sticks",
      { scrollTop: 20, scrollHeight: 120, clientHeight: 100 },
      { scrollHeight: 500, clientHeight: 100 },
      20,
    ],
    [
      "a shorter text clamps the position",
      { scrollTop: 600, scrollHeight: 1000, clientHeight: 100 },
      { scrollHeight: 300, clientHeight: 100 },
      200,
    ],
    [
      "a position beyond the range is clamped first",
      { scrollTop: 5000, scrollHeight: 1000, clientHeight: 100 },
      { scrollHeight: 2000, clientHeight: 100 },
      1900,
    ],
  ];
  for (const [what, before, after, top] of cases) {
    test(what, () => assert.equal(restoredScrollTop(saveScroll(before), after), top));
  }
});

describe("the template library", () => {
  test("entries are normalised from their several spellings", () => {
    const answer = {
      templates: [
        { id: " a ", title: " Title ", task_prompt: "do" },
        { template_id: "b", name: "Named", prompt: "p" },
        { source_template_id: "c" },
        { id: "  ", template_id: "d" },
        { title: "no id" },
        "text",
        null,
        [],
      ],
    };
    assert.deepEqual(libraryTemplates(answer), [
      { id: "a", title: "Title", task_prompt: "do" },
      { id: "b", title: "Named", task_prompt: "p" },
      { id: "c", title: "", task_prompt: "" },
      { id: "d", title: "", task_prompt: "" },
    ]);
    assert.deepEqual(libraryTemplates({ templates: {} }), []);
    assert.deepEqual(libraryTemplates(null), []);
  });
  test("only ids and titles decide whether the list changed", () => {
    const one = [{ id: "a", title: "A", task_prompt: "x" }];
    assert.equal(libraryKey(one), libraryKey([{ id: "a", title: "A", task_prompt: "changed" }]));
    assert.notEqual(libraryKey(one), libraryKey([{ id: "a", title: "B", task_prompt: "x" }]));
  });
});
