// A long AI result as a model writes one: numbered sections of headings, paragraphs with
// emphasis, code and web links, lists and a table, each section's last paragraph ending in its
// own closing word, so a reader can tell the whole result is there. Grows to about `bytes`.
const PARAGRAPHS = [
  "The team agreed to move the launch by one week so that the **design review** can happen on Thursday.",
  "需要再确认一下预算的分配，下午和财务部门联系，并把结果写进 `shared/plan.md`。",
  "نعم، سأرسل التقرير بعد الاجتماع مباشرة، مع ملاحظات الفريق حول الجدول الزمني.",
  "Customer feedback points to the export flow; see [the notes](https://example.com/notes) for the details.",
];

export function longResult(bytes = 200_000) {
  const parts = [];
  let size = 0;
  for (let n = 1; size < bytes; n += 1) {
    const section = [
      `## Section ${n}: findings`,
      PARAGRAPHS[n % PARAGRAPHS.length],
      `- Action ${n}.1: follow up with *the owner*\n- Action ${n}.2: check the numbers\n  - a nested point`,
      n % 5 === 0
        ? `| Item | Owner | Due |\n| --- | --- | --- |\n| ${n} | Ann | Friday |\n| ${n + 1} | Li | Monday |`
        : "",
      `${PARAGRAPHS[(n + 1) % PARAGRAPHS.length]}\nA second line of the paragraph, end of section ${n}.`,
    ]
      .filter(Boolean)
      .join("\n\n");
    parts.push(section);
    size += section.length + 2;
  }
  return parts.join("\n\n");
}
