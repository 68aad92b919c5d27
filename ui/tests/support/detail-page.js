// The session detail under test: a page build with sign-in aimed at the fake sign-in service,
// sessions whose audio the fake API serves as small WAV files, and the panel's own probes.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { startHarness } from "./browser.js";
import { buildPages } from "./build-pages.js";
import { startFakeSignIn } from "./fake-sign-in.js";
import { SESSION_STORAGE_KEY } from "../../src/main/sign-in-client.js";
import { listItem, serveSessions } from "./session-page.js";

export const EMAIL = "ann@example.com";

// A mono 16-bit WAV of a quiet tone.
export function wav(seconds, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const bytes = Buffer.alloc(44 + samples * 2);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + samples * 2, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1)
    bytes.writeInt16LE(Math.round(Math.sin((i / rate) * 2 * Math.PI * 220) * 1500), 44 + i * 2);
  return bytes;
}

// The audio as a file server answers it, ranges included: without them the browser takes the
// file for a stream of unknown length.
export function mediaAnswer(bytes) {
  return (req) => {
    const range = /^bytes=(\d*)-(\d*)$/.exec(String(req.headers.range ?? ""));
    const headers = { "Content-Type": "audio/wav", "Accept-Ranges": "bytes" };
    if (!range) return { status: 200, body: bytes, headers };
    const start = range[1] === "" ? 0 : Number(range[1]);
    const end = range[2] === "" ? bytes.length - 1 : Math.min(Number(range[2]), bytes.length - 1);
    return {
      status: 206,
      body: bytes.subarray(start, end + 1),
      headers: { ...headers, "Content-Range": `bytes ${start}-${end}/${bytes.length}` },
    };
  };
}

// One harness over pages built with sign-in configured; `signedIn()` gives the local store
// of a page that starts signed in.
export async function startDetailHarness() {
  const signIn = await startFakeSignIn();
  signIn.addUser({ email: EMAIL, password: "secret-1" });
  const outDir = await mkdtemp(path.join(tmpdir(), "kestan-detail-pages-"));
  await buildPages({ outDir, signInUrl: signIn.url, signInKey: signIn.key });
  const harness = await startHarness({ dist: outDir, signInOrigin: signIn.url });
  signIn.allowedOrigin = harness.site.origin;
  return {
    ...harness,
    signIn,
    signedIn: () => ({ [SESSION_STORAGE_KEY]: JSON.stringify(signIn.issueSession(EMAIL)) }),
    async stop() {
      await harness.stop();
      await signIn.close();
      await rm(outDir, { recursive: true, force: true });
    },
  };
}

// A session item whose audio is a WAV of the data root's Sessions folder.
export function audioItem(id, fields = {}) {
  return listItem(id, {
    file_path: `/home/u/.local/share/com.tovix.kestan/datas/Sessions/session_${id}.wav`,
    ...fields,
  });
}

// The sessions of serveSessions, each with its audio and a waveform answer (peaks of `seconds`
// unless `waveform` says otherwise); the AI routes answer "started" and record nothing else.
export function serveDetail(api, sessions, { seconds = 10, waveform, media, templates = [] } = {}) {
  serveSessions(api, sessions, { templates });
  const audio = mediaAnswer(wav(seconds));
  for (const { item } of sessions) {
    const id = String(item.id);
    const base = `/api/sessions/${id}`;
    api.route(
      "GET",
      `${base}/waveform`,
      waveform ??
        (() => ({
          status: 200,
          body: { duration: seconds, peaks: Array.from({ length: 2400 }, (_, i) => (i % 7) / 7) },
        })),
    );
    api.route("GET", `/media/Sessions/session_${id}.wav`, media ?? audio);
    for (const route of ["ai/run", "ai/transcribe", "ai/analyze"]) {
      api.route("POST", `${base}/${route}`, () => ({ status: 200, body: { status: "started" } }));
    }
  }
  api.route("POST", "/api/analytics/track", () => ({ status: 200, body: { status: "ok" } }));
}

// Waits for a condition in the page; polled on a timer, since a paused page clock holds the
// animation frames that waiting would otherwise use.
export function until(page, condition, arg) {
  return page.waitForFunction(condition, arg, { polling: 20 });
}

// Moves a paused page clock in steps with a real pause between them, so the fake API's answers
// arrive before the page's own time-outs run out.
export async function advance(page, ms, step = 500) {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}

// Clicks the session's row; resolves once the panel's reads are done.
export async function openDetail(page, id) {
  await page.waitForSelector(`.session-item[data-id="${id}"]`);
  await page.click(`.session-item[data-id="${id}"]`);
  await until(page, () => {
    const area = document.querySelector("#session-ai-panel-transcript .session-transcript");
    return (
      area &&
      !area.classList.contains("session-transcript--silent-pending") &&
      !area.textContent.includes("Loading transcript")
    );
  });
}

// The id part of a tab's elements: the transcript's own, a template's key behind its prefix.
export function tabId(key) {
  return key === "transcript" ? key : `tpl-${encodeURIComponent(key)}`;
}

export function statusLine(page, tab) {
  return page.$eval(`#tab-ai-status-${tabId(tab)}`, (line) => line.textContent);
}

export function requestsTo(api, method, path) {
  return api.requests.filter((r) => r.method === method && r.path === path);
}

export function usageEvents(api, name) {
  return requestsTo(api, "POST", "/api/analytics/track")
    .map((r) => JSON.parse(r.body))
    .filter((e) => e.event_name === name);
}
