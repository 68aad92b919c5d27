// The real program on a private display and session bus, seen as a person and a panel see it:
// its window, its tray item and menu, a key press on the menu bar, and quitting from the tray.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include "child_process.hpp"
#include "core/db.hpp"
#include "core/lifecycle.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_env.hpp"
#include "support/tray_watcher.hpp"
#include "support/window_manager.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

std::string recorder_state(std::uint16_t port, const std::string& token) {
    std::smatch m;
    std::string answer = testing::http_call("GET", port, "/api/status", token);
    static const std::regex re(R"re("state"\s*:\s*"([a-z]+)")re");
    return std::regex_search(answer, m, re) ? m[1].str() : std::string();
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kestan::testing::kDesktopWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// What a command prints, trimmed; one that hangs is killed.
std::string run(const std::string& cmd) { return kestan::testing::x11_command(cmd); }

class KestanDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& desktop = kestan::testing::desktop_session();
        for (const char* d : {"home", "xdg", "tmp", "run"}) fs::create_directories(tmp.path() / d);
        fs::permissions(tmp.path() / "run", fs::perms::owner_all);
        std::vector<std::int16_t> samples(16000 * 30);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> noise(-20, 20);
        for (auto& s : samples) s = static_cast<std::int16_t>(noise(rng));
        ASSERT_TRUE(recording::write_wav_file(tmp.path() / "room.wav", samples, 16000));
        env = {{"HOME", (tmp.path() / "home").string()},
               {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
               {"TMPDIR", (tmp.path() / "tmp").string()},
               {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
               {"LANG", "en_US.UTF-8"},
               {"DISPLAY", desktop.display},
               {"DBUS_SESSION_BUS_ADDRESS", desktop.bus_address},
               {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
               {"NO_AT_BRIDGE", "1"},
               {"KESTAN_AI_SERVER_URL", ai.base_url()},
               {"KESTAN_CAPTURE_FILE", (tmp.path() / "room.wav").string()}};
    }

    fs::path app_dir() const { return tmp.path() / "xdg" / "com.tovix.kestan"; }

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    std::map<std::string, std::string> env;
};

TEST_F(KestanDesktop, ShowsItsWindowAndTrayAnswersTheMenuBarAndAsksBeforeQuittingARecording) {
    kestan::testing::TrayWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    Child k(testing::kestan_binary(), env);
    ASSERT_TRUE(k.started());
    std::smatch m;
    static const std::regex bound(R"(\[server\] bound to port (\d+)\n)");
    ASSERT_TRUE(k.read_until([&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); },
                             kestan::testing::kDesktopWait))
        << "the program never said which port it bound\n"
        << k.out << k.err;
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    // The token file is written a moment after the port is bound.
    std::string token;
    ASSERT_TRUE(eventually([&] {
        token = kestan::testing::read_text(app_dir() / "api-token");
        return recorder_state(port, token) == "listening";
    })) << testing::http_call("GET", port, "/api/status", token)
        << k.out << k.err;

    // The main window, by its title, as a person finds it on the screen.
    std::string display = "DISPLAY=" + env["DISPLAY"] + " ";
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = run(display + "xdotool search --onlyvisible --name '^Kestan$' 2>/dev/null | head -1");
        return !window.empty();
    })) << "no visible window named Kestan\n"
        << k.out << k.err;

    // The tray item as the panel sees it: registered, titled by the refresher, with its menu.
    auto item = watcher.wait_for_item(kestan::testing::kDesktopWait);
    ASSERT_TRUE(item) << "no tray item registered with the watcher\n" << k.err;
    EXPECT_TRUE(eventually([&] { return watcher.item_string(*item, "Title").value_or("") == "Kestan - Listening"; }))
        << watcher.item_string(*item, "Title").value_or("(none)");
    int quit_id = 0;
    std::vector<std::string> labels;
    for (const auto& e : watcher.menu(*item)) {
        labels.push_back(e.label);
        if (e.label == "Quit") quit_id = e.id;
    }
    ASSERT_NE(quit_id, 0) << ::testing::PrintToString(labels);

    // Ctrl+L reaches the menu bar's accelerator: listening stops, and starts again.
    (void)run(display + "xdotool key --window " + window + " ctrl+l");
    EXPECT_TRUE(eventually([&] { return recorder_state(port, token) == "idle"; })) << "still listening after ctrl+l";
    (void)run(display + "xdotool key --window " + window + " ctrl+l");
    EXPECT_TRUE(eventually([&] { return recorder_state(port, token) == "listening"; }))
        << "not listening again after ctrl+l";

    // Quit from the tray while recording: the program stays and shows its window to ask.
    ASSERT_NE(testing::http_call("POST", port, "/api/manual_start", token).find(" 200 "), std::string::npos);
    ASSERT_TRUE(eventually([&] { return recorder_state(port, token) == "recording"; }))
        << "no recording after manual_start";
    (void)run(display + "xdotool windowunmap " + window);
    ASSERT_TRUE(watcher.click(*item, quit_id));
    EXPECT_TRUE(eventually([&] {
        return !run(display + "xdotool search --onlyvisible --name '^Kestan$' 2>/dev/null").empty();
    })) << "the main window did not come back to ask";
    EXPECT_EQ(recorder_state(port, token), "recording");
    EXPECT_FALSE(k.wait(1s).has_value()) << "the program ended while recording";

    // Not recording: quit from the tray ends the program with a clean exit.
    ASSERT_NE(testing::http_call("POST", port, "/api/manual_stop", token).find(" 200 "), std::string::npos);
    ASSERT_TRUE(eventually([&] { return recorder_state(port, token) == "listening"; }))
        << "still recording after manual_stop";
    ASSERT_TRUE(watcher.click(*item, quit_id));
    EXPECT_EQ(k.wait(kestan::testing::kDesktopWait), std::optional<int>(0)) << k.err;
    auto record = core::read_lifecycle_state(app_dir() / "app-lifecycle.json");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->clean_exit);
}

TEST_F(KestanDesktop, ASecondStartBringsBackTheWindowClosedWithoutATray) {
    // A desktop with a window manager and no panel for tray items.
    kestan::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready()) << wm.failure();
    Child k(testing::kestan_binary(), env);
    ASSERT_TRUE(k.started());
    std::string display = "DISPLAY=" + env["DISPLAY"] + " ";
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = run(display + "xdotool search --onlyvisible --name '^Kestan$' 2>/dev/null | head -1");
        return !window.empty();
    })) << "no visible window named Kestan\n"
        << k.out << k.err;
    auto wm_state = [&] { return run(display + "xprop -id " + window + " WM_STATE 2>/dev/null"); };
    auto active = [&] { return run(display + "xdotool getactivewindow 2>/dev/null"); };
    ASSERT_TRUE(eventually([&] { return wm_state().find("Normal") != std::string::npos; }))
        << "the window manager never showed the window: " << wm_state();

    // Closed as a person does, through the window manager: minimised, not gone.
    EXPECT_EQ(kestan::testing::close_by_window_manager(window), "");
    ASSERT_TRUE(eventually([&] { return wm_state().find("Iconic") != std::string::npos; }))
        << "not minimised after alt+F4: " << wm_state();
    EXPECT_FALSE(k.wait(500ms).has_value()) << "closing the window ended the program";

    // Starting Kestan again, also without the session's runtime folder: the copy says so,
    // ends, and the running copy shows its window with the focus.
    std::map<std::string, std::string> bare = env;
    bare.erase("XDG_RUNTIME_DIR");
    for (const auto* second_env : {&env, &bare}) {
        if (second_env == &bare) {
            (void)run(display + "xdotool windowminimize --sync " + window);
            ASSERT_TRUE(eventually([&] { return wm_state().find("Iconic") != std::string::npos; }))
                << "not minimised by xdotool: " << wm_state();
        }
        Child second(testing::kestan_binary(), *second_env);
        EXPECT_EQ(second.wait(kestan::testing::kDesktopWait), std::optional<int>(0)) << second.err;
        EXPECT_NE(second.err.find("[kestan] another instance is already running"), std::string::npos) << second.err;
        EXPECT_TRUE(eventually([&] { return wm_state().find("Normal") != std::string::npos; }))
            << "not shown again by the second start: " << wm_state();
        EXPECT_TRUE(eventually([&] { return active() == window; })) << active() << " is active, not " << window;
    }
    EXPECT_FALSE(k.wait(200ms).has_value());
    k.signal(SIGTERM);
    EXPECT_EQ(k.wait(kestan::testing::kDesktopWait), std::optional<int>(0)) << k.err;
}

// With a display, a start that cannot use data.db says why in a window as well, which closes
// like any message; the program then ends with exit code 1 and the file stays as it was.
TEST_F(KestanDesktop, ADamagedDatabaseIsToldInAWindow) {
    const fs::path db_file = app_dir() / "datas" / "data.db";
    fs::create_directories(db_file.parent_path());
    const std::string damaged(5000, 'x');
    kestan::testing::write_text(db_file, damaged);
    Child k(testing::kestan_binary(), env);
    ASSERT_TRUE(k.started());
    ASSERT_TRUE(k.wait_stderr(db_file.string() + " is damaged")) << k.out << k.err;

    std::string display = "DISPLAY=" + env["DISPLAY"] + " ";
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = run(display + "xdotool search --onlyvisible --name '^Kestan cannot start$' 2>/dev/null | head -1");
        return !window.empty();
    })) << "no window 'Kestan cannot start' appeared\n"
        << k.err;
    // As a person does: the window takes the focus, then the key goes to it.
    (void)run(display + "xdotool windowfocus --sync " + window + " key Return");
    EXPECT_EQ(k.wait(30s), 1) << "the message window did not close on Return\n" << k.err;
    EXPECT_EQ(kestan::testing::read_text(db_file), damaged);
}

// Damage that the look through data.db finds once the program runs is told in a window too,
// under its own heading; the program ends with exit code 1 once it is closed.
TEST_F(KestanDesktop, ADamagedLevelPageFoundOnceRunningIsToldInAWindow) {
    const fs::path datas = app_dir() / "datas";
    fs::create_directories(datas);
    ASSERT_TRUE(core::prepare_database(core::DataRoot(datas)).has_value());
    const fs::path db_file = datas / "data.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                           " INSERT INTO volume_data (timestamp, rms, is_recording, file_path)"
                           " SELECT strftime('%s', 'now') - 20000 + i, 0.01, 1, '/r/recording_' || (i / 600) || '.m4a'"
                           " FROM n; PRAGMA wal_checkpoint(TRUNCATE);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    kestan::testing::write_text(db_file, kestan::testing::middle_page_overwritten(kestan::testing::read_text(db_file)));

    Child k(testing::kestan_binary(), env);
    ASSERT_TRUE(k.started());
    ASSERT_TRUE(k.wait_stderr(db_file.string() + " is damaged")) << k.out << k.err;
    std::string display = "DISPLAY=" + env["DISPLAY"] + " ";
    std::string window;
    ASSERT_TRUE(eventually([&] {
        window = run(display + "xdotool search --onlyvisible --name '^Kestan has to stop$' 2>/dev/null | head -1");
        return !window.empty();
    })) << "no window 'Kestan has to stop' appeared\n"
        << k.err;
    EXPECT_FALSE(k.wait(500ms).has_value()) << "the program ended before the window was closed";
    (void)run(display + "xdotool windowfocus --sync " + window + " key Return");
    EXPECT_EQ(k.wait(30s), 1) << "the message window did not close on Return\n" << k.err;
}

}  // namespace
}  // namespace kestan::app
