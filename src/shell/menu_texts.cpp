#include "shell/menu_texts.hpp"

namespace kestan::shell {

namespace {

struct Row {
    std::string_view key;
    std::string_view text[3];  // zh, en, ar
};

constexpr Row kMenuLabels[] = {
    {"about", {"关于 Kestan", "About Kestan", "حول Kestan"}},
    {"quit", {"退出 Kestan", "Quit Kestan", "إنهاء Kestan"}},
    {"file", {"文件", "File", "ملف"}},
    {"controls", {"控制", "Controls", "التحكم"}},
    {"settings", {"设置", "Settings", "الإعدادات"}},
    {"language", {"语言", "Language", "اللغة"}},
    {"import_audio", {"导入音频…", "Import Audio…", "استيراد صوت…"}},
    {"export_audio", {"导出当前会话音频…", "Export Current Session Audio…", "تصدير صوت الجلسة الحالية…"}},
    {"export_error_log", {"导出错误日志…", "Export Error Log…", "تصدير سجل الأخطاء…"}},
};

constexpr Row kItemLabels[] = {
    {"start", {"开始监听", "Start Listening", "بدء الاستماع"}},
    {"stop", {"停止监听", "Stop Listening", "إيقاف الاستماع"}},
    {"manual_start", {"开始录音", "Start Recording", "بدء التسجيل"}},
    {"manual_stop", {"停止录音", "Stop Recording", "إيقاف التسجيل"}},
    {"open_silence", {"静音停止时间…", "Silence Stop Duration…", "مدة الإيقاف بسبب الصمت…"}},
    {"open_sensitivity", {"灵敏度阈值…", "Sensitivity Threshold…", "عتبة الحساسية…"}},
    {"voice_guard", {"人声检测", "Human Voice Guard", "حارس الصوت البشري"}},
    {"open_hotwords", {"热词列表…", "Hotwords…", "الكلمات الساخنة…"}},
    {"open_templates", {"分析模板…", "Analysis Templates…", "قوالب التحليل…"}},
    {"open_retention", {"录音信息保留天数…", "Recording Info Retention…", "الاحتفاظ بمعلومات التسجيل…"}},
    {"open_voice_profile", {"声纹管理…", "Voice Profile…", "بصمة الصوت…"}},
    {"open_feedback", {"意见反馈…", "Feedback…", "ملاحظات…"}},
    {"open_theme", {"主题色…", "Theme Color…", "لون السمة…"}},
    {"open_main", {"打开管理面板", "Open Dashboard", "فتح لوحة التحكم"}},
    {"open_recordings", {"打开录音文件夹", "Open Recordings Folder", "فتح مجلد التسجيلات"}},
    {"language", {"语言", "Language", "اللغة"}},
    {"language_zh", {"简体中文", "简体中文", "简体中文"}},
    {"language_en", {"English", "English", "English"}},
    {"language_ar", {"العربية", "العربية", "العربية"}},
    {"quit", {"退出", "Quit", "إنهاء"}},
};

constexpr Row kDialogTitles[] = {
    {"silence", {"静音停止时间", "Silence Stop Duration", "مدة الإيقاف بسبب الصمت"}},
    {"sensitivity", {"灵敏度阈值", "Sensitivity Threshold", "عتبة الحساسية"}},
    {"hotwords", {"热词列表", "Hotwords", "الكلمات الساخنة"}},
    {"retention", {"录音信息保留", "Recording Info Retention", "الاحتفاظ بمعلومات التسجيل"}},
    {"voice_profile", {"声纹管理", "Voice Profile", "بصمة الصوت"}},
    {"feedback", {"意见反馈", "Feedback", "ملاحظات"}},
    {"theme", {"主题色", "Theme Color", "لون السمة"}},
    {"templates", {"分析模板", "Analysis Templates", "قوالب التحليل"}},
};

constexpr Row kFileDialogTexts[] = {
    {"import_audio", {"导入音频", "Import Audio", "استيراد صوت"}},
    {"export_audio", {"导出音频", "Export Audio", "تصدير الصوت"}},
    {"save_error_log", {"保存错误日志", "Save Error Log", "حفظ سجل الأخطاء"}},
    {"audio_filter", {"音频", "Audio", "صوت"}},
    {"log_filter", {"日志", "Logs", "سجلات"}},
};

// zh 0, en 1, anything else ar.
int column(UiLanguage lang) {
    switch (lang) {
        case UiLanguage::Zh: return 0;
        case UiLanguage::En: return 1;
        default: return 2;
    }
}

template <std::size_t N>
std::string_view lookup(const Row (&table)[N], UiLanguage lang, std::string_view key, std::string_view fallback) {
    for (const auto& r : table) {
        if (r.key == key) return r.text[column(lang)];
    }
    return fallback;
}

}  // namespace

std::string_view menu_label(UiLanguage lang, std::string_view key) { return lookup(kMenuLabels, lang, key, ""); }

std::string_view menu_item_label(UiLanguage lang, std::string_view key) { return lookup(kItemLabels, lang, key, ""); }

std::string_view dialog_title(UiLanguage lang, std::string_view key) {
    return lookup(kDialogTitles, lang, key, "Kestan");
}

std::string_view file_dialog_text(UiLanguage lang, std::string_view key) {
    return lookup(kFileDialogTexts, lang, key, "");
}

std::string_view listen_toggle_label(UiLanguage lang, RecorderState state) {
    bool on = state == RecorderState::Listening || state == RecorderState::Recording;
    return menu_item_label(lang, on ? "stop" : "start");
}

std::string_view manual_toggle_label(UiLanguage lang, RecorderState state) {
    return menu_item_label(lang, state == RecorderState::Recording ? "manual_stop" : "manual_start");
}

std::array<bool, 3> language_check_flags(UiLanguage lang) {
    return {lang == UiLanguage::Zh, lang == UiLanguage::En, lang == UiLanguage::Ar};
}

TrayStateDisplay tray_state_display(UiLanguage lang, RecorderState state) {
    static constexpr std::string_view kText[3][3] = {
        {"停止", "Stopped", "متوقف"},
        {"监听", "Listening", "استماع"},
        {"录音", "Recording", "تسجيل"},
    };
    int row = 2;
    std::string_view symbol = "●";
    if (state == RecorderState::Stopped) {
        row = 0;
        symbol = "◻";
    } else if (state == RecorderState::Listening) {
        row = 1;
        symbol = "◉";
    }
    return {symbol, kText[row][column(lang)]};
}

}  // namespace kestan::shell
