import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { defuseMarkup, sanitizedHtml, webLink } from "../../src/main/markdown.js";

describe("links in AI results", () => {
  test("only absolute web addresses stay links", () => {
    const cases = [
      ["https://example.com/a?b=1", "https://example.com/a?b=1"],
      ["  HTTP://Example.com  ", "http://example.com/"],
      ["http:example.com", "http://example.com/"],
      ["javascript:alert(1)", null],
      [" JaVaScRiPt:alert(1)", null],
      ["java\tscript:alert(1)", null],
      ["data:text/html,<b>x</b>", null],
      ["vbscript:msgbox(1)", null],
      ["mailto:ann@example.com", null],
      ["file:///etc/passwd", null],
      ["kestan://localhost/index.html", null],
      ["/relative/path", null],
      ["#fragment", null],
      ["javascript%3Aalert(1)", null],
      ["", null],
      [null, null],
    ];
    for (const [href, kept] of cases) assert.equal(webLink(href), kept, String(href));
  });
});

describe("markup defused before it is parsed", () => {
  test("handler attributes and document elements are renamed inside tags only", () => {
    const cases = [
      ['<img src=x onerror="a()">', '<img src=x data-defused-onerror="a()">'],
      ["<img/src=x/onerror=a()>", "<img/src=x/data-defused-onerror=a()>"],
      ['<p title="x"ONCLICK=a()>t</p>', '<p title="x"data-defused-onCLICK=a()>t</p>'],
      ["<svg><animate onbegin = a()></svg>", "<svg><animate data-defused-onbegin = a()></svg>"],
      ['<base href="https://evil.example/">', '<defused-base href="https://evil.example/">'],
      [
        "<META http-equiv=refresh content=0><link rel=stylesheet href=x></link>",
        "<defused-META http-equiv=refresh content=0><defused-link rel=stylesheet href=x></defused-link>",
      ],
      ["text with one=1 and onion = 2", "text with one=1 and onion = 2"],
      ["&lt;img src=x onerror=a()&gt;", "&lt;img src=x onerror=a()&gt;"],
      ["<baseline> <metadata>", "<baseline> <metadata>"],
    ];
    for (const [html, defused] of cases) assert.equal(defuseMarkup(html), defused, html);
  });
  test("without a page to parse in, nothing is rendered as markup", () => {
    assert.equal(sanitizedHtml("# title <script>x</script>"), null);
  });
});
