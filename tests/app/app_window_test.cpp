// The whole program in this process, in real GTK and WebKitGTK windows on a private display,
// with the pages it embeds, its real API and recorder (on a file capture source) and a fake AI
// server. Scripts run in the real pages the way a person's clicks would reach them.
#include "app_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glib.h>

#include "support/case_watchdog.hpp"
#include "support/window_manager.hpp"

namespace kestan::app {
namespace {

using namespace std::chrono_literals;
using testing::AppWindows;

// The main page starts without an error of its own and its first token-carrying requests reach
// the real API: the status line shows the recorder's state.
TEST(AppWindowTest, MainPageStartsCleanAndReachesTheApi) {
    AppWindows app;
    app.run([](AppWindows::Session& s) {
        ASSERT_TRUE(s.wait_for(
            "main", "return document.readyState === 'complete' && location.href.startsWith('kestan://localhost/')"))
            << s.script("main", "return location.href").dump();
        EXPECT_TRUE(
            s.wait_for("main", "return document.getElementById('status-text').textContent === 'Listening'", 30s))
            << s.script("main", "return document.getElementById('status-text').textContent").dump();
        // Every window error, rejection and console error of the page lands in its error ring.
        auto ring = s.script("main", "return localStorage.getItem('kestan_client_error_log_v1')");
        EXPECT_TRUE(ring.is_null() || ring == "[]") << ring.dump();
        EXPECT_EQ(s.script("main", "return document.documentElement.lang"), "en");
    });
}

// Each dialog comes from its item of the window's menu with its own page, in the program's
// language; the silence dialog's save reaches the real API and the recorder's settings file.
TEST(AppWindowTest, DialogsOpenFromTheirMenuItemsAndTheSilenceSaveReachesTheSettings) {
    AppWindows app;
    app.run([](AppWindows::Session& s) {
        ASSERT_TRUE(s.wait_for("main", "return document.readyState === 'complete'"));
        const struct {
            const char* item;
            const char* label;
            const char* page;
        } dialogs[] = {
            {"app_open_silence", "silence-settings", "silence-dialog.html"},
            {"app_open_sensitivity", "sensitivity-settings", "sensitivity-dialog.html"},
            {"app_open_hotwords", "hotwords-settings", "hotwords-dialog.html"},
            {"app_open_retention", "retention-settings", "retention-dialog.html"},
            {"app_open_analysis_templates", "templates-settings", "templates-dialog.html"},
            {"app_open_voice_profile", "voice-profile", "voice-profile-dialog.html"},
            {"app_open_theme", "theme-picker", "theme-dialog.html"},
            {"app_open_feedback", "feedback", "feedback-dialog.html"},
        };
        for (const auto& d : dialogs) {
            ASSERT_TRUE(s.probe().activate_menu_item(d.item)) << d.item;
            EXPECT_TRUE(s.wait_for(d.label, std::string("return document.readyState === 'complete' && "
                                                        "location.href === 'kestan://localhost/") +
                                                d.page +
                                                "' && document.documentElement.lang === 'en' && "
                                                "document.title.length > 0"))
                << d.label << " " << s.last_error();
            auto ring = s.script(d.label, "return localStorage.getItem('kestan_client_error_log_v1')");
            EXPECT_TRUE(ring.is_null() || ring == "[]") << d.label << ": " << ring.dump();
        }

        // The values the API gave are in the fields before the user types.
        ASSERT_TRUE(s.wait_for("silence-settings", "return document.getElementById('silence-min').value !== ''"));
        s.script("silence-settings",
                 "document.getElementById('silence-min').value = '25';"
                 "document.getElementById('silence-max').value = '95';"
                 "document.getElementById('btn-save').click(); return true;");
        auto settings = s.data_root() / "recorder_settings.json";
        auto deadline = std::chrono::steady_clock::now() + 10s;
        core::json saved = core::json::object();
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                auto text = core::json::parse(kestan::testing::read_text(settings));
                if (text.is_object()) saved = text;
                if (saved.is_object() && saved.value("silence_stop_min_sec", 0.0) == 25.0) break;
            } catch (...) {
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(saved.value("silence_stop_min_sec", 0.0), 25.0) << saved.dump();
        EXPECT_EQ(saved.value("silence_stop_max_sec", 0.0), 95.0) << saved.dump();
        // A saved dialog closes itself.
        auto closed = std::chrono::steady_clock::now() + 10s;
        while (s.shell().has_window("silence-settings") && std::chrono::steady_clock::now() < closed)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(s.shell().has_window("silence-settings"));
    });
}

// A file chooser closed by its frame answers "no choice" and the next one opens as before; one
// left open, as a person may leave it when the session ends, does not hold the program's end:
// the exit request that a termination signal or the tray's Quit makes closes it.
TEST(AppWindowTest, AFileChooserClosesByItsFrameAndAnOpenOneDoesNotHoldTheExit) {
    AppWindows app;  // first: it brings up the display the manager takes
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    // GTK's complaints count: a close that lets GTK destroy the dialog under its caller shows
    // only as calls on a widget already gone.
    static std::atomic<int> complaints{0};
    for (const char* domain : {"Gtk", "GLib-GObject"})
        g_log_set_handler(
            domain, G_LOG_LEVEL_CRITICAL,
            [](const gchar* d, GLogLevelFlags level, const gchar* message, gpointer) {
                ++complaints;
                g_log_default_handler(d, level, message, nullptr);
            },
            nullptr);
    app.run([](AppWindows::Session& s) {
        ASSERT_TRUE(s.wait_for("main", "return document.readyState === 'complete'"));
        // Asked for as the bridge asks: from off the loop, waiting for the choice.
        auto open_chooser = [&s] {
            shell::FileDialogOptions options;
            options.title = "Import Audio";
            return AppWindows::Session::in_background(
                [shell = &s.shell(), options] { return shell->open_file_dialog(options); });
        };
        auto shown = [] {
            kestan::testing::WaitingFor waiting("the chooser 'Import Audio' to show");
            auto deadline = std::chrono::steady_clock::now() + kestan::testing::kDesktopWait;
            std::string id;
            while ((id = kestan::testing::x11_command(
                        "xdotool search --onlyvisible --name '^Import Audio$' 2>/dev/null | head -1"))
                       .empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
            return id;
        };

        auto closed = open_chooser();
        std::string chooser = shown();
        ASSERT_FALSE(chooser.empty()) << "the chooser never showed";
        const std::string not_closed = kestan::testing::close_by_window_manager(chooser);
        ASSERT_EQ(closed.wait_for(kestan::testing::kDesktopWait), std::future_status::ready)
            << "alt+F4 did not close it: " << not_closed;
        EXPECT_EQ(not_closed, "");
        EXPECT_EQ(closed.get(), std::nullopt);
        EXPECT_EQ(complaints.load(), 0);

        auto left_open = open_chooser();
        ASSERT_FALSE(shown().empty()) << "the second chooser never showed";
        s.shell().request_exit(0);
        EXPECT_EQ(s.wait_for_exit(kestan::testing::kDesktopWait), std::optional<int>(0))
            << "the program still waits for the chooser";
        ASSERT_EQ(left_open.wait_for(kestan::testing::kDesktopWait), std::future_status::ready);
        EXPECT_EQ(left_open.get(), std::nullopt) << "an exit is no choice";
    });
}

}  // namespace
}  // namespace kestan::app
