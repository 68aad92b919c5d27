// The waveform player behind the few operations the session player uses. wavesurfer.js draws
// and decodes; the media element it plays through is ours, kept in the container, so it can
// be stopped and released with the player.
import WaveSurfer from "wavesurfer.js";

// The player's events by the names the session player uses.
const EVENTS = { ready: "ready", error: "error", audioprocess: "audioprocess", seek: "seeking", finish: "finish" };

export function createWaveformPlayer(container, options) {
  const media = document.createElement("audio");
  media.preload = "metadata";
  media.hidden = true;
  media.className = "ws-media";
  container.append(media);
  const surfer = WaveSurfer.create({ ...options, container, media });
  let destroyed = false;

  return {
    media,
    load(url, peaks, duration) {
      const loading = peaks ? surfer.load(url, [peaks], duration) : surfer.load(url);
      // Failures arrive as the error event; a superseded load is not one.
      loading.catch(() => {});
    },
    play() {
      return surfer.play();
    },
    pause() {
      surfer.pause();
    },
    isPlaying() {
      return surfer.isPlaying();
    },
    seekTo(fraction) {
      surfer.seekTo(fraction);
    },
    currentTime() {
      return surfer.getCurrentTime();
    },
    duration() {
      return surfer.getDuration();
    },
    setOptions(changes) {
      surfer.setOptions(changes);
    },
    on(event, handler) {
      surfer.on(EVENTS[event], handler);
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      try {
        surfer.destroy();
      } finally {
        media.pause();
        // A decoded file plays from an address of our own page; it is released with the player.
        if (media.src.startsWith("blob:")) URL.revokeObjectURL(media.src);
        media.removeAttribute("src");
        media.load();
        media.remove();
      }
    },
  };
}
