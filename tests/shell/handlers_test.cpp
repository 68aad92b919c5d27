#include "shell/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/menu_wiring.hpp"
#include "core/lifecycle.hpp"
#include "shell/quit.hpp"
#include "shell/serial_worker.hpp"
#include "shell/tray_refresher.hpp"
#include "shell/windows.hpp"
#include "shell_fixture.hpp"

namespace kestan::shell {
namespace {

using kestan::testing::read_text;
using recording::RecorderState;

class Handlers : public testing::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(open_main_window(*ctx));
        auto r = kestan::app::install_menus_and_tray(ctx, language);
        ASSERT_TRUE(r) << r.error();
        menus = *r;
        shell.clear_emitted();
    }

    core::json prefs() const { return core::load_ui_prefs(app_dir() / "ui-prefs.json"); }
    core::json settings_file() const { return core::load_json_object_or_empty(data() / "recorder_settings.json"); }

    InstalledMenus menus;
};

TEST_F(Handlers, LanguageItemsStoreThePreferenceAndTellThePages) {
    struct Case {
        const char* id;
        UiLanguage lang;
        const char* code;
    };
    const Case cases[] = {
        {"app_set_lang_en", UiLanguage::En, "en"},       {"app_set_lang_ar", UiLanguage::Ar, "ar"},
        {"app_set_lang_zh_cn", UiLanguage::Zh, "zh-CN"}, {"set_lang_ar", UiLanguage::Ar, "ar"},
        {"set_lang_en", UiLanguage::En, "en"},           {"set_lang_zh_cn", UiLanguage::Zh, "zh-CN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        shell.clear_emitted();
        shell.click(c.id);
        EXPECT_EQ(language->get(), c.lang);
        EXPECT_EQ(prefs()["language"], c.code);
        EXPECT_EQ(events_named("set-language"), std::vector<std::string>{"main \"" + std::string(c.code) + "\""});
    }
}

TEST_F(Handlers, LanguageItemsRetitleOpenDialogsAndMirrorForArabic) {
    ASSERT_TRUE(open_dialog(*ctx, "voice-profile", UiLanguage::En));
    ASSERT_TRUE(open_dialog(*ctx, "feedback", UiLanguage::En));
    const std::string english = shell.window("voice-profile")->options.title;
    struct Case {
        const char* id;
        UiLanguage lang;
        bool right_to_left;
    };
    for (const Case c : {Case{"app_set_lang_ar", UiLanguage::Ar, true}, Case{"set_lang_zh_cn", UiLanguage::Zh, false},
                         Case{"app_set_lang_en", UiLanguage::En, false}}) {
        SCOPED_TRACE(c.id);
        shell.click(c.id);
        EXPECT_EQ(shell.window("voice-profile")->options.title, dialog_title(c.lang, "voice_profile"));
        EXPECT_EQ(shell.window("feedback")->options.title, dialog_title(c.lang, "feedback"));
        EXPECT_EQ(shell.window("main")->options.title, "Kestan");
        EXPECT_EQ(shell.right_to_left(), c.right_to_left);
    }
    EXPECT_EQ(shell.window("voice-profile")->options.title, english);
    EXPECT_NE(dialog_title(UiLanguage::Ar, "voice_profile"), english);
}

TEST_F(Handlers, LanguageChangeKeepsOtherPreferenceKeys) {
    kestan::testing::write_text(app_dir() / "ui-prefs.json", R"({"theme":"green","language":"zh-CN"})");
    shell.click("app_set_lang_en");
    EXPECT_EQ(prefs(), (core::json{{"theme", "green"}, {"language", "en"}}));
}

TEST_F(Handlers, TrayLanguageRelabelsTrayAtOnceAndAppMenuAtNextPass) {
    shell.click("set_lang_en");
    EXPECT_EQ((*menus.tray)["quit"]->text(), "Quit");
    EXPECT_TRUE((*menus.tray)["set_lang_en"]->checked());
    EXPECT_FALSE((*menus.tray)["set_lang_zh_cn"]->checked());
    EXPECT_EQ(menus.app["app_quit"]->text(), "退出 Kestan");

    TrayRefresher refresher(ctx, language, menus.tray, menus.app);
    EXPECT_TRUE(refresher.pass());
    EXPECT_EQ(menus.app["app_quit"]->text(), "Quit Kestan");
    EXPECT_TRUE(menus.app["app_set_lang_en"]->checked());
    EXPECT_FALSE(menus.app["app_set_lang_zh_cn"]->checked());
}

TEST_F(Handlers, AppMenuLanguageChangesNoTextItself) {
    shell.click("app_set_lang_ar");
    EXPECT_EQ(menus.app["file"]->text(), "文件");
    EXPECT_EQ((*menus.tray)["quit"]->text(), "退出");
    TrayRefresher refresher(ctx, language, menus.tray, menus.app);
    refresher.pass();
    EXPECT_EQ(menus.app["file"]->text(), "ملف");
    EXPECT_EQ((*menus.tray)["quit"]->text(), "إنهاء");
    EXPECT_TRUE((*menus.tray)["set_lang_ar"]->checked());
}

TEST_F(Handlers, VoiceGuardTogglesLiveValueAndFile) {
    // Tray: its own mark follows at once.
    shell.click("toggle_voice_guard");
    EXPECT_TRUE(recorder->get_voice_guard_enabled());
    EXPECT_EQ(settings_file()["voice_guard_enabled"], true);
    EXPECT_TRUE((*menus.tray)["toggle_voice_guard"]->checked());
    EXPECT_FALSE(menus.app["app_toggle_voice_guard"]->checked());

    // Application menu: marks wait for the refresher.
    kestan::testing::write_text(data() / "recorder_settings.json", R"({"hotwords":["a"],"voice_guard_enabled":true})");
    shell.click("app_toggle_voice_guard");
    EXPECT_FALSE(recorder->get_voice_guard_enabled());
    EXPECT_EQ(settings_file(), (core::json{{"hotwords", {"a"}}, {"voice_guard_enabled", false}}));
    EXPECT_TRUE((*menus.tray)["toggle_voice_guard"]->checked());
    TrayRefresher refresher(ctx, language, menus.tray, menus.app);
    refresher.pass();
    EXPECT_FALSE((*menus.tray)["toggle_voice_guard"]->checked());
    EXPECT_FALSE(menus.app["app_toggle_voice_guard"]->checked());
}

TEST_F(Handlers, ListeningAndManualToggles) {
    struct Case {
        const char* id;
        RecorderState before;
        RecorderState after;
        int starts, stops;
        bool manual_start, manual_stop;
    };
    const Case cases[] = {
        {"app_toggle_listening", RecorderState::Stopped, RecorderState::Listening, 1, 0, false, false},
        {"toggle_listening", RecorderState::Listening, RecorderState::Stopped, 0, 1, false, false},
        {"app_toggle_listening", RecorderState::Recording, RecorderState::Stopped, 0, 1, false, false},
        {"app_manual_start", RecorderState::Stopped, RecorderState::Listening, 1, 0, true, false},
        {"manual_start", RecorderState::Listening, RecorderState::Listening, 1, 0, true, false},
        {"manual_start", RecorderState::Recording, RecorderState::Recording, 0, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        starts = stops = 0;
        recorder->set_recorder_state(c.before);
        recorder->manual_start_requested = !c.manual_start;
        recorder->manual_stop_requested = !c.manual_stop;
        if (std::string(c.id).find("toggle") != std::string::npos) {
            recorder->manual_start_requested = false;
            recorder->manual_stop_requested = false;
        }
        shell.click(c.id);
        EXPECT_EQ(recorder->get_recorder_state(), c.after);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(stops, c.stops);
        EXPECT_EQ(recorder->manual_start_requested.load(), c.manual_start);
        EXPECT_EQ(recorder->manual_stop_requested.load(), c.manual_stop);
    }
}

// Menu and tray clicks arrive on the GTK main thread; a stop waits for the recorder threads and
// the queued level rows (seconds while data.db is locked), so it runs on a worker of its own,
// and the clicks after it run in their order once it is done.
class ListeningControlOffTheClickThread : public testing::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        auto c = std::make_shared<ShellContext>(*ctx);
        c->stop_listening = [this] {
            std::unique_lock lk(mu);
            stop_thread = std::this_thread::get_id();
            stop_entered = true;
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
            ++stops;
            recorder->set_recorder_state(RecorderState::Stopped);
        };
        c->start_listening = [this] {
            std::lock_guard g(mu);
            ++starts;
            if (recorder->get_recorder_state() == RecorderState::Stopped)
                recorder->set_recorder_state(RecorderState::Listening);
            cv.notify_all();
        };
        c->run_listening_control = [this](std::function<void()> task) { worker->post(std::move(task)); };
        ctx = c;
        ASSERT_TRUE(open_main_window(*ctx));
        auto r = kestan::app::install_menus_and_tray(ctx, language);
        ASSERT_TRUE(r) << r.error();
        menus = *r;
    }
    void TearDown() override {
        release();
        worker.reset();  // runs what is queued
        ShellTest::TearDown();
    }
    void release() {
        std::lock_guard g(mu);
        released = true;
        cv.notify_all();
    }
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), done);
    }

    std::unique_ptr<SerialWorker> worker = std::make_unique<SerialWorker>("test-control");
    InstalledMenus menus;
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id stop_thread;
    bool stop_entered = false;
    bool released = false;
};

TEST_F(ListeningControlOffTheClickThread, AStopThatWaitsHoldsUpNoClickAndTheNextClickFollowsIt) {
    for (const char* stop_item : {"toggle_listening", "app_toggle_listening"}) {
        SCOPED_TRACE(stop_item);
        {
            std::lock_guard g(mu);
            stop_entered = released = false;
            starts = stops = 0;
        }
        recorder->set_recorder_state(RecorderState::Recording);
        shell.click(stop_item);  // returns while the stop still waits
        ASSERT_TRUE(wait_for([&] { return stop_entered; })) << "the stop never ran";
        EXPECT_NE(stop_thread, std::this_thread::get_id());
        EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Recording);

        // Clicked while the stop waits: runs after it, and finds listening stopped.
        shell.click("app_manual_start");
        {
            std::lock_guard g(mu);
            EXPECT_EQ(starts, 0);
        }
        release();
        ASSERT_TRUE(wait_for([&] { return starts == 1; })) << "the start after the stop never ran";
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(recorder->get_recorder_state(), RecorderState::Listening);
        // The start is counted inside start_listening, before the toggle raises its request.
        EXPECT_TRUE(wait_for([&] { return recorder->manual_start_requested.load(); }));
    }
}

TEST_F(Handlers, DialogItemsOpenTheirWindowOnceWithTitleInCurrentLanguage) {
    struct Case {
        const char* id;
        const char* label;
        const char* page;
        const char* title;
        double w, h;
    };
    const Case cases[] = {
        {"app_open_silence", "silence-settings", "silence-dialog.html", "Silence Stop Duration", 420, 336},
        {"open_sensitivity", "sensitivity-settings", "sensitivity-dialog.html", "Sensitivity Threshold", 460, 500},
        {"app_open_hotwords", "hotwords-settings", "hotwords-dialog.html", "Hotwords", 440, 540},
        {"open_retention", "retention-settings", "retention-dialog.html", "Recording Info Retention", 440, 460},
        {"app_open_voice_profile", "voice-profile", "voice-profile-dialog.html", "Voice Profile", 440, 470},
        {"open_feedback", "feedback", "feedback-dialog.html", "Feedback", 440, 480},
        {"app_open_theme", "theme-picker", "theme-dialog.html", "Theme Color", 320, 440},
        {"open_analysis_templates", "templates-settings", "templates-dialog.html", "Analysis Templates", 640, 720},
    };
    language->set(UiLanguage::En);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        shell.click(c.id);
        auto w = shell.window(c.label);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->options.page, c.page);
        EXPECT_EQ(w->options.title, c.title);
        EXPECT_EQ(w->options.width, c.w);
        EXPECT_EQ(w->options.height, c.h);
        EXPECT_FALSE(w->options.resizable);
        // A second click brings the same window forward, title unchanged.
        language->set(UiLanguage::Zh);
        shell.click(c.id);
        EXPECT_EQ(shell.window(c.label)->options.title, c.title);
        language->set(UiLanguage::En);
    }
    EXPECT_EQ(shell.window_labels().size(), 9u);
}

TEST_F(Handlers, EachHandlerIgnoresTheOtherMenusIds) {
    // Only the tray handler acts on "open_feedback"; only the app handler on "app_open_feedback".
    handle_app_menu_event(*ctx, language, "open_feedback");
    handle_app_menu_event(*ctx, language, "quit");
    EXPECT_FALSE(shell.has_window("feedback"));
    handle_tray_menu_event(*ctx, language, *menus.tray, "app_open_feedback");
    handle_tray_menu_event(*ctx, language, *menus.tray, "app_set_lang_en");
    EXPECT_FALSE(shell.has_window("feedback"));
    EXPECT_EQ(language->get(), UiLanguage::Zh);
    handle_tray_menu_event(*ctx, language, *menus.tray, "Open_Feedback");
    EXPECT_FALSE(shell.has_window("feedback"));
}

TEST_F(Handlers, RecordingsItemsOpenTheDataRoot) {
    shell.click("app_open_recordings");
    shell.click("app_file_open_recordings");
    shell.click("open_recordings");
    ASSERT_EQ(opened_folders.size(), 3u);
    for (const auto& p : opened_folders) EXPECT_EQ(p, app_dir() / "datas");
}

TEST_F(Handlers, FileActionsGoToTheMainPage) {
    shell.click("app_import_audio");
    EXPECT_EQ(events_named("native-menu-action"), std::vector<std::string>{"main \"import-audio\""});
    // A hidden main window is shown and focused.
    shell.request_close("main");
    EXPECT_FALSE(shell.window("main")->visible);
    shell.click("app_export_error_log");
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(Handlers, PendingActionOnlyForANewMainWindow) {
    HeadlessShell other;
    auto c = std::make_shared<ShellContext>(*ctx);
    c->shell = &other;
    show_main_and_dispatch(*c, "export-audio");
    ASSERT_TRUE(other.has_window("main"));
    EXPECT_TRUE(other.window("main")->options.init_script.ends_with(
        " window.__KESTAN_PENDING_NATIVE_MENU_ACTION__ = \"export-audio\";"));
    EXPECT_TRUE(other.emitted().empty());
}

TEST_F(Handlers, InitScriptCarriesPortServerAndStoredLanguage) {
    kestan::testing::write_text(app_dir() / "ui-prefs.json", R"({"language":"ar"})");
    shell.click("open_theme");
    EXPECT_EQ(shell.window("theme-picker")->options.init_script,
              "window.__KESTAN_PORT__ = 8003; window.__KESTAN_AI_SERVER_URL__ = \"http://127.0.0.1:9/a\\\"b\"; "
              "window.__KESTAN_LANGUAGE__ = \"ar\";");
}

TEST_F(Handlers, MainWindowCloseHidesDialogCloseCloses) {
    shell.click("open_theme");
    shell.request_close("theme-picker");
    EXPECT_FALSE(shell.has_window("theme-picker"));
    shell.request_close("main");
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_FALSE(shell.window("main")->minimized);
    shell.click("open_main");
    EXPECT_TRUE(shell.window("main")->visible);

    // No panel shows the tray: hiding would leave no way back, so the window is iconified.
    shell.set_tray_shown(false);
    shell.request_close("main");
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->minimized);
    shell.click("open_main");
    EXPECT_FALSE(shell.window("main")->minimized);
    EXPECT_TRUE(shell.window("main")->focused);
}

// ------------------------------------------------------------ quit

class Quit : public Handlers {
protected:
    void SetUp() override {
        Handlers::SetUp();
        auto r = core::start_run_record(*dirs);
        ASSERT_TRUE(r);
    }
    std::optional<core::LifecycleState> record() const {
        return core::read_lifecycle_state(app_dir() / "app-lifecycle.json");
    }
    std::optional<int> drain() {
        return shell.run_pending([this](RunEvent& ev) { handle_run_event(*ctx, ev); });
    }
};

TEST_F(Quit, QuitItemsAskFirstWhileBusy) {
    struct Case {
        const char* id;
        RecorderState state;
        bool ai;
        const char* payload;
    };
    const Case cases[] = {
        {"quit", RecorderState::Recording, false, R"(main {"ai_busy":false,"recording":true})"},
        {"app_quit", RecorderState::Listening, true, R"(main {"ai_busy":true,"recording":false})"},
        {"quit", RecorderState::Recording, true, R"(main {"ai_busy":true,"recording":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        shell.clear_emitted();
        (void)shell.hide_window("main");
        recorder->set_recorder_state(c.state);
        ai_busy = c.ai;
        shell.click(c.id);
        EXPECT_EQ(drain(), std::nullopt);
        EXPECT_EQ(events_named("confirm-quit"), std::vector<std::string>{c.payload});
        EXPECT_TRUE(shell.window("main")->visible);
        EXPECT_TRUE(shell.window("main")->focused);
        EXPECT_FALSE(record()->clean_exit);
    }
}

TEST_F(Quit, IdleQuitMarksCleanAndExitsZero) {
    recorder->set_recorder_state(RecorderState::Listening);
    shell.click("quit");
    EXPECT_TRUE(record()->clean_exit);
    EXPECT_EQ(drain(), 0);
    EXPECT_TRUE(events_named("confirm-quit").empty());
}

TEST_F(Quit, BusyQuitWithoutMainWindowDoesNothing) {
    HeadlessShell other;
    auto c = std::make_shared<ShellContext>(*ctx);
    c->shell = &other;
    recorder->set_recorder_state(RecorderState::Recording);
    request_quit(*c);
    EXPECT_TRUE(other.emitted().empty());
    EXPECT_EQ(other.run_pending([&](RunEvent& ev) { handle_run_event(*c, ev); }), std::nullopt);
}

TEST_F(Quit, ShellExitRequestsArePreventedWhileBusyUnlessConfirmed) {
    recorder->set_recorder_state(RecorderState::Recording);
    shell.request_exit(0);
    EXPECT_EQ(drain(), std::nullopt);
    EXPECT_EQ(events_named("confirm-quit").size(), 1u);
    EXPECT_FALSE(record()->clean_exit);

    // The page confirmed: the exit that follows passes even while recording.
    EXPECT_EQ(confirm_app_exit(*ctx), (core::json{{"ok", true}}));
    EXPECT_TRUE(state->quit_confirmed.load());
    EXPECT_EQ(drain(), 0);
    auto r = record();
    EXPECT_TRUE(r->clean_exit);
    EXPECT_TRUE(r->exited_at.has_value());
}

TEST_F(Quit, BrokenBusyCheckNeverBlocksQuitting) {
    // The database check reports "not busy" on failure; nothing records.
    recorder->set_recorder_state(RecorderState::Stopped);
    ai_busy = false;
    shell.request_exit(0);
    EXPECT_EQ(drain(), 0);
    EXPECT_TRUE(record()->clean_exit);
}

// ------------------------------------------------------------ refresher

TEST_F(Handlers, RefresherSetsTitleEveryPassAndRelabelsOnlyOnChange) {
    language->set(UiLanguage::En);
    recorder->set_recorder_state(RecorderState::Listening);
    TrayRefresher refresher(ctx, language, menus.tray, menus.app);
    auto tray = shell.tray_by_id("main");

    EXPECT_TRUE(refresher.pass());  // the first pass always relabels
    EXPECT_EQ(tray->title(), "◉");
    EXPECT_EQ(tray->tooltip(), "Kestan - Listening");
    for (auto& h : {(*menus.tray)["toggle_listening"], menus.app["app_toggle_listening"]})
        EXPECT_EQ(h->text(), "Stop Listening");
    for (auto& h : {(*menus.tray)["manual_start"], menus.app["app_manual_start"]})
        EXPECT_EQ(h->text(), "Start Recording");

    // Nothing changed: only title and tooltip are set again.
    (*menus.tray)["open_main"]->set_text("stale");
    (void)tray->set_title("x");
    EXPECT_FALSE(refresher.pass());
    EXPECT_EQ(tray->title(), "◉");
    EXPECT_EQ((*menus.tray)["open_main"]->text(), "stale");

    recorder->set_recorder_state(RecorderState::Recording);
    EXPECT_TRUE(refresher.pass());
    EXPECT_EQ(tray->title(), "●");
    EXPECT_EQ((*menus.tray)["manual_start"]->text(), "Stop Recording");
    EXPECT_EQ(menus.app["app_manual_start"]->text(), "Stop Recording");
    EXPECT_EQ((*menus.tray)["open_main"]->text(), "Open Dashboard");

    language->set(UiLanguage::Ar);
    recorder->set_recorder_state(RecorderState::Stopped);
    EXPECT_TRUE(refresher.pass());
    EXPECT_EQ(tray->title(), "◻");
    EXPECT_EQ(tray->tooltip(), "Kestan - متوقف");
    EXPECT_EQ(menus.app["app_toggle_listening"]->text(), "بدء الاستماع");
    // The first submenu's title is never touched.
    EXPECT_EQ(shell.window("main")->menu->items[0]->text(), "Kestan");
}

// A clock whose sleeps are counted; it stops the loop after a few passes.
class CountingClock final : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point steady_now() const override { return {}; }
    void sleep_for(std::chrono::nanoseconds d) override {
        sleeps.push_back(d);
        if (sleeps.size() == 3) stop->store(true);
    }
    std::vector<std::chrono::nanoseconds> sleeps;
    std::atomic<bool>* stop = nullptr;
};

TEST_F(Handlers, RefresherLoopSleeps400msBetweenPasses) {
    CountingClock clock;
    std::atomic<bool> stop{false};
    clock.stop = &stop;
    auto c = std::make_shared<ShellContext>(*ctx);
    c->clock = &clock;
    TrayRefresher refresher(c, language, menus.tray, menus.app);
    refresher.run(&stop);
    ASSERT_EQ(clock.sleeps.size(), 3u);
    for (auto d : clock.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(400));
    EXPECT_EQ(shell.tray_by_id("main")->tooltip(), "Kestan - 停止");
}

}  // namespace
}  // namespace kestan::shell
