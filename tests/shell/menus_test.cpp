#include "shell/menus.hpp"

#include "kestan_source_revision.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/menu_wiring.hpp"
#include "shell/headless_shell.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

namespace kestan::shell {
namespace {

const char* kind_name(MenuItemKind k) {
    switch (k) {
        case MenuItemKind::Item: return "item";
        case MenuItemKind::Check: return "check";
        case MenuItemKind::Separator: return "---";
        case MenuItemKind::About: return "about";
        case MenuItemKind::Submenu: return "submenu";
    }
    return "?";
}

// One line per entry: depth, kind, id, text, accelerator, mark.
void render(const std::vector<MenuItemHandle>& items, int depth, std::vector<std::string>& out) {
    for (const auto& m : items) {
        std::string line = std::string(depth * 2, ' ') + kind_name(m->kind());
        if (m->kind() != MenuItemKind::Separator) line += " " + m->id() + " \"" + m->text() + "\"";
        if (!m->accelerator().empty()) line += " [" + m->accelerator() + "]";
        if (m->kind() == MenuItemKind::Check) line += m->checked() ? " (x)" : " ( )";
        out.push_back(line);
        render(m->children(), depth + 1, out);
    }
}

std::vector<std::string> render(const Menu& menu) {
    std::vector<std::string> out;
    render(menu.items, 0, out);
    return out;
}

std::vector<std::string> texts(const Menu& menu) {
    std::vector<std::string> out;
    std::function<void(const std::vector<MenuItemHandle>&)> walk = [&](const auto& items) {
        for (const auto& m : items) {
            if (m->kind() != MenuItemKind::Separator) out.push_back(m->text());
            walk(m->children());
        }
    };
    walk(menu.items);
    return out;
}

TEST(AppMenu, EnglishSnapshotWhileListeningWithVoiceGuard) {
    auto m = build_app_menu(UiLanguage::En, RecorderState::Listening, true);
    std::vector<std::string> expected = {
        "submenu  \"Kestan\"",
        "  about  \"About Kestan\"",
        "  ---",
        "  item app_open_main \"Open Dashboard\" [CmdOrCtrl+O]",
        "  ---",
        "  item app_open_recordings \"Open Recordings Folder\"",
        "  item app_export_error_log \"Export Error Log…\"",
        "  item app_open_feedback \"Feedback…\"",
        "  ---",
        "  item app_quit \"Quit Kestan\" [CmdOrCtrl+Q]",
        "submenu  \"File\"",
        "  item app_import_audio \"Import Audio…\" [CmdOrCtrl+I]",
        "  item app_export_audio \"Export Current Session Audio…\" [CmdOrCtrl+E]",
        "  item app_file_open_recordings \"Open Recordings Folder\"",
        "submenu  \"Controls\"",
        "  item app_toggle_listening \"Stop Listening\" [CmdOrCtrl+L]",
        "  item app_manual_start \"Start Recording\" [CmdOrCtrl+Shift+R]",
        "submenu  \"Settings\"",
        "  item app_open_silence \"Silence Stop Duration…\"",
        "  item app_open_sensitivity \"Sensitivity Threshold…\"",
        "  check app_toggle_voice_guard \"Human Voice Guard\" (x)",
        "  item app_open_hotwords \"Hotwords…\"",
        "  item app_open_analysis_templates \"Analysis Templates…\"",
        "  item app_open_retention \"Recording Info Retention…\"",
        "  item app_open_voice_profile \"Voice Profile…\"",
        "  item app_open_theme \"Theme Color…\"",
        "submenu  \"Language\"",
        "  check app_set_lang_zh_cn \"简体中文\" ( )",
        "  check app_set_lang_en \"English\" (x)",
        "  check app_set_lang_ar \"العربية\" ( )",
    };
    EXPECT_EQ(render(*m.menu), expected);
    EXPECT_EQ(m.menu->items[0]->children()[0]->about_metadata().name, "Kestan");
    EXPECT_EQ(m.menu->items[0]->children()[0]->about_metadata().version,
              about_version_text("1.1.4", "", KESTAN_SOURCE_REVISION));
}

TEST(AppMenu, TextsAndMarksInChineseAndArabic) {
    auto zh = build_app_menu(UiLanguage::Zh, RecorderState::Stopped, false);
    EXPECT_EQ(texts(*zh.menu), (std::vector<std::string>{"Kestan",
                                                         "关于 Kestan",
                                                         "打开管理面板",
                                                         "打开录音文件夹",
                                                         "导出错误日志…",
                                                         "意见反馈…",
                                                         "退出 Kestan",
                                                         "文件",
                                                         "导入音频…",
                                                         "导出当前会话音频…",
                                                         "打开录音文件夹",
                                                         "控制",
                                                         "开始监听",
                                                         "开始录音",
                                                         "设置",
                                                         "静音停止时间…",
                                                         "灵敏度阈值…",
                                                         "人声检测",
                                                         "热词列表…",
                                                         "分析模板…",
                                                         "录音信息保留天数…",
                                                         "声纹管理…",
                                                         "主题色…",
                                                         "语言",
                                                         "简体中文",
                                                         "English",
                                                         "العربية"}));
    auto ar = build_app_menu(UiLanguage::Ar, RecorderState::Recording, false);
    EXPECT_EQ(texts(*ar.menu), (std::vector<std::string>{"Kestan",
                                                         "حول Kestan",
                                                         "فتح لوحة التحكم",
                                                         "فتح مجلد التسجيلات",
                                                         "تصدير سجل الأخطاء…",
                                                         "ملاحظات…",
                                                         "إنهاء Kestan",
                                                         "ملف",
                                                         "استيراد صوت…",
                                                         "تصدير صوت الجلسة الحالية…",
                                                         "فتح مجلد التسجيلات",
                                                         "التحكم",
                                                         "إيقاف الاستماع",
                                                         "إيقاف التسجيل",
                                                         "الإعدادات",
                                                         "مدة الإيقاف بسبب الصمت…",
                                                         "عتبة الحساسية…",
                                                         "حارس الصوت البشري",
                                                         "الكلمات الساخنة…",
                                                         "قوالب التحليل…",
                                                         "الاحتفاظ بمعلومات التسجيل…",
                                                         "بصمة الصوت…",
                                                         "لون السمة…",
                                                         "اللغة",
                                                         "简体中文",
                                                         "English",
                                                         "العربية"}));
    EXPECT_FALSE(ar.handles["app_toggle_voice_guard"]->checked());
    EXPECT_FALSE(ar.handles["app_set_lang_zh_cn"]->checked());
    EXPECT_FALSE(ar.handles["app_set_lang_en"]->checked());
    EXPECT_TRUE(ar.handles["app_set_lang_ar"]->checked());
    EXPECT_TRUE(zh.handles["app_set_lang_zh_cn"]->checked());
}

TEST(TrayMenu, SnapshotAndTextsInEveryLanguage) {
    auto t = build_tray_menu(UiLanguage::En, true);
    std::vector<std::string> expected = {
        "item toggle_listening \"Start Listening\"",
        "item manual_start \"Start Recording\"",
        "---",
        "item open_silence \"Silence Stop Duration…\"",
        "item open_sensitivity \"Sensitivity Threshold…\"",
        "check toggle_voice_guard \"Human Voice Guard\" (x)",
        "item open_hotwords \"Hotwords…\"",
        "item open_analysis_templates \"Analysis Templates…\"",
        "item open_retention \"Recording Info Retention…\"",
        "item open_voice_profile \"Voice Profile…\"",
        "item open_theme \"Theme Color…\"",
        "submenu  \"Language\"",
        "  check set_lang_zh_cn \"简体中文\" ( )",
        "  check set_lang_en \"English\" (x)",
        "  check set_lang_ar \"العربية\" ( )",
        "---",
        "item open_main \"Open Dashboard\"",
        "item open_recordings \"Open Recordings Folder\"",
        "item open_feedback \"Feedback…\"",
        "---",
        "item quit \"Quit\"",
    };
    EXPECT_EQ(render(*t.menu), expected);
    EXPECT_EQ(t.menu->items.size(), 18u);

    EXPECT_EQ(texts(*build_tray_menu(UiLanguage::Zh, false).menu),
              (std::vector<std::string>{"开始监听", "开始录音", "静音停止时间…", "灵敏度阈值…", "人声检测", "热词列表…",
                                        "分析模板…", "录音信息保留天数…", "声纹管理…", "主题色…", "语言", "简体中文",
                                        "English", "العربية", "打开管理面板", "打开录音文件夹", "意见反馈…", "退出"}));
    auto ar = build_tray_menu(UiLanguage::Ar, false);
    EXPECT_EQ(
        texts(*ar.menu),
        (std::vector<std::string>{"بدء الاستماع", "بدء التسجيل", "مدة الإيقاف بسبب الصمت…", "عتبة الحساسية…",
                                  "حارس الصوت البشري", "الكلمات الساخنة…", "قوالب التحليل…",
                                  "الاحتفاظ بمعلومات التسجيل…", "بصمة الصوت…", "لون السمة…", "اللغة", "简体中文",
                                  "English", "العربية", "فتح لوحة التحكم", "فتح مجلد التسجيلات", "ملاحظات…", "إنهاء"}));
    EXPECT_FALSE((*ar.items)["toggle_voice_guard"]->checked());
    EXPECT_TRUE((*ar.items)["set_lang_ar"]->checked());
    EXPECT_FALSE((*ar.items)["set_lang_en"]->checked());
}

TEST(AboutText, BuildDateAndRevisionParts) {
    struct Case {
        const char* build;
        const char* rev;
        const char* expected;
    };
    const Case cases[] = {
        {"", "5c200f6", "Version 1.1.4 · 5c200f6"},
        {"20261215-42", "abc", "Version 1.1.4 · 2026-12-15 · abc"},
        {" 20261215123 -x", "", "Version 1.1.4 · 2026-12-15"},
        {"1234567-9", "r", "Version 1.1.4 · r"},
        {"", "", "Version 1.1.4"},
    };
    for (const auto& c : cases) EXPECT_EQ(about_version_text("1.1.4", c.build, c.rev), c.expected) << c.build;
}

class InstallMenus : public testing::ShellTest {};

// About names the commit the program was built from, not a fixed one.
TEST(AboutText, RevisionIsTheCommitOfTheBuiltSources) {
    std::unique_ptr<FILE, int (*)(FILE*)> git(
        ::popen("git -C '" KESTAN_TEST_SOURCE_DIR "' rev-parse --short=7 HEAD 2>/dev/null", "r"), ::pclose);
    ASSERT_TRUE(git);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, git.get()) != nullptr;
    std::string head = read ? std::string(line) : std::string();
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    if (head.empty()) GTEST_SKIP() << "the sources are not a git checkout";
    EXPECT_EQ(std::string(KESTAN_SOURCE_REVISION), head);
    EXPECT_EQ(about_metadata().version, "Version 1.1.4 · " + head);
}

TEST_F(InstallMenus, NeedsTheMainWindow) {
    auto r = kestan::app::install_menus_and_tray(ctx, language);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "main window missing for native menu");
    EXPECT_EQ(shell.tray_by_id("main"), nullptr);
}

TEST_F(InstallMenus, AttachesMenuRegistersBothHandlersAndBuildsTray) {
    kestan::testing::write_text(app_dir() / "ui-prefs.json", R"({"language":"ar"})");
    kestan::testing::write_text(data() / "recorder_settings.json", R"({"voice_guard_enabled":true})");
    recorder->set_voice_guard_enabled(true);
    language->set(core::UiLanguage::Ar);
    ASSERT_TRUE(open_main_window(*ctx));
    auto r = kestan::app::install_menus_and_tray(ctx, language);
    ASSERT_TRUE(r) << r.error();

    auto main = shell.window("main");
    ASSERT_TRUE(main->menu);
    EXPECT_EQ(main->menu->items.size(), 5u);
    EXPECT_EQ(main->menu->items[0]->text(), "Kestan");
    EXPECT_TRUE(r->app["app_set_lang_ar"]->checked());
    EXPECT_FALSE(r->app["app_set_lang_zh_cn"]->checked());
    EXPECT_TRUE(r->app["app_toggle_voice_guard"]->checked());
    EXPECT_TRUE((*r->tray)["toggle_voice_guard"]->checked());
    EXPECT_TRUE((*r->tray)["set_lang_ar"]->checked());
    EXPECT_EQ((*r->tray)["quit"]->text(), "إنهاء");

    auto tray = shell.tray_by_id("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->title(), "◉");
    EXPECT_EQ(tray->tooltip(), "Kestan");
    auto options = shell.tray_spec("main");
    EXPECT_TRUE(options->menu_on_left_click);
    EXPECT_EQ(options->menu->items.size(), 18u);
    EXPECT_EQ(shell.menu_listener_count(), 2u);
    // Dialogs opened later get no menu.
    ASSERT_TRUE(open_dialog(*ctx, "feedback", core::UiLanguage::En));
    EXPECT_FALSE(shell.window("feedback")->menu);
}

}  // namespace
}  // namespace kestan::shell
