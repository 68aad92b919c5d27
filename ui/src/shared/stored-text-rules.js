// Texts the native side stores in Chinese whatever the user's language (the marks a merge
// appends to a session's name, the error left on a job a crash interrupted), shown in the user's
// language. What is stored stays as it is: the page tells a session without playable audio by
// those marks. DOM-free.

// The marks in the stored form, with their catalogue keys.
const NAME_MARKS = Object.freeze([
  [" (无音频数据)", "session.nameMarkNoAudio"],
  [" (音频处理失败)", "session.nameMarkAudioFailed"],
]);

// Stored job errors with the key of their shown text.
const JOB_ERRORS = Object.freeze({
  "应用异常退出，任务已中断": "session.jobInterrupted",
});

// The name without its trailing marks, and the marks as stored (in stored order).
export function splitSessionName(name) {
  let base = String(name ?? "");
  const marks = [];
  for (let found = true; found;) {
    found = false;
    for (const [mark] of NAME_MARKS) {
      if (base.endsWith(mark) && base.length > mark.length) {
        base = base.slice(0, -mark.length);
        marks.unshift(mark);
        found = true;
      }
    }
  }
  return { base, marks: marks.join("") };
}

// The name as the list, the detail's title and the other views show it. Each mark is isolated:
// in its own direction, an Arabic mark after a Latin name keeps its brackets around it.
export function shownSessionName(name, translate) {
  const { base, marks } = splitSessionName(name);
  if (!marks) return base;
  let rest = marks;
  let shown = base;
  while (rest) {
    const [mark, key] = NAME_MARKS.find(([m]) => rest.startsWith(m));
    shown += ` \u2068(${translate(key)})\u2069`;
    rest = rest.slice(mark.length);
  }
  return shown;
}

// What a rename stores: the typed name with the stored marks kept after it (the rename field
// shows the name's base).
export function renamedSessionName(typed, storedName) {
  const name = String(typed ?? "").trim();
  return name ? name + splitSessionName(storedName).marks : "";
}

// A job's error text as shown; a stored error of the native side's own in the user's language.
export function shownJobError(text, translate) {
  const raw = String(text ?? "");
  return Object.hasOwn(JOB_ERRORS, raw.trim()) ? translate(JOB_ERRORS[raw.trim()]) : raw;
}

// A path inside a sentence: isolated and left to right, so an Arabic line keeps its leading "/"
// at its start.
export function isolatedPath(path) {
  return `\u2066${String(path ?? "")}\u2069`;
}
