// The main page with sessions to work on: the fake API answers the list, each session's
// document, transcript and waveform, and the template library; helpers open a session the way
// the user does and read the toasts.

export function listItem(id, fields = {}) {
  return {
    id,
    name: `Session ${id}`,
    start_time: 1735787045,
    end_time: 1735787105,
    file_path: `/home/u/.local/share/com.tovix.kestan/datas/Sessions/session_${id}.m4a`,
    created_at: "2025-01-02 03:04:05",
    ai_status: "done",
    ai_error: null,
    ...fields,
  };
}

export function sessionDoc(item, fields = {}) {
  return {
    ...item,
    transcription_text: "",
    speaker_identity: null,
    analysis_outputs: {},
    summary_markdown: null,
    report_markdown: null,
    methodology_markdown: null,
    review_markdown: null,
    session_analysis_templates: [],
    analysis_template_states: [],
    ...fields,
  };
}

export function templateEntry(id, title, resultMarkdown, sourceTemplateId = null) {
  return {
    session_template_id: id,
    source_template_id: sourceTemplateId,
    title,
    status: resultMarkdown ? "done" : "idle",
    result_markdown: resultMarkdown,
    prompt_fingerprint: null,
    last_error: null,
    stale: false,
  };
}

// A tenth of a second of silence, 8 kHz mono 16-bit, for the player to load.
function silentWav() {
  const samples = 800;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

// sessions: [{item, doc}]. The list lives in api.state.sessions and the documents in
// api.state.docs, so a test may change them.
export function serveSessions(api, sessions, { templates = [] } = {}) {
  api.state.sessions = sessions.map((s) => s.item);
  api.state.docs = new Map(sessions.map((s) => [String(s.item.id), s.doc]));
  api.state.templates = templates;
  for (const { item } of sessions) {
    const id = String(item.id);
    const path = `/api/sessions/${id}`;
    api.route("GET", path, (req, state) => {
      const doc = state.docs.get(id);
      return doc ? { status: 200, body: doc } : { status: 404, body: { detail: "Session not found" } };
    });
    api.route("GET", `${path}/transcription`, (req, state) => ({
      status: 200,
      body: { transcription_text: state.docs.get(id)?.transcription_text ?? null },
    }));
    api.route("GET", `${path}/waveform`, () => ({ status: 200, body: { duration: 0, peaks: [] } }));
    const media = String(item.file_path ?? "").match(/\/datas\/(.+)$/)?.[1];
    if (media)
      api.route("GET", `/media/${media}`, () => ({
        status: 200,
        body: silentWav(),
        headers: { "Content-Type": "audio/wav" },
      }));
    // Rename and delete as the program does them: a trimmed name, the row gone.
    api.route("PATCH", path, (req, state) => {
      const name = String(JSON.parse(req.body || "{}").name ?? "").trim();
      if (!name) return { status: 400, body: { detail: "名称不能为空" } };
      const row = state.sessions.find((r) => String(r.id) === id);
      if (!row) return { status: 404, body: { detail: "Session not found" } };
      row.name = name;
      const doc = state.docs.get(id);
      if (doc) doc.name = name;
      return { status: 200, body: doc ?? row };
    });
    api.route("DELETE", path, (req, state) => {
      if (!state.sessions.some((r) => String(r.id) === id))
        return { status: 404, body: { detail: "Session not found" } };
      state.sessions = state.sessions.filter((r) => String(r.id) !== id);
      state.docs.delete(id);
      return { status: 200, body: { status: "ok" } };
    });
  }
}

// Clicks the session's row and waits until its panel shows the document.
export async function openSession(page, id) {
  await page.click(`.session-item[data-id="${id}"]`);
  await page.waitForFunction(() => {
    const details = document.getElementById("session-details");
    return (
      details &&
      !details.hidden &&
      document.querySelector("#session-ai-tab-strip [role='tab'], #session-ai-tab-strip button")
    );
  });
}

export function toasts(page) {
  return page.$$eval("#toast-container .toast", (nodes) => nodes.map((n) => n.textContent));
}

export async function waitForToast(page, text) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll("#toast-container .toast")].some((n) => n.textContent === t),
    text,
  );
}
