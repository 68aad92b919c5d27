import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  compareVersions,
  displayName,
  durationBucket,
  initialOf,
  latencyBucket,
  quitMessage,
  resetPasswordUrl,
  signInErrorText,
  updateOffered,
  usageEvent,
  userKey,
} from "../../src/main/account-rules.js";
import { signInUrlUsable } from "../../src/main/sign-in-rules.js";
import { setLanguage, translate } from "../../src/shared/i18n.js";

function inLanguage(language) {
  setLanguage(language);
  return translate;
}

describe("the update offer", () => {
  const cases = [
    // current, latest, skipVersion, offered
    ["1.1.4", "1.2.0", undefined, true],
    ["1.1.4", "1.2.0", "1.2.0", false],
    ["1.1.4", "1.2.0", "1.1.9", true],
    ["1.1.4", "1.2.0", "not a version", true],
    ["1.1.4", "1.2.0-beta.1", undefined, true],
    ["1.2.0", "1.2.0-beta.1", undefined, false],
    ["1.1.4", "1.2.0+build.7", "1.2.0", false],
    ["1.1.4", "1.2", undefined, false],
    ["1.1.4", "v1.2.0", undefined, false],
    ["1.1.4", "1.2.0.1", undefined, false],
    ["1.1.4", "", undefined, false],
    ["", "1.2.0", undefined, false],
    ["1.1.4", "1.1.4", undefined, false],
    ["1.1.4", "1.1.3", undefined, false],
    ["1.9.0", "1.10.0", undefined, true],
    ["1.1.4", "1.1.10", undefined, true],
    ["1.1.4", "2.0.0", "1.1.9", true],
    ["1.1.4", "99999999999999999999.0.0", "99999999999999999998.0.0", true],
  ];
  for (const [current, latest, skipVersion, offered] of cases) {
    test(`${current || "(empty)"} → ${latest || "(empty)"}, skipped ${skipVersion ?? "none"}: ${offered ? "offered" : "not offered"}`, () => {
      assert.equal(updateOffered({ current, latest, skipVersion }), offered);
    });
  }

  test("versions compare field by field as numbers, suffixes ignored", () => {
    assert.equal(compareVersions("1.10.0", "1.9.9"), 1);
    assert.equal(compareVersions("1.2.0-beta.1", "1.2.0"), 0);
    assert.equal(compareVersions("0.0.1", "0.1.0"), -1);
    assert.equal(compareVersions("1.2", "1.2.0"), null);
    assert.equal(compareVersions("1.2.0\n", "1.2.0"), null);
  });
});

describe("usage buckets", () => {
  test("durations in seconds", () => {
    const table = [
      [0, "0-5m"],
      [299.999, "0-5m"],
      [300, "5-30m"],
      [1799, "5-30m"],
      [1800, "30m+"],
      [86_400, "30m+"],
      [-1, "unknown"],
      [Number.NaN, "unknown"],
      [Number.POSITIVE_INFINITY, "unknown"],
      ["300", "unknown"],
      [null, "unknown"],
      [undefined, "unknown"],
    ];
    for (const [seconds, bucket] of table) assert.equal(durationBucket(seconds), bucket, String(seconds));
  });

  test("latencies in milliseconds", () => {
    const table = [
      [0, "<10s"],
      [9_999, "<10s"],
      [10_000, "10-60s"],
      [59_999, "10-60s"],
      [60_000, "60s+"],
      [-0.5, "unknown"],
      [Number.NaN, "unknown"],
      [Number.NEGATIVE_INFINITY, "unknown"],
      ["10000", "unknown"],
    ];
    for (const [ms, bucket] of table) assert.equal(latencyBucket(ms), bucket, String(ms));
  });
});

describe("sign-in error texts", () => {
  test("each pattern in any letter case gives its text; no match shows the message", () => {
    const t = inLanguage("en");
    const table = [
      ["Invalid login credentials", "auth.errors.invalidCredentials"],
      ["INVALID LOGIN CREDENTIALS", "auth.errors.invalidCredentials"],
      ["AuthApiError: invalid Login Credentials.", "auth.errors.invalidCredentials"],
      ["Email not confirmed", "auth.errors.emailNotConfirmed"],
      ["User already registered", "auth.errors.userAlreadyRegistered"],
      ["Signup is disabled", "auth.errors.signupDisabled"],
      ["Password should be at least 6 characters.", "auth.errors.passwordTooShort"],
      ["password is TOO SHORT", "auth.errors.passwordTooShort"],
      ["Password\nmust be at least 8", "auth.errors.passwordTooShort"],
      ["Email rate limit exceeded", "auth.errors.rateLimit"],
      ["Unable to validate email address: invalid format", "auth.errors.invalidEmail"],
      ["email has the wrong FORMAT", "auth.errors.invalidEmail"],
      ["NetworkError when attempting to fetch resource.", "auth.errors.network"],
      ["auth not configured", "auth.errors.authNotConfigured"],
      // The first row that matches wins.
      ["Email not confirmed (invalid login credentials)", "auth.errors.invalidCredentials"],
      ["email not confirmed; password at least 6", "auth.errors.emailNotConfirmed"],
      ["", "common.operationFailed"],
      [undefined, "common.operationFailed"],
    ];
    for (const [message, key] of table) assert.equal(signInErrorText(message, t), t(key), String(message));
  });

  test("the words must come in order; anything else is shown as it came", () => {
    const t = inLanguage("en");
    for (const message of [
      "too short password",
      "invalid email",
      "format of the email",
      "Failed to fetch",
      "<b>odd</b>",
    ]) {
      assert.equal(signInErrorText(message, t), message);
    }
  });
});

describe("the quit question", () => {
  const table = [
    [{ recording: false, ai_busy: false }, "确定要退出吗？", "Are you sure you want to quit?"],
    [
      { recording: true, ai_busy: false },
      "正在录音，确定要退出吗？退出后任务将中断。",
      "Recording in progress. Are you sure you want to quit? Ongoing tasks will be interrupted.",
    ],
    [
      { recording: false, ai_busy: true },
      "有 AI 任务进行中，确定要退出吗？退出后任务将中断。",
      "AI tasks are running. Are you sure you want to quit? Ongoing tasks will be interrupted.",
    ],
    [
      { recording: true, ai_busy: true },
      "正在录音，有 AI 任务进行中，确定要退出吗？退出后任务将中断。",
      "Recording in progress, AI tasks are running. Are you sure you want to quit? Ongoing tasks will be interrupted.",
    ],
    [{ recording: "yes", ai_busy: 1 }, "确定要退出吗？", "Are you sure you want to quit?"],
    [null, "确定要退出吗？", "Are you sure you want to quit?"],
  ];
  for (const [payload, zh, en] of table) {
    test(JSON.stringify(payload), () => {
      assert.equal(quitMessage(payload, inLanguage("zh-CN")), zh);
      assert.equal(quitMessage(payload, inLanguage("en")), en);
    });
  }
});

describe("the signed-in user", () => {
  test("display name, initial and key", () => {
    const table = [
      [{ email: "ann@example.com", user_metadata: { full_name: "Ann Lee", name: "ann" } }, "Ann Lee", "A"],
      [{ email: "ann@example.com", user_metadata: { name: "ännchen" } }, "ännchen", "Ä"],
      [{ email: "bob@example.com", user_metadata: {} }, "bob", "B"],
      [{ email: "bob@example.com", user_metadata: { full_name: 7 } }, "bob", "B"],
      [{ email: "no-at-sign" }, "no-at-sign", "N"],
      [{ email: "", user_metadata: null }, "", "?"],
      [{ email: "x@y", user_metadata: { full_name: "𝒵eta" } }, "𝒵eta", "𝒵"],
    ];
    for (const [user, name, initial] of table) {
      assert.equal(displayName(user), name);
      assert.equal(initialOf(displayName(user)), initial);
    }
    assert.equal(userKey(null), null);
    assert.equal(userKey({ id: "u1", email: "a@b" }), "u1:a@b");
  });

  test("the password reset address", () => {
    assert.equal(
      resetPasswordUrl("https://ai.example.com//", " ann+1@example.com "),
      "https://ai.example.com/reset-password?email=ann%2B1%40example.com",
    );
    assert.equal(resetPasswordUrl("https://ai.example.com/base/", "  "), "https://ai.example.com/base/reset-password");
    assert.equal(resetPasswordUrl(undefined, ""), "http://127.0.0.1:8777/reset-password");
    assert.equal(resetPasswordUrl("", "a@b&c=d"), "http://127.0.0.1:8777/reset-password?email=a%40b%26c%3Dd");
  });
});

describe("usage event bodies", () => {
  const fixed = {
    now: () => Date.UTC(2026, 0, 2, 3, 4, 5, 6),
    fraction: () => 0.5,
    uuid: () => "5c3e0c3e-1111-4222-8333-944445555666",
  };

  test("keys in order, ids as text, props an object", () => {
    const body = usageEvent(
      { name: "analysis_started", userId: "u-1", sessionId: 42, props: { mode: "single", template_id: null } },
      fixed,
    );
    assert.deepEqual(Object.keys(body), [
      "event_id",
      "event_name",
      "event_time",
      "platform",
      "user_id",
      "session_id",
      "app_version",
      "props",
    ]);
    assert.deepEqual(body, {
      event_id: "5c3e0c3e-1111-4222-8333-944445555666",
      event_name: "analysis_started",
      event_time: "2026-01-02T03:04:05.006Z",
      platform: "desktop",
      user_id: "u-1",
      session_id: "42",
      app_version: null,
      props: { mode: "single", template_id: null },
    });
  });

  test("missing parts, a given time and the id without a UUID facility", () => {
    const body = usageEvent(
      { name: "x", props: [1, 2], time: "2025-05-05T00:00:00.000Z" },
      { ...fixed, uuid: undefined },
    );
    assert.equal(body.event_id, `evt-${fixed.now()}-8`);
    assert.equal(body.event_time, "2025-05-05T00:00:00.000Z");
    assert.equal(body.user_id, null);
    assert.equal(body.session_id, null);
    assert.deepEqual(body.props, {});
    assert.equal(usageEvent({ name: "x", sessionId: 0 }, fixed).session_id, "0");
  });
});

describe("the sign-in service address", () => {
  test("https anywhere, plain http only to this machine", () => {
    const table = [
      ["https://auth.example.com", true],
      ["https://auth.example.com/project/", true],
      ["http://127.0.0.1:54321", true],
      ["http://localhost:9999", true],
      ["http://[::1]:9999", true],
      ["http://auth.example.com", false],
      ["http://127.0.0.1.example.com", false],
      ["https://user:pw@auth.example.com", false],
      ["https://auth.example.com/?x=1", false],
      ["ftp://auth.example.com", false],
      ["auth.example.com", false],
      ["", false],
    ];
    for (const [url, usable] of table) assert.equal(signInUrlUsable(url), usable, url);
  });
});
