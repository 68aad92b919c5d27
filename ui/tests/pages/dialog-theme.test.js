// The theme dialog in headless Chromium against the fake shell: the stored theme marked, a
// pick sent through the bridge, the mark following the native side's announcements.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startHarness } from "../support/browser.js";

const PAGE = "theme-dialog.html";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// The rows as drawn: id, whether it carries the mark, and whether the ✓ can be seen.
function rows(page) {
  return page.$$eval(".theme-row", (els) =>
    els.map((el) => {
      const check = el.querySelector(".theme-check");
      return [
        el.dataset.themeId,
        el.classList.contains("current"),
        check.textContent === "✓" && getComputedStyle(check).visibility === "visible",
      ];
    }),
  );
}

async function marked(page) {
  return (await rows(page))
    .filter(([, current, visible]) => current || visible)
    .map(([id, current, visible]) => `${id}:${current}:${visible}`);
}

// The dialog's own colours, which no theme may change.
const ownColours = (page) =>
  page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return [
      document.documentElement.getAttribute("data-theme"),
      style("body").backgroundColor,
      style("h1").color,
      style("#btn-close").backgroundColor,
    ];
  });

async function openWith(prefs) {
  const s = await harness.open(PAGE, { shell: { "ui-prefs:get": prefs } });
  await s.page.setViewportSize({ width: 320, height: 440 });
  await s.page.waitForFunction(() => document.querySelectorAll(".theme-row").length === 6);
  return s;
}

describe("theme dialog", () => {
  test("marks the stored theme; a pick sends theme:apply and moves the ✓, the dialog's colours stay", async () => {
    const s = await openWith({ value: { theme: "green", language: "en" } });
    const { page } = s;
    assert.deepEqual(await s.calls("ui-prefs:get"), [{ channel: "ui-prefs:get" }], "asked without a payload");
    assert.deepEqual(await marked(page), ["green:true:true"]);
    const before = await ownColours(page);
    assert.equal(before[0], null);

    await page.click('.theme-row[data-theme-id="pink"]');
    assert.deepEqual(await marked(page), ["pink:true:true"]);
    assert.deepEqual(await s.calls("theme:apply"), [{ channel: "theme:apply", payload: { theme: "pink" } }]);
    // The native side's announcement of the same theme changes nothing.
    await s.emit("set-theme", "pink");
    assert.deepEqual(await marked(page), ["pink:true:true"]);
    assert.deepEqual(await ownColours(page), before);
    // The ✓ is drawn in the row's own colour.
    assert.equal(
      await page.$eval('.theme-row[data-theme-id="pink"] .theme-check', (el) => getComputedStyle(el).color),
      "rgb(236, 72, 153)",
    );
    // The browser's context menu is suppressed.
    assert.equal(
      await page.evaluate(
        () => !document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      ),
      true,
    );
    await s.close();
  });

  test("set-theme from another window moves the mark; an empty payload names nothing", async () => {
    const s = await openWith({ value: {} });
    const { page } = s;
    assert.deepEqual(await marked(page), ["blue:true:true"], "blue when nothing is stored");
    await s.emit("set-theme", "deep_dark");
    assert.deepEqual(await marked(page), ["deep_dark:true:true"]);
    await s.emit("set-theme", "");
    assert.deepEqual(await marked(page), ["deep_dark:true:true"]);
    await s.emit("set-theme", null);
    assert.deepEqual(await marked(page), ["deep_dark:true:true"]);
    assert.equal(await page.getAttribute("html", "data-theme"), null);
    assert.deepEqual(await s.calls("theme:apply"), [], "an announcement is not sent back");
    await s.close();
  });

  test("a stored theme outside the list marks no row; a failed read draws the list with blue", async () => {
    let s = await openWith({ value: { theme: "solarized" } });
    assert.deepEqual(await marked(s.page), []);
    await s.close();
    s = await openWith({ reject: "cannot create the folder" });
    assert.deepEqual(await marked(s.page), ["blue:true:true"]);
    await s.close();
  });

  test("a refused theme:apply keeps the pick drawn; close sends window:close and ignores a refusal", async () => {
    const s = await harness.open(PAGE, {
      shell: {
        "theme:apply": { reject: "ui-prefs.json: No space left on device" },
        "window:close": { reject: "no window" },
      },
    });
    const { page } = s;
    await page.waitForFunction(() => document.querySelectorAll(".theme-row").length === 6);
    await page.click('.theme-row[data-theme-id="warm_studio"]');
    await page.waitForFunction(() => window.__fakeShell.channelCalls("theme:apply").length === 1);
    assert.deepEqual(await marked(page), ["warm_studio:true:true"]);
    await page.click("#btn-close");
    await page.waitForFunction(() => window.__fakeShell.channelCalls("window:close").length === 1);
    assert.deepEqual(await s.calls("window:close"), [{ channel: "window:close", payload: { label: "theme-picker" } }]);
    await s.close();
  });

  test("set-language renames the rows and keeps the mark", async () => {
    const s = await openWith({ value: { theme: "minimal_mono" } });
    const { page } = s;
    await s.emit("set-language", "zh-CN");
    const names = await page.$$eval(".theme-name", (els) => els.map((el) => el.textContent));
    assert.deepEqual(names, ["默认蓝", "深邃紫", "暖橙", "极简墨", "翠绿", "粉红"]);
    assert.equal(await page.textContent("h1"), "主题色");
    assert.deepEqual(await marked(page), ["minimal_mono:true:true"]);
    await s.close();
  });
});
