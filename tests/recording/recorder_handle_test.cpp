#include "recording/recorder_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestan::recording {
namespace {

TEST(RecorderHandleTest, SettersLimitAndOrderTheirValues) {
    RecorderHandle h(core::RecorderSettings{});
    struct Case {
        double a, b, min, max;
    } cases[] = {{30, 20, 20, 30}, {5, 500, 10, 120}, {60, 60, 60, 60}};
    for (const auto& c : cases) {
        h.set_silence_range(c.a, c.b);
        EXPECT_EQ(h.get_silence_stop_min(), c.min);
        EXPECT_EQ(h.get_silence_stop_max(), c.max);
    }
    EXPECT_TRUE(h.set_sensitivity("high"));
    EXPECT_FALSE(h.set_sensitivity("loud"));
    EXPECT_EQ(h.settings_snapshot().sensitivity, "high");
    h.set_sensitivity_ratios({{"low", 5.0}, {"medium", 3.0}, {"high", 2.0}});
    EXPECT_EQ(h.selected_start_ratio(), 2.0);
    h.set_voice_guard_enabled(true);
    EXPECT_TRUE(h.get_voice_guard_enabled());
}

TEST(RecorderHandleTest, StatusErrorIsHandedOutOnce) {
    RecorderHandle h(core::RecorderSettings{});
    EXPECT_FALSE(h.take_last_error());
    h.set_last_error(kErrRecordingWriteFailed);
    h.set_last_error(kErrM4aConversionFailed);  // the newer one replaces it
    EXPECT_EQ(h.take_last_error(), std::optional<std::string>(kErrM4aConversionFailed));
    EXPECT_FALSE(h.take_last_error());
    h.mark_disk_full();
    EXPECT_TRUE(h.status_snapshot().disk_low);
    EXPECT_EQ(h.status_snapshot().last_error, std::optional<std::string>(kErrDiskFull));
    h.clear_status();
    EXPECT_FALSE(h.status_snapshot().disk_low);
    EXPECT_FALSE(h.status_snapshot().last_error);
}

TEST(RecorderHandleTest, RequestFlagsAreConsumedOnceAndStateNamesMatchTheRoute) {
    RecorderHandle h(core::RecorderSettings{});
    h.manual_start_requested = true;
    EXPECT_TRUE(h.take_manual_start());
    EXPECT_FALSE(h.take_manual_start());
    EXPECT_STREQ(recorder_state_name(RecorderState::Stopped), "idle");
    EXPECT_STREQ(recorder_state_name(RecorderState::Listening), "listening");
    EXPECT_STREQ(recorder_state_name(RecorderState::Recording), "recording");
    h.set_live_input_level(0.125);
    EXPECT_EQ(h.live_input_level(), 0.125);
}

TEST(RecorderHandleTest, StateReadDuringTransitionsIsNeverTorn) {
    RecorderHandle h(core::RecorderSettings{});
    h.set_recorder_state(RecorderState::Listening);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            h.set_recorder_state(i % 2 ? RecorderState::Recording : RecorderState::Listening);
        done = true;
    });
    while (!done) {
        auto s = h.get_recorder_state();
        ASSERT_TRUE(s == RecorderState::Listening || s == RecorderState::Recording);
    }
    writer.join();
}

}  // namespace
}  // namespace kestan::recording
