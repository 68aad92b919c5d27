// The bridge's channels, named once for every page. The native table of the shell is the
// authority: a name that is not on it is refused with "unsupported ipc channel".
export const channels = Object.freeze({
  uiPrefsGet: "ui-prefs:get",
  uiPrefsSet: "ui-prefs:set",
  templatesOpenWindow: "templates:open-window",
  themeApply: "theme:apply",
  recordingsOpenFolder: "recordings:open-folder",
  voiceProfileGet: "voice-profile:get",
  voiceProfileEnroll: "voice-profile:enroll",
  voiceProfileSetThreshold: "voice-profile:set-threshold",
  voiceProfileDelete: "voice-profile:delete",
  windowClose: "window:close",
  appExit: "app:exit",
  audioExport: "audio:export",
  audioImport: "audio:import",
  clientLogsSave: "client-logs:save",
  clientLogsAppend: "client-logs:append",
  clientLogsExportCurrent: "client-logs:export-current",
  getServerPort: "get-server-port",
  openUrl: "open-url",
});
