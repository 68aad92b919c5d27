// Enter in a name field confirms, but never the Enter that an input method uses to commit
// its text: keys flagged as composing (or key code 229) are ignored, and the first Enter
// within 150 ms after a composition ended is swallowed, since some engines send it after
// compositionend.
export const COMPOSITION_ENTER_MS = 150;

// The decision for one key event: "confirm", "swallow" (cancel its default action),
// "ignore" or "pass".
export function createCompositionGuard(now = () => Date.now()) {
  let endedAt = null;
  return {
    compositionEnded() {
      endedAt = now();
    },
    decide(event) {
      if (event.key !== "Enter") return "pass";
      if (event.isComposing || event.keyCode === 229) return "ignore";
      if (endedAt !== null) {
        const recent = now() - endedAt <= COMPOSITION_ENTER_MS;
        endedAt = null;
        if (recent) return "swallow";
      }
      return event.type === "keydown" ? "confirm" : "pass";
    },
  };
}

// Wires the guard to a field: confirm() runs for an Enter key-down while isOpen() holds.
export function guardEnterKey(input, { isOpen, confirm }) {
  const guard = createCompositionGuard();
  input.addEventListener("compositionend", () => guard.compositionEnded());
  const onKey = (event) => {
    if (event.key !== "Enter" || !isOpen()) return;
    const decision = guard.decide(event);
    if (decision === "swallow") event.preventDefault();
    if (decision === "confirm") {
      event.preventDefault();
      confirm();
    }
  };
  input.addEventListener("keydown", onKey);
  input.addEventListener("keyup", onKey);
}
