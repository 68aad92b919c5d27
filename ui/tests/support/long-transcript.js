// A long meeting's transcript as the program stores it: three speakers in turn, lines of
// varied length in Chinese, English and Arabic, every 25th line holding the word "budget", a
// line every `secondsPerLine` seconds.
const TEXTS = [
  "我们先看一下这个季度的进度，然后再讨论下一步的安排。",
  "Right, the numbers for the last two weeks are in the shared folder.",
  "نعم، سأرسل التقرير بعد الاجتماع مباشرة.",
  "这个问题需要再确认一下，我下午和他们联系。",
  "Short one.",
  "If we move the launch by a week, the design review can happen on Thursday and the rest of the plan stays as it is.",
];

function clock(seconds) {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return [h, m, s].map((n) => String(n).padStart(2, "0")).join(":");
}

export function longTranscript(count, { secondsPerLine = 3 } = {}) {
  const time = Number.isInteger(secondsPerLine) ? clock : (seconds) => `${Math.round(seconds * 1000)}ms`;
  const lines = [];
  for (let i = 0; i < count; i += 1) {
    const text = i % 25 === 0 ? `line ${i}: the budget for item ${i}` : `${TEXTS[i % TEXTS.length]} (${i})`;
    const start = i * secondsPerLine;
    lines.push(`说话人 ${(i % 3) + 1} [${time(start)} – ${time(start + secondsPerLine)}]：${text}`);
  }
  return lines.join("\n");
}
