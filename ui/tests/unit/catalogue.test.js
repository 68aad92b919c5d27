import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { messages } from "../../src/shared/messages.js";
import { setLanguage, translate } from "../../src/shared/i18n.js";

// The catalogue's required keys, namespaces in catalogue order.
const REQUIRED = {
  common:
    "cancel confirm delete close save saveFailed loadFailed operationFailed requestFailed invalidNumber comma unknownError readAgain saveNeedsRead",
  toolbar:
    "connecting level levelTooltip timeRangeLabel last30Minutes last1Hour last3Hours last6Hours last12Hours last24Hours refresh previewSelection createSession login",
  waveform:
    "dragHint play pause handleStartTitle handleEndTitle clickToSeekTitle fallbackSuffix keyboardSeekAriaLabel noAudioAtCursor noAudioInSelection playFromHereFailedPrefix playSelectionFailedPrefix loadFailed",
  session:
    "searchPlaceholder searchAriaLabel resizeListAriaLabel loading detailsTitle exportAudio runAll searchContent searchContentPlaceholder searchContentAriaLabel previous next transcriptAndTemplates transcript addTemplate addTemplateTitle addTemplateHint addTemplateEmpty addTemplateManage addTemplateCreate addTemplateEdit addTemplateOnly addTemplateAndRun addTemplateFailedPrefix syncTemplate syncTemplateSuccess syncTemplateFailedPrefix removeTemplate removeTemplateSuccess removeTemplateFailedPrefix moreActions selectToView inputName backupHint rename renameTitle deleteTitle deleteConfirm copy regenerate regenerateTranscript identifySelf rerunAll copyEmpty copySuccess copyFailed transcribing summarizing generatingTemplate generatingAnalysis generatingReport generatingMethodology generatingReview errorPrefix loadingTranscriptContent promptChangedHint confirmRegenerateLabel deletedTemplateTitle identifySelfSuccess identifySelfFailedPrefix identifySelfNotRecognised noTranscriptYet startTranscribe noContentYet generateLabel startFailedPrefix untitled createFailedPrefix noExportableAudio exportFailedPrefix importAudio importSuccess importFailedPrefix audioProcessingFailed preparingAudioData noAudioData loadTranscriptFailed noSessions noMatchedSessions deleteFailed deleteFailedPrefix emptyName renameFailed nameMarkNoAudio nameMarkAudioFailed jobInterrupted",
  voiceProfile:
    "notEnrolled enroll reEnroll enrolledTitle threshold thresholdHint currentThresholdWithUpdatedAt updatedAtUnknown showMeHint delete deleteConfirm deleteSuccess deleteFailedPrefix defaultScript readStatusFailedPrefix updateThresholdSuccess updateThresholdFailedPrefix ready enrolling enrollDone enrollUpdated enrollFailedPrefix start errors.recordingInProgress errors.tooShort errors.tooQuiet errors.tooLittleSpeech errors.clipped errors.noVoiceFeatures errors.noInputDevice errors.nothingCaptured errors.notEnrolled errors.configUnreadable errors.unsupportedFormat errors.streamNotOpened errors.streamNotStarted errors.captureFailed errors.unknownCaptureError",
  feedback: "exportLog exportLogSuccessPrefix emptyBody tooLong failedWithStatus networkFailed",
  feedbackDialog: "title hint bodyLabel bodyPlaceholder contactLabel emailPlaceholder submit",
  auth: "panelTitleLogin panelTitleSignup email password login signup loading forgotPassword switchToSignup switchToLogin signOut fillEmailPassword signupSuccessCheckEmail passwordResetOpened openResetFailed loginRequiredForAi signInNotConfiguredForAi errors.invalidCredentials errors.emailNotConfirmed errors.userAlreadyRegistered errors.signupDisabled errors.passwordTooShort errors.rateLimit errors.invalidEmail errors.network errors.authNotConfigured",
  update: "bannerMessage download skipThisVersion remindLater openDownloadFailed",
  quit: "title message messageSimple messageWithReasons reasonRecording reasonAiBusy action",
  search: "noResult truncatedSuffix",
  status:
    "levelPrefix noiseFloorPrefix snrPrefix errorDiskFull errorWriteFailed errorM4aConvertFailed bannerDiskLow diskLow recording listening stopped disconnected errorNoInputDevice noInputDevice",
  settings: "readConfigFailed",
  hotwords: "title hint emptyCount count placeholder readFailed saved",
  silence: "title titleDynamic hint minSeconds maxSeconds",
  sensitivity: "title hint lowHard medium highEasy currentProfile low high",
  retention: "title titleLong hint minDays storedUnreadable",
  templates:
    "title add addWithPlus deleteConfirm empty titleLabel promptLabel saveCurrent thisTemplate invalidId invalidTitle emptyPrompt promptTooLong readFailed syncFailedReloaded template saved newTitle newPrompt untitled builtinGeneralAnalysis builtinUserInterviewInsights",
  voiceProfileDialog: "title modalHint",
  themeDialog: "title themeBlue themeDeepDark themeWarmStudio themeMinimalMono themeGreen themePink",
  ai: "regenerateTitle regenerateMessage regenerateAction",
  notice:
    "feedbackUnreachable speaker speakerSelf speakerSeparator silenceStored sensitivityStored audioExported loading templatesDamaged",
};
const REQUIRED_KEYS = Object.entries(REQUIRED).flatMap(([ns, keys]) => keys.split(" ").map((k) => `${ns}.${k}`));

// Keys whose texts carry placeholders, with their names; every other text has none.
const PLACEHOLDERS = {
  "session.confirmRegenerateLabel": ["label"],
  "session.deletedTemplateTitle": ["id"],
  "voiceProfile.currentThresholdWithUpdatedAt": ["threshold", "updatedAt"],
  "feedback.tooLong": ["max"],
  "feedback.failedWithStatus": ["status"],
  "update.bannerMessage": ["version"],
  "quit.messageWithReasons": ["reasons"],
  "search.truncatedSuffix": ["max"],
  "hotwords.count": ["count"],
  "hotwords.saved": ["count"],
  "templates.deleteConfirm": ["label"],
  "templates.saved": ["title"],
  "notice.speaker": ["number"],
  "notice.silenceStored": ["min", "max"],
  "notice.sensitivityStored": ["low", "medium", "high"],
  "notice.audioExported": ["path"],
  "notice.templatesDamaged": ["file"],
};

const LANGS = ["zh-CN", "en", "ar"];

// Every leaf of a table in table order, as [full key, value].
function leaves(node, prefix = "") {
  return Object.entries(node).flatMap(([k, v]) =>
    v !== null && typeof v === "object" ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v]],
  );
}

const placeholdersOf = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message catalogue", () => {
  test("has exactly the three languages", () => assert.deepEqual(Object.keys(messages), LANGS));

  for (const lang of LANGS) {
    test(`${lang}: the required keys in order, 301 texts in 22 namespaces, none empty`, () => {
      const table = leaves(messages[lang]);
      assert.deepEqual(Object.keys(messages[lang]), Object.keys(REQUIRED));
      assert.deepEqual(
        table.map(([k]) => k),
        REQUIRED_KEYS,
      );
      assert.equal(table.length, 301);
      for (const [key, text] of table) {
        assert.equal(typeof text, "string", key);
        assert.notEqual(text.trim(), "", key);
      }
    });
  }

  test("each key has the same placeholders in every language, only where expected", () => {
    for (const key of REQUIRED_KEYS) {
      const expected = (PLACEHOLDERS[key] ?? []).slice().sort();
      for (const lang of LANGS) {
        setLanguage(lang);
        assert.deepEqual(placeholdersOf(translate(key)), expected, `${lang} ${key}`);
      }
    }
  });

  test("prefixes end with their separator, suffixes begin with theirs", () => {
    const levelLine = new Set(["status.levelPrefix", "status.noiseFloorPrefix", "status.snrPrefix"]);
    for (const lang of LANGS) {
      for (const [key, text] of leaves(messages[lang])) {
        if (key.endsWith("Prefix")) {
          if (levelLine.has(key)) assert.match(text, /\S $/, `${lang} ${key}`);
          else if (lang === "zh-CN") assert.ok(text.endsWith("：") && !text.endsWith(" ："), `${lang} ${key}: ${text}`);
          else assert.ok(text.endsWith(": ") && !text.endsWith(" : "), `${lang} ${key}: ${text}`);
        }
        if (key.endsWith("Suffix")) {
          if (lang === "zh-CN") assert.ok(text.startsWith("（"), `${lang} ${key}`);
          else assert.match(text, /^ \S/, `${lang} ${key}`);
        }
      }
      assert.match(messages[lang].status.noiseFloorPrefix, /^ {2}\S/);
      assert.match(messages[lang].status.snrPrefix, /^ {2}\S/);
    }
  });

  test("the quit reasons join with each language's comma", () => {
    const want = {
      "zh-CN": "正在录音，有 AI 任务进行中，确定要退出吗？退出后任务将中断。",
      en: "Recording in progress, AI tasks are running. Are you sure you want to quit? Ongoing tasks will be interrupted.",
      ar: "جارٍ التسجيل، مهام AI قيد التشغيل. هل أنت متأكد من الخروج؟ سيتم إيقاف المهام الجارية.",
    };
    for (const lang of LANGS) {
      setLanguage(lang);
      const reasons = [translate("quit.reasonRecording"), translate("quit.reasonAiBusy")].join(
        translate("common.comma"),
      );
      assert.equal(translate("quit.messageWithReasons", { reasons }), want[lang]);
    }
  });

  test("the theme names follow the theme list", async () => {
    const { THEMES } = await import("../../src/shared/theme.js");
    assert.deepEqual(
      THEMES.map((t) => t.nameKey),
      REQUIRED.themeDialog
        .split(" ")
        .slice(1)
        .map((k) => `themeDialog.${k}`),
    );
  });
});
