// Playing recorded audio from the level strip: a list of segments one after another with the
// playhead following, from a time up to now, and the arrow keys' seek while it plays.
import { failureText } from "../shared/native.js";
import { routes } from "../shared/routes.js";
import { translate } from "../shared/i18n.js";
import {
  SEEK_FALLBACK_MS,
  SEEK_STEP_S,
  TICK_MS,
  ZERO_OFFSET_S,
  mediaPieces,
  playFromStart,
  playheadTime,
  segmentDone,
} from "./strip-rules.js";

const nowSeconds = () => Date.now() / 1000;

function errorDetail(error, fallbackKey) {
  const detail = error?.response?.data?.detail;
  if (typeof detail === "string") return detail;
  return failureText(error) || translate(fallbackKey);
}

// deps: elements, api, mediaUrl, view (what the strip's parts share), canvas (the strip's
// canvas), showToast, pauseSessionPlayback.
export function createStripPreview(deps) {
  const { elements, api, mediaUrl, view, canvas, showToast, pauseSessionPlayback } = deps;
  const container = elements["waveform-container"] ?? null;
  const audio = elements["selection-preview-audio"] ?? null;
  const playback = {
    active: false,
    segments: [],
    index: 0,
    tickTimer: null,
    seekTimer: null,
    // Bumped by every load and stop, so a late event of an earlier segment does nothing.
    token: 0,
    seeking: false,
  };

  function clearPlaybackTimers() {
    clearInterval(playback.tickTimer);
    clearTimeout(playback.seekTimer);
    playback.tickTimer = null;
    playback.seekTimer = null;
  }

  function stopSelectionPreview() {
    clearPlaybackTimers();
    playback.active = false;
    playback.token += 1;
    if (audio) {
      audio.pause();
      if (audio.hasAttribute("src")) {
        audio.removeAttribute("src");
        audio.load();
      }
    }
    canvas.hidePlayhead();
  }

  function playSegments(segments) {
    stopSelectionPreview();
    if (!Array.isArray(segments) || segments.length === 0) {
      showToast(translate("waveform.noAudioInSelection"));
      return;
    }
    playback.active = true;
    playback.segments = segments;
    playback.index = 0;
    loadSegment();
  }

  function loadSegment() {
    const segment = playback.segments[playback.index];
    const token = ++playback.token;
    clearPlaybackTimers();
    audio.loop = false;
    audio.removeAttribute("loop");
    audio.src = mediaUrl(`${routes.media(mediaPieces(segment.media))}?t=${Date.now()}`);
    if (typeof segment.global_start === "number") canvas.showPlayhead(segment.global_start);
    let started = false;
    const begin = () => {
      if (started || token !== playback.token) return;
      started = true;
      clearTimeout(playback.seekTimer);
      const play = audio.play();
      if (play && typeof play.catch === "function")
        play.catch((error) => console.error("selection preview play()", error));
      playback.tickTimer = setInterval(() => tick(token), TICK_MS);
    };
    audio.addEventListener(
      "canplay",
      () => {
        if (token !== playback.token) return;
        const offset = Math.max(0, Number(segment.start) || 0);
        if (offset < ZERO_OFFSET_S) {
          begin();
          return;
        }
        audio.addEventListener("seeked", begin, { once: true });
        playback.seekTimer = setTimeout(begin, SEEK_FALLBACK_MS);
        try {
          audio.currentTime = offset;
        } catch (error) {
          console.error("selection preview seek", error);
          begin();
        }
      },
      { once: true },
    );
  }

  function tick(token) {
    if (token !== playback.token || !playback.active) return;
    const segment = playback.segments[playback.index];
    const position = audio.currentTime;
    view.playheadTime = playheadTime(segment, position);
    canvas.requestDraw();
    if (!segmentDone(segment, position, audio.duration)) return;
    clearPlaybackTimers();
    playback.index += 1;
    if (playback.index >= playback.segments.length) {
      playback.active = false;
      playback.token += 1;
      audio.pause();
      canvas.hidePlayhead();
      return;
    }
    const next = playback.segments[playback.index];
    if (typeof next.global_start === "number") canvas.showPlayhead(next.global_start);
    loadSegment();
  }

  // Plays what was recorded between two times (Unix seconds); a failure's toast begins with the
  // text of failureKey.
  async function playRange(start, end, failureKey) {
    try {
      const answer = await api.post(routes.previewRangeSegments(), { start_time: start, end_time: end });
      playSegments(answer.data?.segments);
    } catch (error) {
      showToast(translate(failureKey) + errorDetail(error, "common.requestFailed"));
    }
  }

  // Plays recorded audio from a time (Unix seconds) up to now.
  async function playFromTime(unixSeconds) {
    const now = nowSeconds();
    const start = playFromStart(unixSeconds, view.windowStart, view.windowEnd, now);
    if (start === null) {
      showToast(translate("waveform.noAudioAtCursor"));
      return;
    }
    pauseSessionPlayback();
    stopSelectionPreview();
    await playRange(start, now, "waveform.playFromHereFailedPrefix");
  }

  function onStripKey(event) {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    if (!playback.active || audio.paused) return;
    event.preventDefault();
    if (playback.seeking) return;
    playback.seeking = true;
    const target = view.playheadTime + (event.key === "ArrowLeft" ? -SEEK_STEP_S : SEEK_STEP_S);
    playFromTime(target)
      .catch((error) => console.error("wave keyboard seek failed", error))
      .finally(() => {
        playback.seeking = false;
      });
  }

  container?.addEventListener("keydown", onStripKey);
  audio.loop = false;
  audio.removeAttribute("loop");
  audio.addEventListener("error", () => {
    if (playback.active) console.error("selection preview audio error", audio.error);
  });
  audio.addEventListener("ended", () => {
    if (playback.active) return;
    audio.pause();
    audio.currentTime = 0;
  });

  return { stopSelectionPreview, playRange, playFromTime };
}
