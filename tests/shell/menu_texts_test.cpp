#include "shell/menu_texts.hpp"

#include <gtest/gtest.h>

namespace kestan::shell {
namespace {

constexpr UiLanguage kLangs[] = {UiLanguage::Zh, UiLanguage::En, UiLanguage::Ar};

struct TextCase {
    const char* key;
    const char* zh;
    const char* en;
    const char* ar;
};

void expect_table(std::string_view (*fn)(UiLanguage, std::string_view), const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(fn(UiLanguage::Zh, c.key), c.zh);
        EXPECT_EQ(fn(UiLanguage::En, c.key), c.en);
        EXPECT_EQ(fn(UiLanguage::Ar, c.key), c.ar);
    }
}

TEST(MenuTexts, ApplicationMenuTitles) {
    expect_table(menu_label, {
                                 {"about", "关于 Kestan", "About Kestan", "حول Kestan"},
                                 {"quit", "退出 Kestan", "Quit Kestan", "إنهاء Kestan"},
                                 {"file", "文件", "File", "ملف"},
                                 {"controls", "控制", "Controls", "التحكم"},
                                 {"settings", "设置", "Settings", "الإعدادات"},
                                 {"language", "语言", "Language", "اللغة"},
                                 {"import_audio", "导入音频…", "Import Audio…", "استيراد صوت…"},
                                 {"export_audio", "导出当前会话音频…", "Export Current Session Audio…",
                                  "تصدير صوت الجلسة الحالية…"},
                                 {"export_error_log", "导出错误日志…", "Export Error Log…", "تصدير سجل الأخطاء…"},
                                 {"start_stop", "", "", ""},
                                 {"open_main", "", "", ""},
                                 {"Quit", "", "", ""},
                             });
}

TEST(MenuTexts, ItemTexts) {
    expect_table(menu_item_label,
                 {
                     {"start", "开始监听", "Start Listening", "بدء الاستماع"},
                     {"stop", "停止监听", "Stop Listening", "إيقاف الاستماع"},
                     {"manual_start", "开始录音", "Start Recording", "بدء التسجيل"},
                     {"manual_stop", "停止录音", "Stop Recording", "إيقاف التسجيل"},
                     {"open_silence", "静音停止时间…", "Silence Stop Duration…", "مدة الإيقاف بسبب الصمت…"},
                     {"open_sensitivity", "灵敏度阈值…", "Sensitivity Threshold…", "عتبة الحساسية…"},
                     {"voice_guard", "人声检测", "Human Voice Guard", "حارس الصوت البشري"},
                     {"open_hotwords", "热词列表…", "Hotwords…", "الكلمات الساخنة…"},
                     {"open_templates", "分析模板…", "Analysis Templates…", "قوالب التحليل…"},
                     {"open_retention", "录音信息保留天数…", "Recording Info Retention…", "الاحتفاظ بمعلومات التسجيل…"},
                     {"open_voice_profile", "声纹管理…", "Voice Profile…", "بصمة الصوت…"},
                     {"open_feedback", "意见反馈…", "Feedback…", "ملاحظات…"},
                     {"open_theme", "主题色…", "Theme Color…", "لون السمة…"},
                     {"open_main", "打开管理面板", "Open Dashboard", "فتح لوحة التحكم"},
                     {"open_recordings", "打开录音文件夹", "Open Recordings Folder", "فتح مجلد التسجيلات"},
                     {"language", "语言", "Language", "اللغة"},
                     {"language_zh", "简体中文", "简体中文", "简体中文"},
                     {"language_en", "English", "English", "English"},
                     {"language_ar", "العربية", "العربية", "العربية"},
                     {"quit", "退出", "Quit", "إنهاء"},
                     {"about", "", "", ""},
                     {"", "", "", ""},
                 });
}

TEST(MenuTexts, DialogTitlesFallBackToProductName) {
    expect_table(dialog_title,
                 {
                     {"silence", "静音停止时间", "Silence Stop Duration", "مدة الإيقاف بسبب الصمت"},
                     {"sensitivity", "灵敏度阈值", "Sensitivity Threshold", "عتبة الحساسية"},
                     {"hotwords", "热词列表", "Hotwords", "الكلمات الساخنة"},
                     {"retention", "录音信息保留", "Recording Info Retention", "الاحتفاظ بمعلومات التسجيل"},
                     {"voice_profile", "声纹管理", "Voice Profile", "بصمة الصوت"},
                     {"feedback", "意见反馈", "Feedback", "ملاحظات"},
                     {"theme", "主题色", "Theme Color", "لون السمة"},
                     {"templates", "分析模板", "Analysis Templates", "قوالب التحليل"},
                     {"", "Kestan", "Kestan", "Kestan"},
                     {"Silence", "Kestan", "Kestan", "Kestan"},
                 });
}

TEST(MenuTexts, DialogOpeningItemsEndWithEllipsisTitlesDoNot) {
    const char* openers[] = {"open_silence",   "open_sensitivity",   "open_hotwords", "open_templates",
                             "open_retention", "open_voice_profile", "open_feedback", "open_theme"};
    const char* titles[] = {"silence",   "sensitivity",   "hotwords", "templates",
                            "retention", "voice_profile", "feedback", "theme"};
    for (auto lang : kLangs) {
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(menu_item_label(lang, openers[i]).ends_with("…")) << openers[i];
            EXPECT_FALSE(dialog_title(lang, titles[i]).ends_with("…")) << titles[i];
        }
    }
}

TEST(MenuTexts, TogglesFollowTheRecorderState) {
    struct Case {
        RecorderState state;
        const char* listen;
        const char* manual;
    };
    const Case cases[] = {
        {RecorderState::Stopped, "Start Listening", "Start Recording"},
        {RecorderState::Listening, "Stop Listening", "Start Recording"},
        {RecorderState::Recording, "Stop Listening", "Stop Recording"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listen_toggle_label(UiLanguage::En, c.state), c.listen);
        EXPECT_EQ(manual_toggle_label(UiLanguage::En, c.state), c.manual);
    }
    EXPECT_EQ(listen_toggle_label(UiLanguage::Ar, RecorderState::Recording), "إيقاف الاستماع");
    EXPECT_EQ(manual_toggle_label(UiLanguage::Zh, RecorderState::Recording), "停止录音");
}

TEST(MenuTexts, LanguageMarksAndTrayStateDisplay) {
    EXPECT_EQ(language_check_flags(UiLanguage::Zh), (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(language_check_flags(UiLanguage::En), (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(language_check_flags(UiLanguage::Ar), (std::array<bool, 3>{false, false, true}));
    EXPECT_EQ(language_check_flags(static_cast<UiLanguage>(7)), (std::array<bool, 3>{false, false, false}));

    struct Case {
        UiLanguage lang;
        RecorderState state;
        const char* symbol;
        const char* text;
    };
    const Case cases[] = {
        {UiLanguage::Zh, RecorderState::Stopped, "◻", "停止"},
        {UiLanguage::En, RecorderState::Listening, "◉", "Listening"},
        {UiLanguage::Ar, RecorderState::Recording, "●", "تسجيل"},
        {UiLanguage::En, static_cast<RecorderState>(9), "●", "Recording"},
        {static_cast<UiLanguage>(5), RecorderState::Stopped, "◻", "متوقف"},
    };
    for (const auto& c : cases) {
        auto d = tray_state_display(c.lang, c.state);
        EXPECT_EQ(d.symbol, c.symbol);
        EXPECT_EQ(d.text, c.text);
    }
}

}  // namespace
}  // namespace kestan::shell
