// The recorder sleeps on the capture channel until a buffer or the time-out, with no short
// slices to paper over a lost wake-up: a send or a close must always wake it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "recording/capture_pipeline.hpp"

namespace kestan::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BufferChannelWakeTest, EverySendWakesAWaitingReceiver) {
    BufferChannel ch;
    constexpr int kBuffers = 3000;
    // A lost wake-up would leave the receiver asleep for the whole 20 s time-out.
    std::thread producer([&] {
        std::uint32_t seed = 1;
        for (int i = 0; i < kBuffers; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Sends land both while the receiver works and while it is falling asleep.
            if (seed % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(seed % 300));
            while (!ch.try_send(std::vector<float>(1, static_cast<float>(i)))) std::this_thread::yield();
        }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kBuffers; ++i) {
        std::vector<float> out;
        ASSERT_EQ(ch.recv_for(out, 20s), BufferChannel::Recv::Buffer) << "buffer " << i;
        ASSERT_EQ(out.at(0), static_cast<float>(i));
    }
    producer.join();
    EXPECT_LT(Clock::now() - t0, 15s);
}

TEST(BufferChannelWakeTest, CloseWakesAWaitingReceiverAndAnEmptyWaitTimesOut) {
    BufferChannel ch;
    std::vector<float> out;
    const auto t0 = Clock::now();
    EXPECT_EQ(ch.recv_for(out, 30ms), BufferChannel::Recv::Timeout);
    EXPECT_GE(Clock::now() - t0, 30ms);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        ch.close();
    });
    const auto t1 = Clock::now();
    EXPECT_EQ(ch.recv_for(out, 60s), BufferChannel::Recv::Closed);
    EXPECT_LT(Clock::now() - t1, 10s);
    closer.join();
}

}  // namespace
}  // namespace kestan::recording
