// Every address of the local API that the pages use, built in one place. Values that go into
// a path (session ids, template keys, media pieces) are encoded here and nowhere else.
import { apiBase } from "./native.js";

const piece = (value) => encodeURIComponent(String(value));

// Path pieces, each encoded, joined with "/".
export function encodePieces(pieces) {
  return pieces.map(piece).join("/");
}
const at = (path) => `${apiBase}${path}`;
const session = (id) => `/api/sessions/${piece(id)}`;

export const routes = Object.freeze({
  status: () => at("/api/status"),
  updateMeta: () => at("/api/update/meta"),
  config: () => at("/api/config"),
  hotwords: () => at("/api/hotwords"),
  volumeData: () => at("/api/volume_data"),
  previewRangeSegments: () => at("/api/preview_range_segments"),
  analyticsTrack: () => at("/api/analytics/track"),
  feedbackSubmit: () => at("/api/feedback/submit"),
  analysisTemplates: () => at("/api/analysis-templates"),
  sessions: () => at("/api/sessions"),
  session: (id) => at(session(id)),
  sessionTranscription: (id) => at(`${session(id)}/transcription`),
  sessionWaveform: (id) => at(`${session(id)}/waveform`),
  // action: "run", "transcribe", "analyze" or "identify-self".
  sessionAi: (id, action) => at(`${session(id)}/ai/${action}`),
  sessionTemplatesAdd: (id) => at(`${session(id)}/analysis-templates/add`),
  sessionTemplate: (id, key) => at(`${session(id)}/analysis-templates/${piece(key)}`),
  sessionTemplateSync: (id, key) => at(`${session(id)}/analysis-templates/${piece(key)}/sync`),
  // The /media/ path of a file given as its path pieces, each encoded.
  mediaPath: (pieces) => `/media/${encodePieces(pieces)}`,
  media: (pieces) => at(`/media/${encodePieces(pieces)}`),
});
