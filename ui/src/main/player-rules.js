// The session player's arithmetic, without a DOM.

// "mm:ss" with whole minutes that do not wrap at the hour; a value that is not a number is 0.
export function clockLabel(seconds) {
  const value = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const minutes = Math.floor(value / 60);
  const rest = Math.floor(value - minutes * 60);
  return `${String(minutes).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
}

// A transcript time as a start: negative and invalid values are 0.
export function startSeconds(value) {
  const t = Number(value);
  return Number.isFinite(t) && t > 0 ? t : 0;
}

// A position as a fraction of the duration, within 0..1.
export function seekFraction(position, duration) {
  if (!(duration > 0)) return 0;
  return Math.min(1, Math.max(0, position / duration));
}

// Precomputed peaks count only when there are some and the duration is known.
export function usablePeaks(answer) {
  const peaks = answer?.peaks;
  const duration = Number(answer?.duration);
  if (!Array.isArray(peaks) || peaks.length === 0 || !(duration > 0)) return null;
  return { peaks: peaks.map((peak) => Number(peak) || 0), duration };
}
