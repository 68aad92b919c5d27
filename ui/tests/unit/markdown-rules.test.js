import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Marked } from "marked";

import { readFile } from "node:fs/promises";

import {
  blockGroups,
  mayDefineLinks,
  openedByBlock,
  openedElements,
  sourceChunks,
} from "../../src/main/markdown-rules.js";
import { longResult } from "../support/long-result.js";

const XSS = JSON.parse(await readFile(new URL("../fixtures/xss-markdown.json", import.meta.url), "utf8"));

const marked = new Marked({ gfm: true, breaks: true, async: false });

describe("raw HTML left open", () => {
  test("closing tags close what they match and all inside; void, ignored and stray tags open nothing", () => {
    const cases = [
      ["<details>", ["details"]],
      ["<details><summary>more</summary>inside</details>", []],
      ["<div><span>x", ["div", "span"]],
      ["<div><span>x</div>", []],
      ["</div>", []],
      ["<br><hr/><img src=x><input>", []],
      ["<body onload=x><html><head>", []],
      ['<a href="data:text/html,<script>x</script>">data</a>', []],
      ['<p title="</p><b>">x', ["p"]],
      ["<svg><animate dur=1s></svg>", []],
      ["<frameset><frame src=x></frameset>", []],
      ["<DIV>x</div>", []],
      ["a < b and c > d", []],
    ];
    for (const [html, open] of cases) assert.deepEqual(openedElements(html), open, html);
    assert.deepEqual(openedElements("</details>", ["details"]), [], "closes what an earlier block opened");
    assert.deepEqual(openedElements("<b>", ["div"]), ["div", "b"]);
  });

  test("a block's inline tags, items and cells count; code does not", () => {
    const open = (markdown) => marked.lexer(markdown).reduce((stack, block) => openedByBlock(block, stack), []);
    assert.deepEqual(open("text <span>x"), ["span"]);
    assert.deepEqual(open("- item <i>y</i>\n- <b>z"), ["b"]);
    assert.deepEqual(open("| a |\n|---|\n| <u>x |"), ["u"]);
    assert.deepEqual(open("`<div>` and\n\n```\n<div>\n```"), []);
    assert.deepEqual(open("<details>\n\n**x**\n\n</details>"), []);
  });
});

describe("pieces of a long result", () => {
  const sections = Array.from({ length: 60 }, (_, i) => `## Part ${i}\n\n${"Some words of text. ".repeat(40)}`);
  const source = sections.join("\n\n");

  test("every block once, in order, the first group small and the others about their size", () => {
    const groups = blockGroups(marked.lexer(source), 1000, 3000);
    assert.equal(
      groups
        .flat()
        .map((block) => block.raw)
        .join(""),
      source,
    );
    const sizes = groups.map((group) => group.reduce((sum, block) => sum + block.raw.length, 0));
    assert.ok(sizes[0] >= 1000 && sizes[0] < 3000, `first: ${sizes[0]}`);
    for (const size of sizes.slice(1, -1)) assert.ok(size >= 3000 && size < 3000 + 1000, `${size}`);
    assert.ok(groups.length > 5);
  });

  test("no group ends inside raw HTML that a later block closes; one long block stays whole", () => {
    const held = ["## Start\n\n<details>", ...sections.slice(0, 10), "</details>", ...sections.slice(10)].join("\n\n");
    const groups = blockGroups(marked.lexer(held), 1000, 3000);
    assert.equal(
      groups
        .flat()
        .map((block) => block.raw)
        .join(""),
      held,
    );
    const first = groups[0].map((block) => block.raw).join("");
    assert.ok(first.includes("<details>") && first.includes("</details>"), "the details element in one piece");
    const list = Array.from({ length: 400 }, (_, i) => `- item ${i}`).join("\n");
    const listed = blockGroups(marked.lexer(list), 1000, 3000);
    assert.equal(listed.length, 1);
    assert.deepEqual(blockGroups([], 1000, 3000), []);
  });
});

describe("reading a result in chunks", () => {
  // Read chunk by chunk, a text renders exactly as read whole.
  const renderedInChunks = (text, first, size) =>
    sourceChunks(text, first, size)
      .map((chunk) => marked.parser(marked.lexer(chunk)))
      .join("");
  const TRICKY = [
    "# a\n\n```\ncode\n\n# not a heading\n```\n\n~~~~\n```\n\nstill code\n~~~~\n\nafter",
    "<!--\n\n# hidden\n\n-->\n\nshown\n\n<pre>\n\n# in pre\n\n</pre>\n\n<script>\n\nx\n\n</script>\n\nend",
    "- a\n\n- b\n\n  more of b\n\nafter the list\n\n1. one\n\n2. two\n\n> quote\n\n> again\n\n    indented code\n\nplain",
    "<details>\n\n**inside**\n\n</details>\n\n| t | u |\n|---|---|\n| 1 | 2 |\n\nSetext\n===\n\n---\n\nlast",
  ];

  test("chunks join to the text and render as it does whole, at every size", () => {
    // A text that may define links is read whole (below), so the corpus goes without them.
    const corpus = XSS.map((entry) => entry.markdown);
    assert.ok(mayDefineLinks(corpus.join("\n\n")));
    const withoutDefinitions = corpus.filter((markdown) => !mayDefineLinks(markdown));
    assert.ok(withoutDefinitions.length >= corpus.length - 2);
    const texts = [...TRICKY, longResult(30_000), withoutDefinitions.join("\n\nA line between.\n\n")];
    for (const text of texts) {
      for (const [first, size] of [
        [1, 1],
        [40, 100],
        [4000, 8000],
      ]) {
        const chunks = sourceChunks(text, first, size);
        assert.equal(chunks.join(""), text);
        assert.equal(
          renderedInChunks(text, first, size),
          marked.parse(text),
          `${text.slice(0, 40)} at ${first}/${size}`,
        );
      }
    }
    assert.ok(sourceChunks(longResult(30_000), 4000, 8000).length >= 3, "a long result is cut");
    assert.deepEqual(sourceChunks("", 1, 1), []);
  });

  test("fences and raw HTML over blank lines are never cut; link definitions are seen", () => {
    const [fenced] = TRICKY;
    const chunks = sourceChunks(fenced, 1, 1);
    assert.ok(
      chunks.some((chunk) => chunk.includes("code\n\n# not a heading\n```")),
      chunks.join(" | "),
    );
    assert.ok(sourceChunks(TRICKY[1], 1, 1).some((chunk) => chunk.startsWith("<!--") && chunk.includes("-->")));
    for (const [text, has] of [
      ["see [x]\n\n[x]: https://example.com", true],
      ["> [x]: https://example.com", true],
      ["- [x]: https://example.com", true],
      ["[not a definition] here", false],
      ["plain", false],
    ])
      assert.equal(mayDefineLinks(text), has, text);
  });
});
