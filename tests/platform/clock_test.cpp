#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace kestan::platform {
namespace {

using namespace std::chrono;

TEST(ManualClock, MovesOnlyWhenToldAndSleepAdvances) {
    ManualClock clock(system_clock::time_point(seconds(1'700'000'000)));
    auto s0 = clock.steady_now();
    EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1'700'000'000.0);
    clock.sleep_for(milliseconds(1500));
    EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1'700'000'001.5);
    EXPECT_EQ(clock.steady_now() - s0, milliseconds(1500));
}

}  // namespace
}  // namespace kestan::platform
