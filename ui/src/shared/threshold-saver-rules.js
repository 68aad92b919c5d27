// The save action of the voice-profile threshold: one call at a time, and a failure redraws
// the last known state, which undoes the user's input.
export function createThresholdSaver(deps) {
  return async function saveThreshold() {
    if (!deps.isEnrolled() || deps.isBusy()) return null;
    const value = deps.clampThreshold(deps.getInputValue());
    deps.setBusy(true);
    try {
      const status = await deps.invoke(value);
      deps.render(status);
      return status;
    } catch (error) {
      deps.render(deps.getState());
      throw error;
    } finally {
      deps.setBusy(false);
    }
  };
}
