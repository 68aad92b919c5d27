import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { MemoryStorage } from "../support/globals.js";

const storage = new MemoryStorage();
globalThis.localStorage = storage;
const i18n = await import("../../src/shared/i18n.js");
const { chooseLanguage, getLanguage, initI18n, onLanguageChange, setLanguage, translate } = i18n;

describe("choosing the page language", () => {
  const cases = [
    {
      name: "the injected code wins over the stored one and the browser",
      given: { injected: "ar", stored: "zh-CN", languages: ["en"] },
      want: "ar",
    },
    {
      name: "an invalid injected code falls through to the stored one",
      given: { injected: "zh", stored: "en", languages: ["ar"] },
      want: "en",
    },
    {
      name: "an invalid stored code falls through to the browser",
      given: { stored: "zh-cn", languages: ["zh-TW"] },
      want: "zh-CN",
    },
    {
      name: "a later zh entry wins over an earlier ar entry",
      given: { languages: ["ar-EG", "fr", "zh-TW"] },
      want: "zh-CN",
    },
    { name: "an Arabic entry alone gives ar", given: { languages: ["AR"] }, want: "ar" },
    { name: "a French entry alone gives en", given: { languages: ["fr-FR"] }, want: "en" },
    {
      name: "an empty list takes the single preferred language",
      given: { languages: [], language: "zh-HK" },
      want: "zh-CN",
    },
    { name: "nothing at all gives en", given: {}, want: "en" },
    {
      name: "en-US is not a code but its browser entry gives en",
      given: { injected: "en-US", languages: ["en-US"] },
      want: "en",
    },
  ];
  for (const { name, given, want } of cases) {
    test(name, () => assert.equal(chooseLanguage(given), want));
  }
});

describe("the language preference", () => {
  test("is read as the native side reads it, so menus and pages agree", () => {
    // The cases of the native rule's own test, plus the codes the pages write.
    const cases = [
      ["  ZH-TW ", "zh-CN"],
      ["zh", "zh-CN"],
      ["zh-CN", "zh-CN"],
      ["zh_cn", "en"],
      ["ar-EG", "ar"],
      ["ar", "ar"],
      ["arabic", "en"],
      ["", "en"],
      ["en", "en"],
      [5, null],
      [null, null],
      [undefined, null],
    ];
    for (const [value, want] of cases) assert.equal(i18n.languageFromPreference(value), want, String(value));
  });
});

describe("translate", () => {
  beforeEach(() => setLanguage("en"));

  const cases = [
    ["fills a placeholder", "session.deletedTemplateTitle", { id: 3 }, "Deleted template #3"],
    ["keeps a placeholder without params", "session.deletedTemplateTitle", undefined, "Deleted template #{id}"],
    ["ignores params the text does not name", "session.deletedTemplateTitle", { other: 1 }, "Deleted template #{id}"],
    ["writes 0 as 0", "hotwords.count", { count: 0 }, "0 hotwords"],
    [
      "fills every placeholder of a text",
      "voiceProfile.currentThresholdWithUpdatedAt",
      { threshold: "0.90", updatedAt: "today" },
      "Current threshold 0.90 · Updated at today",
    ],
    [
      "does not fill from inherited members",
      "session.deletedTemplateTitle",
      Object.create({ id: 7 }),
      "Deleted template #{id}",
    ],
    [
      "does not fill again inside a filled value",
      "session.deletedTemplateTitle",
      { id: "{id}" },
      "Deleted template #{id}",
    ],
    ["gives the key of a missing text", "session.noSuchKey", undefined, "session.noSuchKey"],
    ["gives the key of a group", "session", undefined, "session"],
    ["gives the key of a nested group", "auth.errors", undefined, "auth.errors"],
    [
      "walks one level deeper for the sign-in errors",
      "auth.errors.network",
      undefined,
      "Network connection failed. Please check your network.",
    ],
    ["gives the key when walking past a text", "common.cancel.more", undefined, "common.cancel.more"],
    ["does not walk into object internals", "session.constructor", undefined, "session.constructor"],
    ["does not walk into the prototype", "__proto__.toString", undefined, "__proto__.toString"],
  ];
  for (const [name, key, params, want] of cases) {
    test(name, () => assert.equal(translate(key, params), want));
  }

  test("has no fallback to another language", () => {
    setLanguage("zh-CN");
    assert.equal(translate("common.cancel"), "取消");
    assert.equal(translate("session.noSuchKey"), "session.noSuchKey");
  });
});

describe("switching the language", () => {
  test("invalid codes mean English, the current code changes nothing", () => {
    setLanguage("ar");
    const heard = [];
    const stop = onLanguageChange((code) => heard.push(["first", code]));
    onLanguageChange((code) => heard.push(["second", code]));

    setLanguage("zh");
    assert.equal(getLanguage(), "en");
    assert.equal(storage.getItem("kestan.language"), "en");
    storage.setItem("kestan.language", "marker");
    setLanguage("en");
    setLanguage(undefined);
    assert.equal(storage.getItem("kestan.language"), "marker", "a no-op switch stores nothing");
    stop();
    setLanguage("zh-CN");
    assert.deepEqual(heard, [
      ["first", "en"],
      ["second", "en"],
      ["second", "zh-CN"],
    ]);
  });

  test("start-up takes the injected code and stores it", () => {
    globalThis.__KESTAN_LANGUAGE__ = "ar";
    storage.setItem("kestan.language", "zh-CN");
    initI18n();
    assert.equal(getLanguage(), "ar");
    assert.equal(storage.getItem("kestan.language"), "ar");
    delete globalThis.__KESTAN_LANGUAGE__;
  });

  test("start-up without storage still picks and uses a language", () => {
    storage.failing = true;
    try {
      initI18n();
      assert.equal(getLanguage(), "en");
      setLanguage("zh-CN");
      assert.equal(translate("common.close"), "关闭");
    } finally {
      storage.failing = false;
    }
  });
});
