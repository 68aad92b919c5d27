import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  checkFeedbackText,
  clientRequestId,
  feedbackBody,
  platformText,
  refusalLogText,
  refusalText,
} from "../../src/dialogs/feedback-rules.js";

describe("feedback text check", () => {
  const cases = [
    ["", { error: "feedback.emptyBody" }],
    [" \n\t ", { error: "feedback.emptyBody" }],
    ["  broken mic \n", { body: "broken mic" }],
    [` ${"a".repeat(5000)} `, { body: "a".repeat(5000) }],
    ["a".repeat(5001), { error: "feedback.tooLong", params: { max: 5000 } }],
    // Characters outside the BMP count two units each.
    ["😀".repeat(2500), { body: "😀".repeat(2500) }],
    [`${"😀".repeat(2500)}a`, { error: "feedback.tooLong", params: { max: 5000 } }],
  ];
  for (const [text, want] of cases) {
    test(`${JSON.stringify(text.slice(0, 12))}… (${text.length} units)`, () =>
      assert.deepEqual(checkFeedbackText(text), want));
  }
});

describe("platform text", () => {
  test("joins what is not empty and cuts at 200 units", () => {
    assert.equal(platformText("Mozilla/5.0 (X11)", "Linux x86_64"), "Mozilla/5.0 (X11) | Linux x86_64");
    assert.equal(platformText("", "Linux x86_64"), "Linux x86_64");
    assert.equal(platformText("UA", ""), "UA");
    assert.equal(platformText(undefined, undefined), "");
    assert.equal(platformText("u".repeat(300), "Linux"), "u".repeat(200));
    assert.equal(platformText(`${"u".repeat(199)}😀`, ""), "u".repeat(199), "no half of a surrogate pair");
  });
});

describe("client request id", () => {
  test("time and up to eight hex digits of the fraction", () => {
    assert.equal(clientRequestId(1760000000123, 0.5), "fb-1760000000123-8");
    assert.match(clientRequestId(1, 0.123456789), /^fb-1-[0-9a-f]{8}$/);
    assert.equal(clientRequestId(1, 0), "fb-1-");
  });
});

describe("feedback body", () => {
  const given = {
    body: "麦克风没有声音",
    email: "  user@example.com ",
    version: "1.1.4",
    userAgent: "UA",
    platform: "Linux",
    locale: "fr-FR",
    nowMs: 1760000000123,
    fraction: 0.5,
    summary: "[2026-01-01T00:00:00.000Z] main-app: boom",
    logRef: "/home/u/Downloads/kestan-client-errors.log",
  };

  test("has the nine keys in order with their values", () => {
    const body = feedbackBody(given);
    assert.deepEqual(Object.keys(body), [
      "body",
      "contact_email",
      "app_version",
      "platform",
      "client_locale",
      "source",
      "client_request_id",
      "client_error_summary",
      "client_log_ref",
    ]);
    assert.deepEqual(body, {
      body: "麦克风没有声音",
      contact_email: "user@example.com",
      app_version: "1.1.4",
      platform: "UA | Linux",
      client_locale: "fr-FR",
      source: "desktop",
      client_request_id: "fb-1760000000123-8",
      client_error_summary: "[2026-01-01T00:00:00.000Z] main-app: boom",
      client_log_ref: "/home/u/Downloads/kestan-client-errors.log",
    });
  });

  test("an empty address, no version, no locale and no export give null and empty texts", () => {
    const body = feedbackBody({
      ...given,
      email: "   ",
      version: undefined,
      locale: undefined,
      summary: "",
      logRef: null,
    });
    assert.equal(body.contact_email, null);
    assert.equal(body.app_version, "");
    assert.equal(body.client_locale, "");
    assert.equal(body.client_error_summary, "");
    assert.equal(body.client_log_ref, null);
  });
});

describe("refusal text", () => {
  const translate = (key, params) => `${key}${params ? JSON.stringify(params) : ""}`;
  test("the catalogue's sentence for the person, the answer's text for the log", () => {
    const detail = '{"detail":"反馈服务连接失败: connection refused"}';
    const cases = [
      [502, detail, "notice.feedbackUnreachable", `status 502: ${detail}`],
      [503, "", "notice.feedbackUnreachable", "status 503"],
      [504, " \n", "notice.feedbackUnreachable", "status 504"],
      [
        401,
        '{"detail":"invalid token"}',
        'feedback.failedWithStatus{"status":401}',
        'status 401: {"detail":"invalid token"}',
      ],
      [413, undefined, 'feedback.failedWithStatus{"status":413}', "status 413"],
    ];
    for (const [status, body, shown, logged] of cases) {
      assert.equal(refusalText(status, translate), shown, String(status));
      assert.equal(refusalLogText(status, body), logged, String(status));
    }
  });
});
