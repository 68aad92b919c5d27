// The session audio player with its waveform and fallback element, and the transcript view.
import { routes } from "../shared/routes.js";
import { getLanguage, translate } from "../shared/i18n.js";
import { DEFAULT_ACCENT } from "../shared/theme.js";
import { playbackAddress } from "./media-rules.js";
import { clockLabel, seekFraction, startSeconds, usablePeaks } from "./player-rules.js";
import { foldCaseMaker } from "./search-rules.js";
import { searchTextMaker, transcriptLines, transcriptPlainText } from "./transcript.js";
import { buildMessageList, prepareMessageList } from "./transcript-list.js";
import { createWaveformPlayer } from "./waveform.js";
import { nextTask } from "../shared/tasks.js";

const FALLBACK_AFTER_MS = 12000;
const WAVEFORM_TIMEOUT_MS = 6000;
const WAVEFORM_BINS = 2400;

function accentColour() {
  const value = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
  return value || DEFAULT_ACCENT;
}

function bubbleOf(target) {
  const bubble = target instanceof Element ? target.closest(".transcript-bubble[data-start-sec]") : null;
  return bubble && bubble.closest(".transcript-chat-list") ? bubble : null;
}

// The transcript view of a session document: its plain text, searchable text and message
// list. A job's every re-read brings the same transcript again: the last view is kept while
// text, speaker identity and language stay the same.
let lastView = null;
function transcriptView(doc) {
  const text = doc?.transcription_text;
  const identity = JSON.stringify(doc?.speaker_identity ?? null);
  const language = getLanguage();
  if (lastView && lastView.text === text && lastView.identity === identity && lastView.language === language) {
    return lastView.view;
  }
  const lines = transcriptLines(text, doc?.speaker_identity);
  let plainText = null;
  const search = searchTextMaker(lines);
  const view = {
    get plainText() {
      return (plainText ??= transcriptPlainText(lines.all()));
    },
    searchable: () => search.result(),
    build: () => {
      const list = buildMessageList(document, lines);
      if (list) prepareSearch(search, () => lastView?.view === view);
      return list;
    },
    // Finds the lines and guesses their heights, ahead of build().
    prepare: () => prepareMessageList(lines),
    // The stored lines, by which the reader's place is found again in a new transcript.
    lines,
  };
  lastView = { text, identity, language, view };
  return view;
}

// What the find bar searches in a long transcript is made in short tasks once it shows, so a
// word typed soon after finds it made; a search before that makes the rest at once.
const SEARCH_LINES_PER_TASK = 2000;
const FOLDED_CHARS_PER_TASK = 200000;
function prepareSearch(search, current) {
  nextTask(function more() {
    if (!current()) return;
    if (search.step(SEARCH_LINES_PER_TASK)) {
      nextTask(more);
      return;
    }
    // Its lower case too, as the find bar compares in it.
    nextTask(() => {
      if (!current()) return;
      const fold = foldCaseMaker(search.result().text);
      nextTask(function folding() {
        if (current() && fold.step(FOLDED_CHARS_PER_TASK)) nextTask(folding);
      });
    });
  });
}

// deps: elements, api, state, showToast.
export function createPlayer(deps) {
  const { elements, api, state, showToast } = deps;
  const el = (id) => elements[id] ?? null;
  const fallbackAudio = () => el("session-fallback-audio");

  const player = {
    mode: "none", // none, loading, player or fallback
    instance: null,
    generation: 0,
    fallbackTimer: null,
    address: "",
    button: "play",
  };

  function showButton(shown) {
    const button = el("ws-play-pause");
    player.button = shown;
    if (!button) return;
    const label = translate(shown === "pause" ? "waveform.pause" : "waveform.play");
    button.textContent = shown === "pause" ? "❚❚" : "▶";
    button.classList.toggle("ws-play-pause--playing", shown === "pause");
    button.setAttribute("aria-label", label);
    button.title = label;
  }

  function enableButton(enabled) {
    const button = el("ws-play-pause");
    if (button) button.disabled = !enabled;
  }

  function showLabels(current, total) {
    const currentLabel = el("ws-time-current");
    const totalLabel = el("ws-time-total");
    if (currentLabel) currentLabel.textContent = current;
    if (totalLabel) totalLabel.textContent = total;
  }

  function clearFallbackTimer() {
    if (player.fallbackTimer !== null) clearTimeout(player.fallbackTimer);
    player.fallbackTimer = null;
  }

  // Stops the plain element and leaves it empty and hidden.
  function resetPlayer() {
    clearFallbackTimer();
    const audio = fallbackAudio();
    if (!audio) return;
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
    audio.hidden = true;
  }

  function destroyPlayer() {
    const instance = player.instance;
    player.instance = null;
    player.generation += 1;
    if (!instance) return;
    try {
      instance.destroy();
    } catch {
      // a player that fails to come down is forgotten all the same
    }
  }

  // Nothing plays and nothing is loaded: the state of a panel without a session or without audio.
  function stopPlayer() {
    resetPlayer();
    player.mode = "none";
    destroyPlayer();
    state.loadedAudioPath = "";
    showButton("play");
    enableButton(false);
    showLabels("00:00", "00:00");
  }

  function switchToFallback(keepPlayer) {
    clearFallbackTimer();
    if (!keepPlayer) destroyPlayer();
    player.mode = "fallback";
    const audio = fallbackAudio();
    if (audio && audio.src !== player.address) {
      audio.src = player.address;
      audio.currentTime = 0;
    }
    if (audio) audio.hidden = true;
    showButton("play");
    enableButton(true);
    showLabels("00:00", `--:--${translate("waveform.fallbackSuffix")}`);
  }

  function onReady(instance) {
    if (player.instance !== instance) return;
    clearFallbackTimer();
    const audio = fallbackAudio();
    const wasFallback = player.mode === "fallback";
    let position = 0;
    let wasPlaying = false;
    if (wasFallback && audio) {
      position = audio.currentTime;
      wasPlaying = !audio.paused;
      audio.pause();
    }
    player.mode = "player";
    const duration = instance.duration();
    if (wasFallback) {
      if (duration > 0 && position > 0) instance.seekTo(seekFraction(position, duration));
      resetPlayer();
    }
    showButton("play");
    enableButton(true);
    showLabels("00:00", clockLabel(duration));
    if (wasPlaying) {
      instance.play().catch(() => showButton("play"));
      showButton("pause");
    }
  }

  function showPosition(instance) {
    if (player.instance !== instance) return;
    showLabels(clockLabel(instance.currentTime()), clockLabel(instance.duration()));
  }

  function requestWaveform(sessionId) {
    return api.get(routes.sessionWaveform(sessionId), {
      params: { bins: WAVEFORM_BINS, _: Date.now() },
      timeout: WAVEFORM_TIMEOUT_MS,
      headers: { "Cache-Control": "no-cache", Pragma: "no-cache" },
    });
  }

  // Loads a session's audio: the waveform from the precomputed peaks when they come in time,
  // else decoded from the file; the plain element stands in while the player is not ready.
  function loadSessionAudio(sessionId, storedPath) {
    player.address = playbackAddress(storedPath);
    resetPlayer();
    player.mode = "none";
    destroyPlayer();
    const container = el("ws-waveform");
    const accent = accentColour();
    const instance = createWaveformPlayer(container, {
      waveColor: "rgba(0, 0, 0, 0.15)",
      progressColor: accent,
      cursorColor: accent,
      barWidth: 2,
      barGap: 1,
      barRadius: 2,
      height: 44,
      normalize: true,
    });
    player.instance = instance;
    state.loadedAudioPath = storedPath;
    player.mode = "loading";
    player.generation += 1;
    const generation = player.generation;
    const address = player.address;

    const loadWithout = () => {
      if (generation === player.generation) instance.load(address);
    };
    requestWaveform(sessionId).then(({ data }) => {
      if (generation !== player.generation) return;
      const usable = usablePeaks(data);
      if (usable) instance.load(address, usable.peaks, usable.duration);
      else loadWithout();
    }, loadWithout);

    showButton("play");
    enableButton(false);
    player.fallbackTimer = setTimeout(() => {
      player.fallbackTimer = null;
      if (player.mode === "loading" && player.instance === instance) switchToFallback(true);
    }, FALLBACK_AFTER_MS);

    instance.on("ready", () => onReady(instance));
    instance.on("error", () => {
      if (player.instance !== instance) return;
      state.loadedAudioPath = storedPath;
      switchToFallback(false);
    });
    instance.on("audioprocess", () => showPosition(instance));
    instance.on("seek", () => showPosition(instance));
    instance.on("finish", () => {
      if (player.instance === instance) showButton("play");
    });
  }

  function togglePlayback() {
    const audio = fallbackAudio();
    if (player.mode === "fallback" && audio) {
      if (audio.paused) {
        showButton("pause");
        audio.play().catch(() => showButton("play"));
      } else {
        audio.pause();
        showButton("play");
      }
      return;
    }
    const instance = player.instance;
    if (!instance) return;
    if (instance.isPlaying()) {
      instance.pause();
      showButton("play");
    } else {
      showButton("pause");
      instance.play().catch(() => showButton("play"));
    }
  }

  function playFailed(message) {
    showToast(translate("waveform.playSelectionFailedPrefix") + (message || translate("common.operationFailed")));
  }

  // Plays from a transcript time, in whichever player can play now.
  function playFromTranscript(seconds) {
    const t = startSeconds(seconds);
    try {
      const audio = fallbackAudio();
      if (player.mode === "fallback" && audio) {
        const duration = audio.duration;
        audio.currentTime = Number.isFinite(duration) && duration > 0 ? Math.min(t, duration) : t;
        audio.play().then(
          () => showButton("pause"),
          () => {
            showButton("play");
            playFailed("");
          },
        );
        return;
      }
      const instance = player.instance;
      if (player.mode === "player" && instance) {
        const duration = instance.duration();
        if (duration > 0) instance.seekTo(seekFraction(t, duration));
        instance.play().catch((error) => {
          showButton("play");
          playFailed(error?.message);
        });
        showButton("pause");
        return;
      }
      playFailed("");
    } catch (error) {
      playFailed(error?.message);
    }
  }

  function pauseSessionPlayback() {
    try {
      if (player.instance?.isPlaying()) {
        player.instance.pause();
        showButton("play");
      }
      const audio = fallbackAudio();
      if (audio && !audio.paused) {
        audio.pause();
        showButton("play");
      }
    } catch {
      // nothing to pause
    }
  }

  // Takes the accent colour in force for the waveform's progress and cursor.
  function applyPlayerAccent() {
    if (!player.instance) return;
    try {
      const accent = accentColour();
      player.instance.setOptions({ progressColor: accent, cursorColor: accent });
    } catch {
      // the old colour stays
    }
  }

  // The plain element's own events, once for the page; they speak only while it is the player.
  function wireFallbackAudio() {
    const audio = fallbackAudio();
    if (!audio) return;
    const suffix = () => translate("waveform.fallbackSuffix");
    audio.addEventListener("loadedmetadata", () => {
      if (player.mode === "fallback") showLabels("00:00", clockLabel(audio.duration) + suffix());
    });
    audio.addEventListener("timeupdate", () => {
      if (player.mode === "fallback") showLabels(clockLabel(audio.currentTime), clockLabel(audio.duration) + suffix());
    });
    audio.addEventListener("ended", () => {
      if (player.mode === "fallback") showButton("play");
    });
    audio.addEventListener("error", () => {
      if (player.mode !== "fallback" || !audio.getAttribute("src")) return;
      showButton("play");
      enableButton(false);
      showLabels(translate("waveform.loadFailed"), translate("waveform.loadFailed"));
    });
  }

  // Relabels the play button after a language switch.
  function relabelPlayer() {
    showButton(player.button);
  }

  // The play button, and one handler for every transcript bubble whatever the re-renders.
  el("ws-play-pause")?.addEventListener("click", togglePlayback);
  showButton("play");
  const root = el("session-ai-tab-panels-root");
  root?.addEventListener("click", (event) => {
    const bubble = bubbleOf(event.target);
    if (!bubble) return;
    event.preventDefault();
    playFromTranscript(bubble.dataset.startSec);
  });
  root?.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    const bubble = bubbleOf(event.target);
    if (!bubble) return;
    event.preventDefault();
    playFromTranscript(bubble.dataset.startSec);
  });

  return {
    loadSessionAudio,
    stopPlayer,
    pauseSessionPlayback,
    applyPlayerAccent,
    wireFallbackAudio,
    relabelPlayer,
    transcriptView,
  };
}
