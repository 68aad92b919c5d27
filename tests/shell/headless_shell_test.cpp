#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/app_icon.hpp"
#include "shell/png_info.hpp"

namespace kestan::shell {
namespace {

TEST(HeadlessShell, SetupErrorEndsTheRunBeforeAnyEvent) {
    HeadlessShell shell;
    int events = 0;
    auto r = shell.run([] { return std::expected<void, std::string>(std::unexpected("boom")); },
                       [&](RunEvent&) { ++events; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "boom");
    EXPECT_EQ(events, 0);
}

TEST(HeadlessShell, ExitRequestsFromOtherThreadsCanBePrevented) {
    HeadlessShell shell;
    std::vector<std::string> seen;
    int refusals = 1;
    std::thread asker;
    auto r = shell.run(
        [&]() -> std::expected<void, std::string> {
            asker = std::thread([&] {
                shell.request_exit(3);
                shell.post([&] { seen.push_back("task"); });
                shell.request_exit(4);
            });
            return {};
        },
        [&](RunEvent& ev) {
            switch (ev.kind()) {
                case RunEventKind::Ready: seen.push_back("ready"); break;
                case RunEventKind::ExitRequested:
                    seen.push_back("exit-requested " + std::to_string(ev.code()));
                    if (refusals-- > 0) ev.prevent_exit();
                    break;
                case RunEventKind::Exit: seen.push_back("exit " + std::to_string(ev.code())); break;
            }
        });
    asker.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested 3", "task", "exit-requested 4", "exit 4"}));
}

TEST(HeadlessShell, WindowsByLabel) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window({"main", "Kestan", "index.html", 1200, 800, true, "s", {}, {}, {}}));
    EXPECT_FALSE(shell.create_window({"main", "x", "y", 1, 1, true, "", {}, {}, {}}));
    EXPECT_FALSE(shell.show_window("nope"));
    EXPECT_FALSE(shell.emit_to("nope", "e", nullptr));
    ASSERT_TRUE(shell.create_window({"feedback", "F", "feedback-dialog.html", 440, 480, false, "", {}, {}, {}}));
    ASSERT_TRUE(shell.emit_all("set-theme", "blue"));
    ASSERT_TRUE(shell.emit_to("main", "confirm-quit", {{"a", 1}}));
    auto ev = shell.emitted();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].label, "main");
    EXPECT_EQ(ev[1].label, "feedback");
    EXPECT_EQ(ev[2].event, "confirm-quit");
    shell.request_close("feedback");
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
}

TEST(HeadlessShell, TrayNeedsAValidIcon) {
    auto info = read_png_info(app_icon_png());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, 512u);
    EXPECT_EQ(info->height, 512u);
    EXPECT_EQ(info->bit_depth, 8);
    EXPECT_EQ(info->color_type, 6);

    std::string good(app_icon_png());
    std::string bad_crc = good;
    bad_crc[20] ^= 1;
    const std::pair<const char*, std::string> broken[] = {
        {"empty", ""},
        {"not png", "GIF89a............................................"},
        {"header checksum", bad_crc},
        {"cut short", good.substr(0, good.size() / 2)},
    };
    for (const auto& [name, bytes] : broken) {
        SCOPED_TRACE(name);
        HeadlessShell shell;
        auto r = shell.create_tray({"main", bytes, "t", "tip", std::make_shared<Menu>(), true, {}});
        EXPECT_FALSE(r);
        EXPECT_EQ(shell.tray_by_id("main"), nullptr);
    }
    HeadlessShell shell;
    int clicks = 0;
    ASSERT_TRUE(
        shell.create_tray({"main", good, "t", "tip", std::make_shared<Menu>(), true, [&](auto&) { ++clicks; }}));
    shell.click("anything");
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kestan::shell
