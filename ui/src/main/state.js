// What the main page's modules share. One instance for the life of the page; each field says
// who writes it.
export const mainState = {
  // The session list as GET /api/sessions last answered (sessions.js).
  sessions: [],
  // The open session's id and document, or null (detail.js).
  openSessionId: null,
  sessionDoc: null,
  // The stored path the session player was loaded from, or "" (player.js).
  loadedAudioPath: "",
  // What the open session had for audio when it was opened (detail-rules audioState).
  openAudioState: null,
  // The analysis-template library, GET /api/analysis-templates (detail.js).
  templateLibrary: [],
  // The last voice-profile:get answer, or null when none (page.js).
  voiceProfileStatus: null,
};
