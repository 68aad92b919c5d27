// The fake API that the WebKitGTK bench (build/bench/webkit_pages_bench) points its window at:
// a session list, one session with a long transcript, one with a long AI result, answered as
// the page tests answer them. Writes its port on fd 3 (or stdout) once it listens, then serves
// until it is ended. A scene sets the stage for a screenshot: "full-disk" (the recorder paused
// by a full disk) or "marks" (names with the merge's marks, an interrupted job, a note line).
//   node bench/webkit-api.js TOKEN [sessions=3] [transcript lines=0] [AI result kB=0] [scene]
import { writeSync } from "node:fs";

import { startFakeApi } from "../tests/support/fake-api.js";
import { longTranscript } from "../tests/support/long-transcript.js";
import { listItem, serveSessions, sessionDoc, templateEntry } from "../tests/support/session-page.js";

const [token = "token", sessionCount = "3", lineCount = "0", resultKb = "0", scene = ""] = process.argv.slice(2);
const SESSIONS = Math.max(2, Number(sessionCount));
const LINES = Number(lineCount);
const RESULT_BYTES = Number(resultKb) * 1000;
const NAMES = ["Weekly sync", "Interview", "Design review", "1:1", "Standup", "Customer call"];

// The long transcript, with a rare word's prefixes on four lines of its second half, so each
// letter typed of "quok" finds fewer hits than the one before (4, 3, 2, 1): every keystroke
// changes the find bar's count. No other line holds a "q".
const RARE_LINES = { quokka: 0.5, quoll: 0.6, quiet: 0.7, qat: 0.8 };

function transcript(lines) {
  const rows = longTranscript(lines).split("\n");
  if (lines >= 10) {
    for (const [word, at] of Object.entries(RARE_LINES)) rows[Math.floor(lines * at)] += ` ${word}`;
  }
  return rows.join("\n");
}

// Headings, paragraphs, lists and a table in turn until the size is reached; the last
// paragraph says it is the end.
function aiResult(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 1; size < bytes; i += 1) {
    const part =
      `## Topic ${i}\n\n` +
      `The team went over item ${i} of the plan: the numbers for the last two weeks, the open questions ` +
      `and who follows up. **Decision:** keep the launch date, review again on Thursday.\n\n` +
      `- Owner: person ${i % 7}\n- Due: week ${i % 52}\n- Risk: ${i % 3 === 0 ? "high" : "low"}\n\n` +
      `| step | who | when |\n| --- | --- | --- |\n| draft ${i} | Ann | Monday |\n| review ${i} | Bo | Friday |\n\n`;
    parts.push(part);
    size += Buffer.byteLength(part);
  }
  parts.push("End of the minutes.\n");
  return parts.join("");
}

const start = 1735787045;
const sessions = [];
for (let i = 0; i < SESSIONS; i += 1) {
  const id = SESSIONS - i;
  const item = listItem(id, {
    name: `Meeting ${id}: ${NAMES[i % NAMES.length]}`,
    start_time: start - i * 3600,
    end_time: start - i * 3600 + 1800,
  });
  const fields = {};
  if (scene === "marks") {
    // Short names, so the list shows the marks whole.
    item.name = NAMES[i % NAMES.length] + (id === 1 ? " (音频处理失败)" : "");
    if (id % 3 === 0) item.name += " (无音频数据)";
    if (id % 3 === 2 && id > 2) item.name += " (音频处理失败)";
    if (id % 3 !== 1 && id > 2) item.file_path = "";
    if (id === 1) {
      Object.assign(fields, { ai_status: "error", ai_error: "应用异常退出，任务已中断" });
      fields.transcription_text = `${longTranscript(6)}\n(the recording was cut here)`;
    }
  }
  if (id === 1 && LINES > 0) fields.transcription_text = transcript(LINES);
  if (id === 2 && RESULT_BYTES > 0)
    fields.session_analysis_templates = [templateEntry("st-1", "Minutes", aiResult(RESULT_BYTES))];
  sessions.push({ item, doc: sessionDoc(item, fields) });
}

const api = await startFakeApi({ token });
serveSessions(api, sessions);
if (scene === "full-disk") {
  // As the route answers after a low-disk stop; the error stays in every answer here.
  Object.assign(api.state.status, { state: "idle", level: 0.0123, noise_floor: 0.002, snr: 6.2 });
  Object.assign(api.state.status, { disk_low: true, error: "disk_full" });
}
// A long run polls the status four times a second: its requests are not kept.
api.requests.push = () => 0;

const line = `${api.port}\n`;
try {
  writeSync(3, line);
} catch {
  process.stdout.write(line);
}
