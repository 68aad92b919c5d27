// The session audio player with its waveform and fallback element, and the transcript view.
export function wireFallbackAudio() {}
export function pauseSessionPlayback() {}
// Takes the accent colour in force for the waveform's progress and cursor.
export function applyPlayerAccent() {}
