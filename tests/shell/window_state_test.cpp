#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "shell/windows.hpp"
#include "shell_fixture.hpp"

namespace kestan::shell {
namespace {

namespace fs = std::filesystem;
using kestan::testing::read_text;
using kestan::testing::write_text;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string show(const std::optional<WindowFrame>& f) {
    if (!f) return "none";
    return fmt::format("({}, {}) {}x{}", f->x, f->y, f->width, f->height);
}

TEST(WindowStateFile, ReadsMembersLenientlyWithDefaults) {
    struct Case {
        const char* text;
        std::optional<WindowFrame> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"[]", std::nullopt},
        {"\"text\"", std::nullopt},
        {"null", std::nullopt},
        {"12", std::nullopt},
        {R"({"x": 1,)", std::nullopt},
        {"{}", WindowFrame{120, 120, 1200, 800}},
        {R"({"x": -1500, "y": 20, "width": 1000.5, "height": 700})", WindowFrame{-1500, 20, 1200, 700}},
        {R"({"x":5,"y":6,"width":7,"height":8,"maximized":true})", WindowFrame{5, 6, 7, 8}},
        {R"({"x": 0, "y": 0, "width": 0, "height": 0})", WindowFrame{0, 0, 0, 0}},
        // The edges of the signed 64-bit range, and one step beyond each.
        {R"({"x": 9223372036854775807, "y": -9223372036854775808})", WindowFrame{kMax, kMin, 1200, 800}},
        {R"({"x": 9223372036854775808, "y": -9223372036854775809})", WindowFrame{120, 120, 1200, 800}},
        // Negative, fractional (even when whole), exponent, string, boolean and null members.
        {R"({"width": -1, "height": -800})", WindowFrame{120, 120, 1200, 800}},
        {R"({"x": 1.0, "y": 2e2, "width": "1000", "height": true})", WindowFrame{120, 120, 1200, 800}},
        {R"({"x": null, "y": [1], "width": {}, "height": 7.0})", WindowFrame{120, 120, 1200, 800}},
        // A size beyond the signed range is still a non-negative integer: kept, capped.
        {R"({"width": 18446744073709551615, "height": 9223372036854775807})", WindowFrame{120, 120, kMax, kMax}},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_window_state(c.text)), show(c.expected)) << c.text;
}

TEST(WindowStateFile, WritesCompactSortedKeys) {
    EXPECT_EQ(serialize_window_state({-7, 30, 1000, 650}), R"({"height":650,"width":1000,"x":-7,"y":30})");
    EXPECT_EQ(serialize_window_state({kMin, kMax, 0, kMax}),
              R"({"height":9223372036854775807,"width":0,"x":-9223372036854775808,"y":9223372036854775807})");
}

// Two screens side by side, a panel along the top of the first.
const Monitor kLeft{{0, 0, 1920, 1080}, {0, 27, 1920, 1053}};
const Monitor kRight{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}};

TEST(WindowStateFile, FramesOffEveryScreenComeBackToThePrimary) {
    struct Case {
        const char* what;
        WindowFrame frame;
        std::vector<Monitor> monitors;
        WindowFrame expected;
    };
    const std::vector<Monitor> both{kLeft, kRight};
    const std::vector<Monitor> primary_only{kLeft};
    const Case cases[] = {
        {"on the second screen", {2500, 200, 1200, 800}, both, {2500, 200, 1200, 800}},
        {"across both screens", {1500, 100, 1200, 800}, both, {1500, 100, 1200, 800}},
        {"where the removed screen was", {2500, 200, 1200, 800}, primary_only, {360, 153, 1200, 800}},
        {"far away and larger than the work area", {50000, -90000, 3000, 2000}, primary_only, {0, 27, 1920, 1053}},
        {"title strip above the top, body visible", {100, -500, 1200, 800}, primary_only, {360, 153, 1200, 800}},
        {"title strip behind the top panel", {100, 0, 1200, 800}, primary_only, {360, 153, 1200, 800}},
        {"64 pixels of title on the right edge", {1856, 500, 1200, 800}, primary_only, {1856, 500, 1200, 800}},
        {"63 pixels of title on the right edge", {1857, 500, 1200, 800}, primary_only, {360, 153, 1200, 800}},
        {"64 pixels of title on the left edge", {-1136, 500, 1200, 800}, primary_only, {-1136, 500, 1200, 800}},
        {"16 rows of title at the bottom", {100, 1064, 1200, 800}, primary_only, {100, 1064, 1200, 800}},
        {"15 rows of title at the bottom", {100, 1065, 1200, 800}, primary_only, {360, 153, 1200, 800}},
        {"a small frame wholly on screen", {10, 100, 30, 10}, primary_only, {10, 100, 30, 10}},
        {"an empty frame", {100, 100, 0, 0}, primary_only, {960, 553, 0, 0}},
        {"the ends of the 64-bit range", {kMax, kMin, kMax, kMax}, primary_only, {0, 27, 1920, 1053}},
        {"the other ends", {kMin, kMax, kMax, 0}, both, {0, 553, 1920, 0}},
        {"no screens known", {50000, 50000, 10, 10}, {}, {50000, 50000, 10, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(show(keep_on_screen(c.frame, c.monitors)), show(c.expected)) << c.what;
}

TEST(WindowStateFile, RestoredFramesKeepAUsableSizeOnAScreen) {
    struct Case {
        const char* what;
        WindowFrame frame;
        std::vector<Monitor> monitors;
        WindowFrame expected;
    };
    const std::vector<Monitor> both{kLeft, kRight};
    const std::vector<Monitor> primary_only{kLeft};
    const Monitor tiny{{0, 0, 500, 300}, {0, 0, 500, 300}};
    const Case cases[] = {
        {"a hand-written strip far off every screen", {-40000, 90000, 99999, 3}, primary_only, {0, 353, 1920, 400}},
        {"a usable frame stays as it is", {2500, 200, 1200, 800}, both, {2500, 200, 1200, 800}},
        {"too small, on screen: grown where it is", {10, 100, 30, 10}, primary_only, {10, 100, 640, 400}},
        {"an empty frame", {100, 100, 0, 0}, primary_only, {100, 100, 640, 400}},
        {"exactly the minimum", {0, 27, 640, 400}, primary_only, {0, 27, 640, 400}},
        {"a screen smaller than the minimum", {0, 0, 10, 10}, {tiny}, {0, 0, 500, 300}},
        {"no screens known", {50000, 50000, 10, 10}, {}, {50000, 50000, 640, 400}},
        {"the ends of the 64-bit range", {kMin, kMax, kMax, 0}, both, {0, 353, 1920, 400}},
    };
    for (const auto& c : cases) EXPECT_EQ(show(restored_frame(c.frame, c.monitors)), show(c.expected)) << c.what;
}

class WindowStateTest : public testing::ShellTest {
protected:
    fs::path state_file() const { return app_dir() / "window-state.json"; }
    std::optional<WindowFrame> opened_main_frame(HeadlessShell& s) {
        auto c = std::make_shared<ShellContext>(*ctx);
        c->shell = &s;
        EXPECT_TRUE(open_main_window(*c));
        auto w = s.window("main");
        EXPECT_TRUE(w);
        if (!w) return std::nullopt;
        EXPECT_EQ(w->options.width, 1200);
        EXPECT_EQ(w->options.height, 800);
        return w->options.frame;
    }
};

TEST_F(WindowStateTest, MainWindowOpensWithTheSavedFrame) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::optional<WindowFrame> expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"an array", "[]", std::nullopt},
        {"a string", "\"text\"", std::nullopt},
        {"not JSON", "{\"x\":", std::nullopt},
        {"an empty object", "{}", WindowFrame{120, 120, 1200, 800}},
        {"on the left screen", R"({"x": -1500, "y": 20, "width": 1000.5, "height": 700})",
         WindowFrame{-1500, 20, 1200, 700}},
    };
    for (const auto& c : cases) {
        fs::remove_all(app_dir());
        if (c.content) write_text(state_file(), *c.content);
        HeadlessShell s;
        // The second screen sits left of the primary, where x = -1500 lies.
        s.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, {{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}});
        EXPECT_EQ(show(opened_main_frame(s)), show(c.expected)) << c.what;
    }

    // A folder in place of the file cannot be read: nothing restored.
    fs::remove_all(app_dir());
    fs::create_directories(state_file());
    HeadlessShell s;
    EXPECT_EQ(opened_main_frame(s), std::nullopt);
}

TEST_F(WindowStateTest, OnlyTheMainWindowGetsASavedFrame) {
    write_text(state_file(), R"({"x":10,"y":20,"width":900,"height":600})");
    ASSERT_TRUE(open_dialog(*ctx, "feedback", UiLanguage::En));
    EXPECT_EQ(shell.window("feedback")->options.frame, std::nullopt);
}

TEST_F(WindowStateTest, SavedFrameOffEveryScreenIsBroughtBackWhenRestored) {
    write_text(state_file(), R"({"x":2500,"y":200,"width":1200,"height":800})");
    HeadlessShell two;
    two.set_monitors({kLeft, kRight});
    EXPECT_EQ(show(opened_main_frame(two)), show(WindowFrame{2500, 200, 1200, 800}));
    HeadlessShell one;
    one.set_monitors({kLeft});
    EXPECT_EQ(show(opened_main_frame(one)), show(WindowFrame{360, 153, 1200, 800}));
}

TEST_F(WindowStateTest, MovesAndResizesOfTheMainWindowAreWrittenAndRestoredNextRun) {
    ASSERT_TRUE(open_main_window(*ctx));
    shell.move_window("main", {-7, 30, 1000, 650});
    EXPECT_EQ(read_text(state_file()), R"({"height":650,"width":1000,"x":-7,"y":30})");

    // A resize alone writes the frame too.
    fs::remove(state_file());
    WindowEvent resized("main", WindowEventKind::Resized);
    shell.window("main")->options.on_event(resized);
    EXPECT_EQ(read_text(state_file()), R"({"height":650,"width":1000,"x":-7,"y":30})");

    // Focus changes write nothing.
    fs::remove(state_file());
    WindowEvent focused("main", WindowEventKind::Focused);
    shell.window("main")->options.on_event(focused);
    EXPECT_FALSE(fs::exists(state_file()));

    shell.move_window("main", {40, 50, 1000, 650});
    HeadlessShell next_run;
    EXPECT_EQ(show(opened_main_frame(next_run)), show(WindowFrame{40, 50, 1000, 650}));
}

TEST_F(WindowStateTest, ClosingTheMainWindowSavesItsFrameAndHidesIt) {
    ASSERT_TRUE(open_main_window(*ctx));
    shell.move_window("main", {300, 200, 1100, 700});
    write_text(state_file(), "stale");
    shell.request_close("main");
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_EQ(read_text(state_file()), R"({"height":700,"width":1100,"x":300,"y":200})");
}

TEST_F(WindowStateTest, DialogsWriteNothingAndCloseNormally) {
    ASSERT_TRUE(open_dialog(*ctx, "theme-picker", UiLanguage::Zh));
    shell.move_window("theme-picker", {5, 5, 320, 440});
    WindowEvent resized("theme-picker", WindowEventKind::Resized);
    shell.window("theme-picker")->options.on_event(resized);
    shell.request_close("theme-picker");
    EXPECT_FALSE(shell.has_window("theme-picker"));
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(WindowStateTest, NothingIsWrittenWithoutAFrameOrWithoutAFolder) {
    // The shell has no main window to ask about.
    save_main_window_state(shell, *dirs, "main");
    EXPECT_FALSE(fs::exists(state_file()));

    // A file in place of the application folder: the save is dropped without a word.
    ASSERT_TRUE(open_main_window(*ctx));
    fs::remove_all(app_dir());
    write_text(app_dir(), "");
    ::testing::internal::CaptureStderr();
    shell.move_window("main", {1, 2, 3, 4});
    shell.request_close("main");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_TRUE(fs::is_regular_file(app_dir()));
}

}  // namespace
}  // namespace kestan::shell
